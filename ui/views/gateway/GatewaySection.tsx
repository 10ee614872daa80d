// The settings dialog's gateway section: whether the local-network gateway
// runs (and keeps the computer awake) with the power button that starts or
// stops it; while it runs, the pairing QR code with its code to copy, the
// button that gives the gateway a new token, ticket and port, and the
// authorised devices with their rename and remove buttons.

import { Check, Copy, LoaderCircle, Pencil, Power, RefreshCw, Smartphone, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

import { errorText } from "../../lib/json";
import {
  connectedClientCount,
  deviceDetailLine,
  deviceDisplayName,
  gatewayDevices,
  ticketRenewalDelay,
  type GatewayDevice,
} from "../../lib/gateway-devices";
import type { SettingsDraft } from "../../lib/settings-edits";
import { confirm } from "../../state/desktop";
import {
  createPairingCode,
  gatewayFailed,
  refreshGateway,
  removeDevice,
  renameDevice,
  renewPairingTicket,
  toggleGateway,
} from "../../state/gateway";
import type { PageState } from "../../state/page-state";
import type { GatewayStatus } from "../../state/records";
import { NameEditor } from "../settings/NameEditor";
import { SwitchRow } from "../settings/SwitchRow";
import { usePage } from "../use-page";
import { AppPushSettings } from "./AppPushSettings";

export const COPIED_MS = 2000;

export function gatewayStatusLine(running: boolean, keepingAwake: boolean): string {
  if (!running) return "局域网网关已关闭";
  return keepingAwake ? "局域网网关已开启 · 正在保持系统唤醒" : "局域网网关已开启";
}

export interface GatewaySectionProps {
  page: PageState;
  /** The settings' working copy and its editor: with them the section also keeps the computer awake and sets pushes. */
  draft?: SettingsDraft;
  edit?: (patch: Partial<SettingsDraft>) => void;
  /** The system the desktop runs on ("macos", "linux", …). */
  os?: string;
}

export function sleepPreventionHint(os: string | undefined): string {
  return os === "macos"
    ? "锁屏或关闭显示器后继续运行；合盖仍需电源和外接显示器"
    : "锁屏或关闭显示器后继续运行；合盖仍取决于系统电源设置";
}

export function GatewaySection({ page, draft, edit, os }: GatewaySectionProps) {
  const gateway = usePage(page, (fields) => fields.gateway);
  const error = usePage(page, (fields) => fields.gatewayError);
  // Starting, stopping and refreshing take turns: while one runs (a refresh
  // from its question on) the other buttons wait, so a stop never lands in
  // the middle of a refresh.
  const [busy, setBusy] = useState(false);
  const turnTaken = useRef(false);
  const running = gateway.running === true;
  const keepingAwake = gateway.sleepPreventionActive === true;
  const label = running ? "关闭网关" : "开启网关";

  const takeTurn = useCallback(async (work: () => Promise<void>) => {
    if (turnTaken.current) return;
    turnTaken.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      turnTaken.current = false;
      setBusy(false);
    }
  }, []);

  const toggle = () => takeTurn(() => toggleGateway(page));

  return (
    <section className="settings-section gateway-section" aria-label="手机连接">
      <div className="section-heading-row">
        <div>
          <h3>手机连接</h3>
          <p className="gateway-status">{gatewayStatusLine(running, keepingAwake)}</p>
        </div>
        <button
          type="button"
          className={running ? "gateway-toggle is-on" : "gateway-toggle"}
          title={label}
          aria-label={label}
          disabled={busy}
          onClick={() => void toggle()}
        >
          <Power size={15} aria-hidden="true" />
        </button>
      </div>
      {draft && edit && (
        <>
          <SwitchRow
            className="desktop-remote-toggle"
            title="保持电脑唤醒"
            hint={sleepPreventionHint(os)}
            checked={draft.preventSystemSleep}
            onChange={(preventSystemSleep) => edit({ preventSystemSleep })}
          />
          <AppPushSettings devices={gatewayDevices(gateway)} draft={draft} edit={edit} />
        </>
      )}
      {running && <PairingBlock page={page} status={gateway} busy={busy} takeTurn={takeTurn} />}
      {running && <DeviceBlock page={page} status={gateway} />}
      {error && (
        <p className="gateway-error form-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

/** Writes the text to the clipboard; where the web clipboard is refused, through a selected hidden field. */
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Refused (no permission, no secure context): the web view's copy command below.
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.append(field);
  try {
    field.select();
    document.execCommand("copy");
  } finally {
    field.remove();
  }
}

interface ShownCode {
  status: GatewayStatus;
  code: string;
  picture: string;
  error: string;
  copied: boolean;
}

const noCode = (status: GatewayStatus): ShownCode => ({ status, code: "", picture: "", error: "", copied: false });

/**
 * The QR code of the current pairing ticket. Every new status (a renewal, a
 * pairing that used the ticket up, a refresh) makes a new code; a ticket is
 * renewed 250 ms after it expires, so a phone always scans a live one.
 */
function PairingBlock({
  page,
  status,
  busy,
  takeTurn,
}: {
  page: PageState;
  status: GatewayStatus;
  /** The gateway is being started, stopped or refreshed. */
  busy: boolean;
  takeTurn: (work: () => Promise<void>) => Promise<void>;
}) {
  // What is shown belongs to one status: a new status shows nothing of the
  // previous code until its own code is made.
  const [shown, setShown] = useState<ShownCode>(() => noCode(status));
  const [refreshing, setRefreshing] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const current = shown.status === status ? shown : noCode(status);
  const { code, picture, error: pairingError, copied } = current;
  const ticket = typeof status.pairingTicket === "string" ? status.pairingTicket : "";
  const expiresAt = typeof status.pairingExpiresAt === "number" ? status.pairingExpiresAt : null;

  const show = useCallback(
    (of: GatewayStatus, change: Partial<ShownCode>) =>
      setShown((before) => ({ ...(before.status === of ? before : noCode(of)), ...change })),
    [],
  );

  useEffect(() => {
    clearTimeout(copiedTimer.current);
    if (!ticket) return;
    // A code or picture that arrives after the status changed again, or after
    // the dialog closed, is dropped.
    let live = true;
    void (async () => {
      try {
        const made = await createPairingCode();
        if (!live) return;
        show(status, { code: made });
        // The QR drawer is a chunk of its own, loaded when a code is first shown.
        const { pairingQrDataUrl } = await import("./pairing-qr");
        const drawn = await pairingQrDataUrl(made);
        if (live) show(status, { picture: drawn });
      } catch (failure) {
        if (live) show(status, { error: errorText(failure) });
      }
    })();
    return () => {
      live = false;
    };
  }, [status, ticket, show]);

  useEffect(() => {
    if (expiresAt === null) return;
    const timer = setTimeout(
      () => {
        setRefreshing(true);
        void renewPairingTicket(page).finally(() => setRefreshing(false));
      },
      ticketRenewalDelay(expiresAt, Date.now()),
    );
    return () => clearTimeout(timer);
  }, [page, expiresAt]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const copy = async () => {
    if (!code || copied) return;
    try {
      await copyText(code);
      show(status, { copied: true });
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => show(status, { copied: false }), COPIED_MS);
    } catch (failure) {
      show(status, { error: errorText(failure) });
    }
  };

  const refresh = () =>
    takeTurn(async () => {
      setRefreshing(true);
      try {
        const confirmed = await confirm(
          "手动刷新会更换连接端口和 Token、立即断开所有手机，并使手机中保存的旧连接凭据失效。是否继续？",
          { kind: "warning", title: "确认刷新手机连接", okLabel: "确认刷新", cancelLabel: "取消" },
        );
        if (confirmed) await refreshGateway(page);
      } catch (failure) {
        gatewayFailed(page, failure);
      } finally {
        setRefreshing(false);
      }
    });

  return (
    <div className="gateway-pairing">
      <div className="gateway-qr">
        {picture ? (
          <img src={picture} alt="Quellmar 手机配对二维码" />
        ) : (
          <LoaderCircle className="spin" size={22} aria-hidden="true" />
        )}
      </div>
      <div className="gateway-pairing-copy">
        <strong>使用手机扫码连接</strong>
        <p>二维码已加密，初次配对需要在桌面端确认</p>
        <div className="gateway-pairing-actions">
          <button
            type="button"
            className={copied ? "is-copied" : undefined}
            disabled={!code}
            onClick={() => void copy()}
          >
            {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {copied ? "已复制" : "复制配对码"}
          </button>
          <button type="button" disabled={refreshing || busy} onClick={() => void refresh()}>
            <RefreshCw size={13} aria-hidden="true" className={refreshing ? "spin" : undefined} />
            刷新并断开旧连接
          </button>
        </div>
        {pairingError && <small className="gateway-pairing-error">{pairingError}</small>}
      </div>
    </div>
  );
}

/** The authorised devices; one rename form at a time, one removal at a time. */
function DeviceBlock({ page, status }: { page: PageState; status: GatewayStatus }) {
  const devices = gatewayDevices(status);
  const [renaming, setRenaming] = useState<{ id: string; text: string; saving: boolean } | null>(null);
  const [removingId, setRemovingId] = useState<string | null>(null);
  const removalRunning = useRef(false);

  const remove = async (device: GatewayDevice) => {
    if (removalRunning.current) return;
    removalRunning.current = true;
    try {
      const confirmed = await confirm(
        `确定移除 ${deviceDisplayName(device)} 的授权？该设备将立即断开，之后需要重新扫码授权。`,
        { kind: "warning", title: "移除手机授权", okLabel: "移除授权", cancelLabel: "取消" },
      );
      if (!confirmed) return;
      setRemovingId(device.id);
      if (await removeDevice(page, device.id)) {
        setRenaming((open) => (open?.id === device.id ? null : open));
      }
    } catch (failure) {
      gatewayFailed(page, failure);
    } finally {
      removalRunning.current = false;
      setRemovingId(null);
    }
  };

  const save = async () => {
    if (!renaming || renaming.saving) return;
    const { id, text } = renaming;
    setRenaming({ id, text, saving: true });
    const stored = await renameDevice(page, id, text);
    setRenaming((open) => (open?.id !== id ? open : stored ? null : { ...open, saving: false }));
  };

  return (
    <div className="gateway-devices">
      <div className="gateway-devices-heading">
        <strong>{`${connectedClientCount(status)} 台手机已连接`}</strong>
        <span>{`${devices.length} 台设备已授权`}</span>
      </div>
      {devices.length === 0 ? (
        <p>尚无已授权设备，手机扫码后会在桌面端请求确认。</p>
      ) : (
        <div className="gateway-device-list">
          {devices.map((device) => {
            const name = deviceDisplayName(device);
            const removing = removingId === device.id;
            return (
              <div key={device.id} className={device.connected ? "gateway-device is-connected" : "gateway-device"}>
                <Smartphone size={16} aria-hidden="true" />
                {renaming?.id === device.id ? (
                  <NameEditor
                    text={renaming.text}
                    placeholder={device.name || "移动设备"}
                    label="手机设备名称"
                    saving={renaming.saving}
                    onText={(text) => setRenaming({ ...renaming, text })}
                    onSave={() => void save()}
                    onCancel={() => setRenaming(null)}
                  />
                ) : (
                  <>
                    <span>
                      <strong>{name}</strong>
                      <small>{deviceDetailLine(device)}</small>
                    </span>
                    <em className={device.connected ? "is-connected" : undefined}>
                      {device.connected ? "已连接" : "已授权"}
                    </em>
                    <button
                      type="button"
                      className="gateway-device-rename"
                      title="自定义名称"
                      aria-label={`重命名 ${name}`}
                      disabled={removing}
                      onClick={() => setRenaming({ id: device.id, text: name, saving: false })}
                    >
                      <Pencil size={14} aria-hidden="true" />
                    </button>
                    <button
                      type="button"
                      className="gateway-device-remove"
                      title="移除授权"
                      aria-label={`移除 ${name} 的授权`}
                      disabled={removing}
                      onClick={() => void remove(device)}
                    >
                      {removing ? (
                        <LoaderCircle className="spin" size={14} aria-hidden="true" />
                      ) : (
                        <Trash2 size={14} aria-hidden="true" />
                      )}
                    </button>
                  </>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
