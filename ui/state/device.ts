// What the page asks of the device it runs on beyond the desktop basics: the
// phone's camera, code scanner, network access and settings pages, the
// in-app browser view, and speech recognition. Views call these; the shell
// is reached here.

export {
  cancelScan,
  checkCameraPermission,
  openAppSettings,
  openNetworkSettings,
  requestCameraPermission,
  requestNetworkAccess,
  scanCode,
} from "../native/mobile";
export { closeBrowserView, listenBrowser, openBrowserView, setBrowserBounds } from "../native/mobile";
export {
  cancelSpeech,
  checkSpeechPermissions,
  listenToSpeech,
  permissionsGranted,
  requestSpeechPermissions,
  startSpeech,
  stopSpeech,
} from "../native/addons";
