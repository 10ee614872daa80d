// The desktops this phone paired with before: whether each can be reached
// now (probed every 20 s and whenever the page comes back), a tap to connect,
// and its own name to give or its record to remove.

import { Check, LoaderCircle, Monitor, Pencil, Trash2, X } from "lucide-react";
import { useEffect, useState } from "react";

import { probeSavedConnections } from "../../state/mobile";
import type { SavedConnectionSummary } from "../../state/records";

export type Availability = "checking" | "available" | "unavailable";

export const PROBE_INTERVAL_MS = 20_000;

// Made on first use: a date format loads the locale's calendar data, a cost
// the desktop window, which never shows this list, should not pay at start.
let usedAtFormat: Intl.DateTimeFormat | undefined;
function formatUsedAt(time: number): string {
  usedAtFormat ??= new Intl.DateTimeFormat("zh-CN", {
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
  return usedAtFormat.format(new Date(time));
}

const availabilityLabel: Record<Availability, [string, string]> = {
  available: ["当前可连接", "可连接"],
  unavailable: ["当前不可达", "暂不可用"],
  checking: ["正在检测连接", "检测中"],
};

/** The reachability of each saved desktop: now, every 20 s and whenever the page comes back. */
function useAvailability(connections: readonly SavedConnectionSummary[]): Record<string, Availability> {
  const [availability, setAvailability] = useState<Record<string, Availability>>({});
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
  return availability;
}

export interface SavedDesktopsProps {
  connections: readonly SavedConnectionSummary[];
  connecting: boolean;
  onConnect: (connection: SavedConnectionSummary) => void;
  onRename: (id: string, name: string) => Promise<boolean>;
  onForget: (id: string) => void | Promise<void>;
}

export function SavedDesktops({ connections, connecting, onConnect, onRename, onForget }: SavedDesktopsProps) {
  const availability = useAvailability(connections);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [saving, setSaving] = useState(false);

  const saveName = async () => {
    if (!editing || saving) return;
    setSaving(true);
    try {
      if (await onRename(editing.id, editing.text)) setEditing(null);
    } finally {
      setSaving(false);
    }
  };

  if (connections.length === 0) return null;
  return (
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
              onClick={() => onConnect(connection)}
            >
              <span className={`saved-connection-icon is-${state}`} aria-label={label}>
                <Monitor size={18} aria-hidden="true" />
                <i />
              </span>
              <span>
                <strong>{name}</strong>
                <small>{`${line} · ${formatUsedAt(connection.lastUsedAt)}`}</small>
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
  );
}
