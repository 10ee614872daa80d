// The task pane's footer: how each listed agent kind is connected, why one
// failed, how many phones follow, and the menu of the application's actions.

import { BellOff, Ellipsis, LogOut, Settings, SlidersHorizontal } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { displayName, type AgentKind } from "../../lib/kinds";
import type { ConnectionStatus } from "../../state/records";

function FooterMenu({
  unread,
  onSettings,
  onProviderSettings,
  onClearUnread,
  onLeave,
}: {
  unread: number;
  onSettings: () => void;
  onProviderSettings: () => void;
  onClearUnread: () => void;
  /** The phone's way back to the pairing screen. */
  onLeave?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("pointerdown", close);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", close);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const item = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div className="sidebar-menu-wrap" ref={root}>
      <button
        type="button"
        className={`sidebar-menu-trigger ${open ? "is-active" : ""}`.trim()}
        title="更多操作"
        aria-label="更多操作"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Ellipsis size={16} aria-hidden="true" />
      </button>
      {open && (
        <div className="sidebar-menu" role="menu" aria-label="应用操作">
          <button type="button" role="menuitem" onClick={item(onSettings)}>
            <Settings size={14} aria-hidden="true" />
            设置
          </button>
          <button type="button" role="menuitem" onClick={item(onProviderSettings)}>
            <SlidersHorizontal size={14} aria-hidden="true" />
            Provider
          </button>
          <button type="button" role="menuitem" disabled={unread === 0} onClick={item(onClearUnread)}>
            <BellOff size={14} aria-hidden="true" />
            清除未读
          </button>
          {onLeave && (
            <button type="button" role="menuitem" className="sidebar-menu-exit" onClick={item(onLeave)}>
              <LogOut size={14} aria-hidden="true" />
              退出
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export interface TaskFooterProps {
  /** The kinds the person chose to run. */
  listedKinds: AgentKind[];
  connection: ConnectionStatus;
  connected: readonly AgentKind[];
  errors: Partial<Record<AgentKind, string>>;
  /** The page's error text, shown as a failure when the connection is down. */
  banner: string;
  /** Phones following this desktop; shown on the desktop only. */
  phones: number;
  isMobile: boolean;
  unread: number;
  onSettings: () => void;
  onProviderSettings: () => void;
  onClearUnread: () => void;
  onLeave?: () => void;
}

export function TaskFooter(props: TaskFooterProps) {
  const { listedKinds, connection, connected, errors, banner, phones, isMobile } = props;
  const stateOf = (kind: AgentKind) =>
    connection === "connecting"
      ? "连接中"
      : connected.includes(kind)
        ? "已连接"
        : errors[kind] || (connection === "disconnected" && banner)
          ? "连接失败"
          : "未连接";
  const connectedCount = listedKinds.filter((k) => connected.includes(k)).length;
  const dot =
    connection === "connecting"
      ? "connecting"
      : connectedCount === listedKinds.length
        ? "connected"
        : connectedCount > 0
          ? "partial"
          : "disconnected";
  const failures = listedKinds.filter((k) => errors[k]);
  return (
    <footer className="sidebar-footer">
      <span className={`connection-dot connection-${dot}`} aria-hidden="true" />
      <span className={`sidebar-connection-copy ${failures.length > 0 ? "is-failed" : ""}`.trim()}>
        <span>{listedKinds.map((k) => `${displayName(k)} ${stateOf(k)}`).join(" · ")}</span>
        {failures.map((k) => (
          <small key={k}>{`${displayName(k)} ${errors[k]}`}</small>
        ))}
        {!isMobile && connection === "connected" && phones > 0 && <small>{`${phones} 台手机已连接`}</small>}
      </span>
      <FooterMenu
        unread={props.unread}
        onSettings={props.onSettings}
        onProviderSettings={props.onProviderSettings}
        onClearUnread={props.onClearUnread}
        onLeave={props.onLeave}
      />
    </footer>
  );
}
