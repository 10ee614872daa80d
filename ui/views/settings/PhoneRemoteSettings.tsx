// The remote tab as the phone shows it: the desktops this phone has paired
// with (scan a new one, rename or forget a saved one) and which messages the
// desktops may push to this phone.

import { Bell, Monitor, Pencil, QrCode, Trash2 } from "lucide-react";
import { useState } from "react";

import type { MobilePushPreferences } from "../../lib/settings";
import type { SettingsDraft } from "../../lib/settings-edits";
import type { SavedConnectionSummary } from "../../state/records";
import { NameEditor } from "./NameEditor";
import { SwitchRow } from "./SwitchRow";

export interface PhoneRemoteSettingsProps {
  connections: readonly SavedConnectionSummary[];
  draft: SettingsDraft;
  edit: (patch: Partial<SettingsDraft>) => void;
  /** Leaves the settings for the pairing screen. */
  onScan: () => void;
  onRename: (id: string, name: string) => Promise<boolean>;
  onForget: (id: string) => void | Promise<void>;
}

const PUSH_TYPES: { key: Exclude<keyof MobilePushPreferences, "enabled">; title: string; hint: string }[] = [
  { key: "approval", title: "审批与确认", hint: "需要你做出决定时提醒；前台仅提醒其他会话" },
  { key: "error", title: "执行失败", hint: "任务执行失败且不再重试时提醒" },
  { key: "completed", title: "任务完成", hint: "任务成功完成时提醒" },
];

export const connectionDisplayName = (connection: SavedConnectionSummary) => connection.customName || connection.name;

export function PhoneRemoteSettings(props: PhoneRemoteSettingsProps) {
  const { connections, draft, edit, onScan } = props;
  const push = draft.mobilePushPreferences;
  const setPush = (patch: Partial<MobilePushPreferences>) => edit({ mobilePushPreferences: { ...push, ...patch } });

  return (
    <>
      <section className="settings-section" aria-label="桌面连接">
        <h3>桌面连接</h3>
        <button type="button" className="scan-new-button" onClick={onScan}>
          <QrCode size={15} aria-hidden="true" />
          扫描新桌面端
        </button>
        {connections.length > 0 && <SavedDesktops {...props} />}
      </section>
      <section className="settings-section mobile-push-settings" aria-label="消息推送">
        <h3>消息推送</h3>
        <SwitchRow
          className="app-push-toggle"
          title={
            <>
              <Bell size={13} aria-hidden="true" /> App 推送
            </>
          }
          hint="关闭后，已连接的桌面端都不会向本机推送消息"
          checked={push.enabled}
          onChange={(enabled) => setPush({ enabled })}
        />
        {push.enabled && (
          <div className="mobile-push-types">
            <strong>消息类型</strong>
            {PUSH_TYPES.map(({ key, title, hint }) => (
              <SwitchRow
                key={key}
                title={title}
                hint={hint}
                checked={push[key]}
                onChange={(on) => setPush({ [key]: on })}
              />
            ))}
          </div>
        )}
      </section>
    </>
  );
}

/** The saved desktops; one rename form at a time. */
function SavedDesktops({ connections, onRename, onForget }: PhoneRemoteSettingsProps) {
  const [renaming, setRenaming] = useState<{ id: string; text: string; saving: boolean } | null>(null);

  const save = async () => {
    if (!renaming || renaming.saving) return;
    const { id, text } = renaming;
    setRenaming({ id, text, saving: true });
    let stored = false;
    try {
      stored = await onRename(id, text);
    } finally {
      setRenaming((open) => (open?.id !== id ? open : stored ? null : { ...open, saving: false }));
    }
  };

  return (
    <div className="settings-connections">
      {connections.map((connection) => {
        const name = connectionDisplayName(connection);
        return (
          <div key={connection.id}>
            <Monitor size={15} aria-hidden="true" />
            {renaming?.id === connection.id ? (
              <NameEditor
                text={renaming.text}
                placeholder={connection.name}
                label="桌面端名称"
                saving={renaming.saving}
                onText={(text) => setRenaming({ ...renaming, text })}
                onSave={() => void save()}
                onCancel={() => setRenaming(null)}
              />
            ) : (
              <>
                <span>{name}</span>
                <span className="settings-device-actions">
                  <button
                    type="button"
                    title="自定义名称"
                    aria-label={`重命名 ${name}`}
                    onClick={() => setRenaming({ id: connection.id, text: name, saving: false })}
                  >
                    <Pencil size={14} aria-hidden="true" />
                  </button>
                  <button
                    type="button"
                    title="移除记录"
                    aria-label={`移除 ${name}`}
                    onClick={() => {
                      setRenaming((open) => (open?.id === connection.id ? null : open));
                      void onForget(connection.id);
                    }}
                  >
                    <Trash2 size={14} aria-hidden="true" />
                  </button>
                </span>
              </>
            )}
          </div>
        );
      })}
    </div>
  );
}
