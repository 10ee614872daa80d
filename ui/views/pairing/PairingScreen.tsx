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

export function PairingScreen(props: PairingScreenProps) {
  const { connections, connecting, error, onScan, onConnectSaved, onRename, onForget } = props;
  const [cameraError, setCameraError] = useState("");
  const { networkError, setNetworkError, networkCheck, openSettings } = useNetworkCheck();
  const [scanning, setScanning] = useState(false);
  const [starting, setStarting] = useState(false);
  const [scannedOnce, setScannedOnce] = useState(false);
  const [manual, setManual] = useState(false);
  const [code, setCode] = useState("");
  const [exchanging, setExchanging] = useState(false);
  const scanNumber = useRef(0);
  const busy = useRef({ exchanging: false, starting: false, saved: false });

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
      busy.current.exchanging = true;
      setExchanging(true);
      try {
        await onScan(result.content ?? "");
      } finally {
        busy.current.exchanging = false;
        setExchanging(false);
      }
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

  const submitCode = async () => {
    const trimmed = code.trim();
    if (trimmed === "" || busy.current.exchanging || connecting) return;
    setCameraError("");
    setNetworkError("");
    if (!(await networkCheck())) return;
    busy.current.exchanging = true;
    setExchanging(true);
    try {
      if (await onScan(trimmed)) setCode("");
    } finally {
      busy.current.exchanging = false;
      setExchanging(false);
    }
  };

  const connectSaved = async (connection: SavedConnectionSummary) => {
    if (busy.current.saved) return;
    busy.current.saved = true;
    try {
      stopScan();
      if (await networkCheck()) await onConnectSaved(connection);
    } finally {
      busy.current.saved = false;
    }
  };

  const blocked = connecting || exchanging || starting;
  const shownError = networkError || cameraError || error;
  let status: { text: string; spinner: boolean; connecting?: boolean } | null;
  if (starting && !exchanging && !connecting) status = { text: "正在检查网络并请求相机权限", spinner: true };
  else if (exchanging || connecting)
    status = { text: exchanging ? "等待桌面端确认" : "正在安全连接", spinner: true, connecting: true };
  else if (!scanning && shownError) status = { text: "扫码已停止", spinner: false };
  else if (!scanning) status = { text: "点击下方按钮开始扫码", spinner: false };
  else status = null;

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
            {status && (
              <div className={`scanner-status${status.connecting ? " scanner-connecting" : ""}`} role="status">
                {status.spinner ? (
                  <LoaderCircle className="spin" size={20} aria-hidden="true" />
                ) : (
                  <ScanLine size={20} aria-hidden="true" />
                )}
                <span>{status.text}</span>
              </div>
            )}
          </div>
          {shownError && (
            <div className="form-error" role="alert">
              {shownError}
            </div>
          )}
          <div className="scanner-actions">
            <button type="button" disabled={blocked} onClick={() => void scan()}>
              <ScanLine size={15} aria-hidden="true" />
              {scannedOnce ? "重新扫码" : "开始扫码"}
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
            <div className="scanner-actions">
              {(networkError || error) && (
                <button type="button" onClick={openSettings}>
                  <Settings size={15} aria-hidden="true" />
                  网络设置
                </button>
              )}
              {cameraError && (
                <button type="button" onClick={() => void openAppSettings().catch(() => undefined)}>
                  <Settings size={15} aria-hidden="true" />
                  相机设置
                </button>
              )}
            </div>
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
