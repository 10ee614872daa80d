// The keyboard shortcuts tab: each action's keys, a capture of new keys that
// refuses a combination another action holds, and the reset to the default.

import { RotateCcw } from "lucide-react";
import { useEffect, useState } from "react";

import {
  SHORTCUT_ACTIONS,
  captureKey,
  currentShortcut,
  withShortcut,
  type SettingsDraft,
  type ShortcutAction,
} from "../../lib/settings-edits";
import { DEFAULT_SHORTCUTS, formatShortcut } from "../../lib/shortcuts";

export interface ShortcutSettingsProps {
  draft: SettingsDraft;
  os: string;
  setDraft: (change: (draft: SettingsDraft) => SettingsDraft) => void;
}

export function ShortcutSettings({ draft, os, setDraft }: ShortcutSettingsProps) {
  const [capturing, setCapturing] = useState<ShortcutAction | null>(null);
  const [conflict, setConflict] = useState<{ action: ShortcutAction; other: ShortcutAction } | null>(null);

  // While capturing, every key goes to the capture first.
  useEffect(() => {
    if (!capturing) return;
    const onKey = (event: KeyboardEvent) => {
      const outcome = captureKey(draft, capturing, event);
      if (outcome.kind === "ignore") return;
      event.preventDefault();
      event.stopPropagation();
      if (outcome.kind === "conflict") {
        setConflict({ action: capturing, other: outcome.other });
        return;
      }
      setConflict(null);
      if (outcome.kind === "set") setDraft((d) => withShortcut(d, capturing, outcome.shortcut));
      setCapturing(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [capturing, draft, setDraft]);

  return (
    <section className="settings-section">
      <div>
        <h3>输入</h3>
        <p>自定义桌面端常用快捷键，点击右侧按键后按下新组合即可修改。</p>
      </div>
      <div className="shortcut-setting-list" role="list">
        {SHORTCUT_ACTIONS.map(({ action, title, description }) => {
          const shortcut = currentShortcut(draft, action);
          const shown = formatShortcut(shortcut, os);
          const isCapturing = capturing === action;
          const clash = conflict?.action === action && isCapturing ? conflict.other : null;
          const clashTitle = SHORTCUT_ACTIONS.find((a) => a.action === clash)?.title;
          return (
            <div key={action} className="shortcut-setting-row" role="listitem">
              <span className="shortcut-setting-copy">
                <strong>{title}</strong>
                <small>{description}</small>
                {clashTitle && (
                  <small className="shortcut-setting-conflict" role="alert">
                    {`该组合已用于「${clashTitle}」，请换一个组合`}
                  </small>
                )}
              </span>
              <span className="shortcut-setting-actions">
                <button
                  type="button"
                  className={isCapturing ? "shortcut-binding-button is-capturing" : "shortcut-binding-button"}
                  aria-label={`${title}快捷键，当前为 ${shown}`}
                  onClick={() => {
                    setConflict(null);
                    setCapturing(isCapturing ? null : action);
                  }}
                >
                  {isCapturing ? "按下新快捷键…" : shown || "未设置"}
                </button>
                <button
                  type="button"
                  className="icon-button shortcut-reset-button"
                  title="恢复默认"
                  aria-label={`恢复${title}默认快捷键`}
                  disabled={shortcut === DEFAULT_SHORTCUTS[action] || capturing !== null}
                  onClick={() => setDraft((d) => withShortcut(d, action, DEFAULT_SHORTCUTS[action]))}
                >
                  <RotateCcw size={14} aria-hidden="true" />
                </button>
              </span>
            </div>
          );
        })}
      </div>
    </section>
  );
}
