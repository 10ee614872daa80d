// The devices a gateway status lists, read loosely: a status from an older
// build or a half-written file still draws, with the fallbacks the user sees.

import { isObject, isText } from "./json";

export interface GatewayDevice {
  id: string;
  name: string;
  customName: string | null;
  platform: string;
  connected: boolean;
  foreground: boolean;
  pushIdentifier: string | null;
  pushAvailable: boolean;
}

const text = (value: unknown): string => (isText(value) ? value : "");

/** The status's devices; entries without an id are skipped, a missing list is empty. */
export function gatewayDevices(status: Readonly<Record<string, unknown>>): GatewayDevice[] {
  if (!Array.isArray(status.devices)) return [];
  const devices: GatewayDevice[] = [];
  for (const entry of status.devices as unknown[]) {
    if (!isObject(entry) || !isText(entry.id) || entry.id === "") continue;
    devices.push({
      id: entry.id,
      name: text(entry.name),
      customName: isText(entry.customName) ? entry.customName : null,
      platform: text(entry.platform),
      connected: entry.connected === true,
      foreground: entry.foreground === true,
      pushIdentifier: isText(entry.pushIdentifier) ? entry.pushIdentifier : null,
      pushAvailable: entry.pushAvailable === true,
    });
  }
  return devices;
}

/** The user's name for the device, else its own, else a generic one. */
export function deviceDisplayName(device: Pick<GatewayDevice, "name" | "customName">): string {
  return device.customName || device.name || "移动设备";
}

/** "<platform> · 设备号 <first 12 characters of the id in capitals>". */
export function deviceDetailLine(device: Pick<GatewayDevice, "platform" | "id">): string {
  return `${device.platform || "mobile"} · 设备号 ${device.id.slice(0, 12).toUpperCase()}`;
}

/** `connectedClients` of the status; 0 when absent. */
export function connectedClientCount(status: Readonly<Record<string, unknown>>): number {
  const count = status.connectedClients;
  return typeof count === "number" && Number.isFinite(count) && count > 0 ? Math.floor(count) : 0;
}

/** When a pairing ticket expiring at `expiresAt` should be renewed: 250 ms after, never in the past. */
export function ticketRenewalDelay(expiresAt: number, now: number): number {
  return Math.max(0, expiresAt - now + 250);
}

/** The key a device's push choices are stored under: its push identifier in lower case. */
export function pushKey(device: Pick<GatewayDevice, "pushIdentifier">): string {
  return (device.pushIdentifier ?? "").toLowerCase();
}

export function canReceivePushes(device: Pick<GatewayDevice, "pushIdentifier" | "pushAvailable">): boolean {
  return device.pushAvailable && pushKey(device) !== "";
}

/** "应用在前台", "应用在后台" or "未连接"; a device that cannot receive pushes says how it can again. */
export function pushDeviceState(device: GatewayDevice): string {
  if (!canReceivePushes(device)) return "重新授权通知后可选择";
  if (device.foreground) return "应用在前台";
  return device.connected ? "应用在后台" : "未连接";
}

/** The push keys with `key` added (once) or removed. */
export function withPushDevice(keys: readonly string[], key: string, selected: boolean): string[] {
  if (selected) return keys.includes(key) ? [...keys] : [...keys, key];
  return keys.filter((k) => k !== key);
}
