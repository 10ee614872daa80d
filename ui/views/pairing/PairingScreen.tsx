// What the phone shows while it has no desktop: scan the desktop's pairing QR
// code (or paste the code written under it), or pick a desktop paired before.

import { Keyboard, LoaderCircle, QrCode, ScanLine, Settings } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

import {
  cancelScan,
  checkCameraPermission,
  openAppSettings,
  requestCameraPermission,
  scanCode,
} from "../../state/device";
import type { SavedConnectionSummary } from "../../state/records";
import { defaultAvatarUrl } from "../avatar";
import { PairingCodeForm } from "./PairingCodeForm";
import { SavedDesktops } from "./SavedDesktops";
import { messageOf, useNetworkCheck } from "./use-network-check";
const SCANNING_CLASS = "native-scanner-active";
const CAMERA_REFUSED = "无法使用相机，请允许 Quellmar 访问相机";

export interface PairingScreenProps {
  connections: readonly SavedConnectionSummary[];
  connecting: boolean;
  error: string;
  onScan: (code: string) => Promise<boolean>;
  onConnectSaved: (connection: SavedConnectionSummary) => Promise<boolean>;
  onRename: (id: string, name: string) => Promise<boolean>;
  onForget: (id: string) => void | Promise<void>;
}

/** What a failed scan shows: nothing for a cancel, else the camera's texts. */
export function scanFailureText(message: string): string {
  if (/cancel/i.test(message)) return "";
  if (/permission|denied/i.test(message)) return CAMERA_REFUSED;
  if (/camera available|simulator/i.test(message)) return "当前设备没有可用相机";
  return message || "无法启动二维码扫描";
}

function setScanningClasses(on: boolean): void {
  for (const element of [document.documentElement, document.body, document.getElementById("root")]) {
    element?.classList.toggle(SCANNING_CLASS, on);
  }
}

/**
 * The native scanner: permission, the network check, the scan itself and the
 * code's exchange. Each scan has a number; a step that finds a newer one stops.
 */
function useCameraScan(
  networkCheck: () => Promise<boolean>,
  setNetworkError: (text: string) => void,
  onScan: (code: string) => Promise<boolean>,
) {
  const [cameraError, setCameraError] = useState("");
  const [scanning, setScanning] = useState(false);
  const [starting, setStarting] = useState(false);
  const [scannedOnce, setScannedOnce] = useState(false);
  const [exchanging, setExchanging] = useState(false);
  const scanNumber = useRef(0);
  const busy = useRef({ exchanging: false, starting: false });

  /** Runs one exchange of a code with the desktop; true when it paired. */
  const exchange = async (run: () => Promise<boolean>): Promise<boolean> => {
    busy.current.exchanging = true;
    setExchanging(true);
    try {
      return await run();
    } finally {
      busy.current.exchanging = false;
      setExchanging(false);
    }
  };

  const stopScan = useCallback(() => {
    scanNumber.current += 1;
    setScanningClasses(false);
    setScanning(false);
    setStarting(false);
    busy.current.starting = false;
    void cancelScan().catch(() => undefined);
  }, []);

  // Leaving the screen ends any scan.
  useEffect(() => stopScan, [stopScan]);

  const scan = async () => {
    if (busy.current.exchanging || busy.current.starting) return;
    const number = ++scanNumber.current;
    const stale = () => number !== scanNumber.current;
    busy.current.starting = true;
    setCameraError("");
    setNetworkError("");
    setStarting(true);
    try {
      await cancelScan().catch(() => undefined);
      if (stale()) return;
      let permission = await checkCameraPermission();
      if (stale()) return;
      if (permission.camera !== "granted" && permission.camera !== "denied") {
        permission = await requestCameraPermission();
        if (stale()) return;
      }
      if (permission.camera !== "granted") {
        setCameraError(CAMERA_REFUSED);
        return;
      }
      if (!(await networkCheck()) || stale()) return;
      setScannedOnce(true);
      setScanning(true);
      setStarting(false);
      busy.current.starting = false;
      setScanningClasses(true);
      const result = await scanCode();
      if (stale()) return;
      setScanningClasses(false);
      setScanning(false);
      await cancelScan().catch(() => undefined);
      if (stale()) return;
      await exchange(() => onScan(result.content ?? ""));
    } catch (failure) {
      if (!stale()) setCameraError(scanFailureText(messageOf(failure)));
    } finally {
      if (!stale()) {
        setScanningClasses(false);
        setScanning(false);
        setStarting(false);
        busy.current.starting = false;
      }
    }
  };

  return {
    cameraError,
    setCameraError,
    scanning,
    starting,
    scannedOnce,
    exchanging,
    stopScan,
    scan,
    exchange,
    isExchanging: () => busy.current.exchanging,
  };
}

interface ScannerStatus {
  text: string;
  spinner: boolean;
  connecting?: boolean;
}

