// The phone app's own add-ons as the page calls them: the QR scanner, network
// access (with keep-screen-on, the push token and notification actions) and
// the in-app browser. Only the phone build registers them; on the desktop
// every call would fail with the shell's "not found" text, so each caller is
// guarded by the mobile run mode.

import { isObject, isText } from "../lib/json";
import { invoke, listen, type UnlistenFn } from "./shell";

// -- Barcode scanner ---------------------------------------------------------

export interface CameraPermission {
  camera?: string;
}

export const SCAN_OPTIONS = { cameraDirection: "back", formats: ["QR_CODE"], windowed: true } as const;

export const checkCameraPermission = () => invoke<CameraPermission>("barcode-scanner:check_permissions");
export const requestCameraPermission = () => invoke<CameraPermission>("barcode-scanner:request_permissions");
export const scanCode = () => invoke<{ content?: string }>("barcode-scanner:scan", { ...SCAN_OPTIONS });
export const cancelScan = () => invoke<null>("barcode-scanner:cancel");
export const openAppSettings = () => invoke<null>("barcode-scanner:open_app_settings");

// -- Network access ------------------------------------------------------------

export interface NetworkAccessState {
  state: string;
  interface?: string;
}

export interface PushTokenResult {
  token?: string | null;
  authorization?: string | null;
}

/** An action the user took on a push notification. */
export interface NotificationAction {
  id: string;
  /** "open", or an approval decision as the approval cards send it. */
  action: string;
  threadId?: string;
  provider?: string;
  requestId?: string;
  receivedAtMs: number;
}

/**
 * The device-registration endpoint of the push service. The host is ours to
 * choose; the path is what the push service expects.
 */
export const DEVICE_REGISTRATION_URL = "https://push.quellmar.app/api/v1/device-registrations";

export const NETWORK_CHANGE_EVENT = "network-access:network-change";
export const PUSH_ACTION_EVENT = "network-access:push-action";

export const requestNetworkAccess = () => invoke<NetworkAccessState>("network-access:request_access");
export const openNetworkSettings = () => invoke<null>("network-access:open_settings");
export const setKeepScreenOn = (enabled: boolean) => invoke<null>("network-access:set_keep_screen_on", { enabled });

export async function getPushToken(requestPermission: boolean): Promise<PushTokenResult> {
  const answer = await invoke<unknown>("network-access:get_push_token", {
    requestPermission,
    registrationBaseUrl: DEVICE_REGISTRATION_URL,
  });
  if (!isObject(answer)) return {};
  return {
    token: isText(answer.token) ? answer.token : null,
    authorization: isText(answer.authorization) ? answer.authorization : null,
  };
}

/** One notification action from the add-on, or null when it is not one. */
export function readNotificationAction(value: unknown): NotificationAction | null {
  if (!isObject(value) || !isText(value.id) || value.id === "") return null;
  const text = (key: string) => (isText(value[key]) && value[key] !== "" ? (value[key] as string) : undefined);
  const at = value.receivedAtMs;
  return {
    id: value.id,
    action: text("action") ?? "open",
    threadId: text("threadId"),
    provider: text("provider"),
    requestId: isText(value.requestId) || typeof value.requestId === "number" ? String(value.requestId) : undefined,
    receivedAtMs: typeof at === "number" && Number.isFinite(at) ? at : 0,
  };
}

/** The actions the page has not received yet; an absent list counts as empty. */
export async function takePendingPushActions(): Promise<NotificationAction[]> {
  const answer = await invoke<unknown>("network-access:take_pending_push_actions");
  const list = isObject(answer) && Array.isArray(answer.actions) ? answer.actions : [];
  return list.map(readNotificationAction).filter((action): action is NotificationAction => action !== null);
}

export const listenNetworkChange = (handler: (state: NetworkAccessState) => void): Promise<UnlistenFn> =>
  listen<unknown>(NETWORK_CHANGE_EVENT, (payload) => {
    if (isObject(payload) && isText(payload.state)) {
      handler({ state: payload.state, interface: isText(payload.interface) ? payload.interface : "unknown" });
    }
  });

export const listenPushAction = (handler: (action: NotificationAction) => void): Promise<UnlistenFn> =>
  listen<unknown>(PUSH_ACTION_EVENT, (payload) => {
    const action = readNotificationAction(payload);
    if (action) handler(action);
  });

// -- In-app browser ------------------------------------------------------------

export interface BrowserBounds {
  x: number;
  y: number;
  width: number;
  height: number;
  scale: number;
}

export interface BrowserEvent {
  type: string;
  url?: string;
  message?: string;
}

export const BROWSER_EVENT = "in-app-browser:browser";

export const openBrowserView = (url: string, bounds: BrowserBounds) =>
  invoke<null>("in-app-browser:open", { url, ...bounds });
export const setBrowserBounds = (bounds: BrowserBounds) => invoke<null>("in-app-browser:set_bounds", { ...bounds });
export const closeBrowserView = () => invoke<null>("in-app-browser:close");

export const listenBrowser = (handler: (event: BrowserEvent) => void): Promise<UnlistenFn> =>
  listen<unknown>(BROWSER_EVENT, (payload) => {
    if (!isObject(payload) || !isText(payload.type)) return;
    handler({
      type: payload.type,
      url: isText(payload.url) ? payload.url : undefined,
      message: isText(payload.message) ? payload.message : undefined,
    });
  });
