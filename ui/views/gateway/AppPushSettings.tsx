// Pushes to the paired phones, edited in the settings' working copy: the
// switch, then per device whether it gets pushes and whether they show the
// title and the content.

import { Bell, Check, Smartphone } from "lucide-react";

import {
  canReceivePushes,
  deviceDisplayName,
  pushDeviceState,
  pushKey,
  withPushDevice,
  type GatewayDevice,
} from "../../lib/gateway-devices";
import type { SettingsDraft } from "../../lib/settings-edits";
import { SwitchRow } from "../settings/SwitchRow";

export interface AppPushSettingsProps {
  devices: readonly GatewayDevice[];
  draft: SettingsDraft;
  edit: (patch: Partial<SettingsDraft>) => void;
}

export function AppPushSettings({ devices, draft, edit }: AppPushSettingsProps) {
  return (
    <div className="app-push-settings">
      <SwitchRow
        className="app-push-toggle desktop-remote-toggle"
        title={
          <>
            <Bell size={13} aria-hidden="true" /> App 推送
          </>
        }
        hint="手机未连接或应用不在前台时，推送审批、报错和完成通知"
        checked={draft.appPushEnabled}
        onChange={(appPushEnabled) => edit({ appPushEnabled })}
      />
      {draft.appPushEnabled && (
        <div className="app-push-devices">
          <div>
            <strong>推送到</strong>
            <small>每台手机可独立选择展示内容；未勾选时使用固定文案</small>
          </div>
          {devices.length === 0 ? (
            <p>暂无已授权设备，手机扫码连接后可在这里选择。</p>
          ) : (
            devices.map((device) => <PushDeviceRow key={device.id} device={device} draft={draft} edit={edit} />)
          )}
        </div>
      )}
    </div>
  );
}

function PushDeviceRow({
  device,
  draft,
  edit,
}: {
  device: GatewayDevice;
  draft: SettingsDraft;
  edit: AppPushSettingsProps["edit"];
}) {
  const name = deviceDisplayName(device);
  const key = pushKey(device);
  const available = canReceivePushes(device);
  const selected = available && draft.appPushDeviceIds.includes(key);
  const stored = draft.appPushDevicePreferences[key];
  const showTitle = stored?.showTitle !== false;
  const showContent = stored?.showContent !== false;
  const setPreference = (change: { showTitle?: boolean; showContent?: boolean }) =>
    edit({
      appPushDevicePreferences: { ...draft.appPushDevicePreferences, [key]: { showTitle, showContent, ...change } },
    });

  return (
    <div className={available ? "app-push-device" : "app-push-device is-unavailable"}>
      <label className="app-push-device-main">
        <input
          type="checkbox"
          checked={selected}
          disabled={!available}
          onChange={(event) =>
            edit({ appPushDeviceIds: withPushDevice(draft.appPushDeviceIds, key, event.target.checked) })
          }
        />
        <Smartphone size={16} aria-hidden="true" />
        <span>
          <strong>{name}</strong>
          <small>{pushDeviceState(device)}</small>
        </span>
      </label>
      <div
        className={selected ? "app-push-device-options" : "app-push-device-options is-disabled"}
        role="group"
        aria-label={`${name}通知展示选项`}
      >
        <label>
          <input
            type="checkbox"
            checked={showTitle}
            disabled={!selected}
            onChange={(event) => setPreference({ showTitle: event.target.checked })}
          />
          <span aria-hidden="true">
            <Check size={10} />
          </span>
          标题
        </label>
        <label>
          <input
            type="checkbox"
            checked={showContent}
            disabled={!selected}
            onChange={(event) => setPreference({ showContent: event.target.checked })}
          />
          <span aria-hidden="true">
            <Check size={10} />
          </span>
          内容
        </label>
      </div>
    </div>
  );
}
