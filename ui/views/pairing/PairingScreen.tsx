// What the phone shows while it has no desktop: scan the desktop's pairing QR
// code (or paste the code written under it), or pick a desktop paired before.

import { Check, Keyboard, LoaderCircle, Monitor, Pencil, QrCode, ScanLine, Settings, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

import {
  cancelScan,
  checkCameraPermission,
  openAppSettings,
  openNetworkSettings,
  requestCameraPermission,
  requestNetworkAccess,
  scanCode,
} from "../../state/device";
import { probeSavedConnections } from "../../state/mobile";
import type { SavedConnectionSummary } from "../../state/records";
import { defaultAvatarUrl } from "../avatar";

export type Availability = "checking" | "available" | "unavailable";

export const PROBE_INTERVAL_MS = 20_000;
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

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure ?? ""));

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

const usedAt = new Intl.DateTimeFormat("zh-CN", {
  month: "numeric",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});

const availabilityLabel: Record<Availability, [string, string]> = {
  available: ["当前可连接", "可连接"],
  unavailable: ["当前不可达", "暂不可用"],
  checking: ["正在检测连接", "检测中"],
};

export function PairingScreen(props: PairingScreenProps) {
  const { connections, connecting, error, onScan, onConnectSaved, onRename, onForget } = props;
  const [cameraError, setCameraError] = useState("");
  const [networkError, setNetworkError] = useState("");
  const [scanning, setScanning] = useState(false);
  const [starting, setStarting] = useState(false);
  const [scannedOnce, setScannedOnce] = useState(false);
  const [manual, setManual] = useState(false);
  const [code, setCode] = useState("");
  const [exchanging, setExchanging] = useState(false);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [availability, setAvailability] = useState<Record<string, Availability>>({});
  const scanNumber = useRef(0);
  const busy = useRef({ exchanging: false, starting: false, saved: false });
  const wentToSettings = useRef(false);

  const networkCheck = useCallback(async (): Promise<boolean> => {
    setNetworkError("");
    let text: string;
    try {
      const access = await requestNetworkAccess();
      if (access.state === "granted") {
        wentToSettings.current = false;
        return true;
      }
      text =
        access.state === "offline"
          ? "请先开启 Wi-Fi 或蜂窝数据后再连接桌面端"
          : "iOS 不提供应用内无线数据授权弹窗，请在系统设置中允许 Quellmar 使用无线数据";
    } catch (failure) {
      text = messageOf(failure) || "无法检查手机网络，请打开系统设置确认 Quellmar 已允许联网";
    }
    setNetworkError(text);
    return false;
  }, []);

  // Back from the system settings: check again.
  useEffect(() => {
    const again = () => {
      if (wentToSettings.current && document.visibilityState !== "hidden") void networkCheck();
    };
    document.addEventListener("visibilitychange", again);
    window.addEventListener("focus", again);
    return () => {
      document.removeEventListener("visibilitychange", again);
      window.removeEventListener("focus", again);
    };
  }, [networkCheck]);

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

  // Availability of the saved desktops: now, every 20 s and whenever the page comes back.
  const ids = connections.map((c) => c.id).join("\n");
  useEffect(() => {
    const list = ids === "" ? [] : ids.split("\n");
    // No desktops: nothing to probe (the old states are never shown again).
    if (list.length === 0) return;
    let gone = false;
    let probe = 0;
    const run = async () => {
      const number = ++probe;
      setAvailability((map) => Object.fromEntries(list.map((id) => [id, map[id] ?? "checking"])));
      let next: Record<string, Availability>;
      try {
        const answer = await probeSavedConnections();
        next = Object.fromEntries(answer.map((entry) => [entry.id, entry.available ? "available" : "unavailable"]));
      } catch {
        next = Object.fromEntries(list.map((id) => [id, "unavailable"]));
      }
      if (!gone && number === probe) setAvailability(next);
    };
    void run();
    const timer = setInterval(() => void run(), PROBE_INTERVAL_MS);
    const onVisible = () => document.visibilityState !== "hidden" && void run();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      gone = true;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [ids]);

  const blocked = connecting || exchanging || starting;
  const shownError = networkError || cameraError || error;
  let status: { text: string; spinner: boolean; connecting?: boolean } | null;
  if (starting && !exchanging && !connecting) status = { text: "正在检查网络并请求相机权限", spinner: true };
  else if (exchanging || connecting)
    status = { text: exchanging ? "等待桌面端确认" : "正在安全连接", spinner: true, connecting: true };
  else if (!scanning && shownError) status = { text: "扫码已停止", spinner: false };
  else if (!scanning) status = { text: "点击下方按钮开始扫码", spinner: false };
  else status = null;

  const saveName = async () => {
    if (!editing || saving) return;
    setSaving(true);
    try {
      if (await onRename(editing.id, editing.text)) setEditing(null);
    } finally {
      setSaving(false);
    }
  };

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
                <button
                  type="button"
                  onClick={() => {
                    wentToSettings.current = true;
                    void openNetworkSettings().catch((failure: unknown) =>
                      setNetworkError(messageOf(failure) || "无法打开网络设置"),
                    );
                  }}
                >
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
            <form
              className="pairing-code-form"
              onSubmit={(event) => {
                event.preventDefault();
                void submitCode();
              }}
            >
              <label htmlFor="pairing-code-input">
                <span>配对码</span>
              </label>
              <textarea
                id="pairing-code-input"
                rows={3}
                maxLength={1200}
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                placeholder="粘贴桌面端二维码中的配对码"
                disabled={connecting || exchanging}
                value={code}
                onChange={(event) => setCode(event.target.value)}
              />
              <button
                type="submit"
                className="pairing-submit"
                disabled={code.trim() === "" || connecting || exchanging}
              >
                {exchanging && <LoaderCircle className="spin" size={14} aria-hidden="true" />}
                {exchanging ? "正在连接" : "连接桌面端"}
              </button>
            </form>
          )}
          {connections.length > 0 && (
            <section className="saved-connections" aria-label="已保存的桌面端">
              <div className="saved-connections-heading">
                <span>已保存的桌面端</span>
                <small>{connections.length}</small>
              </div>
              {connections.map((connection) => {
                const name = connection.customName || connection.name;
                const state = availability[connection.id] ?? "checking";
                const [label, line] = availabilityLabel[state];
                if (editing?.id === connection.id) {
                  return (
                    <div className="saved-connection" key={connection.id}>
                      <form
                        className="saved-connection-editor"
                        onSubmit={(event) => {
                          event.preventDefault();
                          void saveName();
                        }}
                      >
                        <input
                          autoFocus
                          maxLength={80}
                          placeholder={connection.name}
                          aria-label="桌面端名称"
                          value={editing.text}
                          onChange={(event) => setEditing({ id: connection.id, text: event.target.value })}
                          onKeyDown={(event) => event.key === "Escape" && setEditing(null)}
                        />
                        <button type="submit" title="保存名称" aria-label="保存名称" disabled={saving}>
                          {saving ? (
                            <LoaderCircle className="spin" size={15} aria-hidden="true" />
                          ) : (
                            <Check size={15} aria-hidden="true" />
                          )}
                        </button>
                        <button type="button" title="取消" aria-label="取消重命名" onClick={() => setEditing(null)}>
                          <X size={15} aria-hidden="true" />
                        </button>
                      </form>
                    </div>
                  );
                }
                return (
                  <div className="saved-connection" key={connection.id}>
                    <button
                      type="button"
                      className="saved-connection-main"
                      disabled={connecting}
                      onClick={() => void connectSaved(connection)}
                    >
                      <span className={`saved-connection-icon is-${state}`} aria-label={label}>
                        <Monitor size={18} aria-hidden="true" />
                        <i />
                      </span>
                      <span>
                        <strong>{name}</strong>
                        <small>{`${line} · ${usedAt.format(new Date(connection.lastUsedAt))}`}</small>
                      </span>
                    </button>
                    <div className="saved-connection-actions">
                      <button
                        type="button"
                        title="自定义名称"
                        aria-label={`重命名 ${name}`}
                        onClick={() => setEditing({ id: connection.id, text: connection.customName ?? "" })}
                      >
                        <Pencil size={14} aria-hidden="true" />
                      </button>
                      <button
                        type="button"
                        title="移除记录"
                        aria-label={`移除 ${name}`}
                        onClick={() => void onForget(connection.id)}
                      >
                        <Trash2 size={14} aria-hidden="true" />
                      </button>
                    </div>
                  </div>
                );
              })}
            </section>
          )}
        </section>
      </div>
    </main>
  );
}