/** The line over the scanner frame; none while the camera shows. */
function scannerStatus(at: {
  starting: boolean;
  exchanging: boolean;
  connecting: boolean;
  scanning: boolean;
  failed: boolean;
}): ScannerStatus | null {
  const { starting, exchanging, connecting, scanning, failed } = at;
  if (starting && !exchanging && !connecting) return { text: "正在检查网络并请求相机权限", spinner: true };
  if (exchanging || connecting)
    return { text: exchanging ? "等待桌面端确认" : "正在安全连接", spinner: true, connecting: true };
  if (!scanning && failed) return { text: "扫码已停止", spinner: false };
  if (!scanning) return { text: "点击下方按钮开始扫码", spinner: false };
  return null;
}

function StatusLine({ status }: { status: ScannerStatus }) {
  return (
    <div className={`scanner-status${status.connecting ? " scanner-connecting" : ""}`} role="status">
      {status.spinner ? (
        <LoaderCircle className="spin" size={20} aria-hidden="true" />
      ) : (
        <ScanLine size={20} aria-hidden="true" />
      )}
      <span>{status.text}</span>
    </div>
  );
}

/** Where to fix what stopped pairing: the network settings, the camera permission. */
function SettingsLinks({ network, camera, onNetwork }: { network: boolean; camera: boolean; onNetwork: () => void }) {
  return (
    <div className="scanner-actions">
      {network && (
        <button type="button" onClick={onNetwork}>
          <Settings size={15} aria-hidden="true" />
          网络设置
        </button>
      )}
      {camera && (
        <button type="button" onClick={() => void openAppSettings().catch(() => undefined)}>
          <Settings size={15} aria-hidden="true" />
          相机设置
        </button>
      )}
    </div>
  );
}

export function PairingScreen(props: PairingScreenProps) {
  const { connections, connecting, error, onScan, onConnectSaved, onRename, onForget } = props;
  const { networkError, setNetworkError, networkCheck, openSettings } = useNetworkCheck();
  const [manual, setManual] = useState(false);
  const [code, setCode] = useState("");
  const camera = useCameraScan(networkCheck, setNetworkError, onScan);
  const { cameraError, setCameraError, scanning, starting, exchanging, stopScan } = camera;
  const connectingSaved = useRef(false);

  const submitCode = async () => {
    const trimmed = code.trim();
    if (trimmed === "" || camera.isExchanging() || connecting) return;
    setCameraError("");
    setNetworkError("");
    if (!(await networkCheck())) return;
    if (await camera.exchange(() => onScan(trimmed))) setCode("");
  };

  const connectSaved = async (connection: SavedConnectionSummary) => {
    if (connectingSaved.current) return;
    connectingSaved.current = true;
    try {
      stopScan();
      if (await networkCheck()) await onConnectSaved(connection);
    } finally {
      connectingSaved.current = false;
    }
  };

  const blocked = connecting || exchanging || starting;
  const shownError = networkError || cameraError || error;
  const status = scannerStatus({ starting, exchanging, connecting, scanning, failed: shownError !== "" });

  return (
    <main className={`pairing-screen${scanning ? " is-native-scanning" : ""}`}>
      <div className="pairing-brand">
        <span className="brand-mark">
          <img src={defaultAvatarUrl} alt="" />
        </span>
        <strong>Quellmar</strong>
      </div>
      <div className="pairing-form">
        <section className="scanner-panel" aria-label="扫描桌面端二维码">
          <div className="pairing-title">
            <QrCode size={22} aria-hidden="true" />
            <div>
              <h1>扫描桌面端二维码</h1>
              <p>桌面端设置 · 手机连接</p>
            </div>
          </div>
          <div className={`scanner-viewport${scanning ? " is-native-ready" : ""}`}>
            <div className="scanner-frame" />
            {status && <StatusLine status={status} />}
          </div>
          {shownError && (
            <div className="form-error" role="alert">
              {shownError}
            </div>
          )}
          <div className="scanner-actions">
            <button type="button" disabled={blocked} onClick={() => void camera.scan()}>
              <ScanLine size={15} aria-hidden="true" />
              {camera.scannedOnce ? "重新扫码" : "开始扫码"}
            </button>
            <button
              type="button"
              disabled={blocked}
              onClick={() => {
                stopScan();
                setCameraError("");
                setNetworkError("");
                setManual((shown) => !shown);
              }}
            >
              <Keyboard size={15} aria-hidden="true" />
              {manual ? "返回扫码" : "手动输入配对码"}
            </button>
          </div>
          {(networkError || error || cameraError) && (
            <SettingsLinks
              network={networkError !== "" || error !== ""}
              camera={cameraError !== ""}
              onNetwork={openSettings}
            />
          )}
          {manual && (
            <PairingCodeForm
              code={code}
              onCode={setCode}
              exchanging={exchanging}
              connecting={connecting}
              onSubmit={() => void submitCode()}
            />
          )}
          <SavedDesktops
            connections={connections}
            connecting={connecting}
            onConnect={(connection) => void connectSaved(connection)}
            onRename={onRename}
            onForget={onForget}
          />
        </section>
      </div>
    </main>
  );
}
