// The page's settings in the web view's local storage (one key per concern,
// "quellmar.<concern>.v1"), and the provider configurations in the native
// encrypted store. Secrets never reach local storage.

import { isText } from "../lib/json";
import {
  emptySupplierConfigs,
  normaliseSupplierConfigs,
  normaliseSettings,
  type AppSettings,
  type SupplierConfigs,
} from "../lib/settings";
import { providerConfigRead, providerConfigWrite } from "../native/commands";

export const STORAGE_KEYS = {
  settings: "quellmar.settings.v1",
  activeThread: "quellmar.active-thread.v1",
  customAvatar: "quellmar.custom-avatar.v1",
  lastMobileConnection: "quellmar.last-mobile-connection.v1",
  mobilePane: "quellmar.mobile-pane.v1",
  unassociatedThreads: "quellmar.unassociated-threads.v1",
  // Owned by the layout, the task list, the companions and the in-app browser.
  panelWidths: "quellmar.panel-widths.v1",
  taskListMode: "quellmar.task-list-mode.v1",
  collapsedProjects: "quellmar.collapsed-projects.v1",
  companionPosition: "quellmar.companion-position.v1",
  inAppBrowserHistory: "quellmar.in-app-browser-history.v1",
} as const;

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined; // storage may be switched off; readers fall back to defaults
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores or (for an empty value) removes; never fails. */
function writeOrRemove(key: string, value: string): void {
  try {
    if (value === "") storage()?.removeItem(key);
    else storage()?.setItem(key, value);
  } catch {
    // A full or closed storage loses this value; nothing else depends on it.
  }
}

export function loadSettings(): AppSettings {
  const text = read(STORAGE_KEYS.settings);
  if (text === null) return normaliseSettings(undefined);
  try {
    return normaliseSettings(JSON.parse(text));
  } catch {
    return normaliseSettings(undefined);
  }
}

/** Stores the normalised record without its supplier configurations; a storage failure reaches the caller. */
export function saveSettings(settings: AppSettings): void {
  const normalised = normaliseSettings(settings);
  const text = JSON.stringify({ ...normalised, providerConfigs: emptySupplierConfigs() });
  const target = storage();
  if (!target) throw new Error("无法保存设置：本地存储不可用");
  target.setItem(STORAGE_KEYS.settings, text);
}

export async function loadProviderConfigs(fallback = true): Promise<SupplierConfigs> {
  let text: string | null;
  try {
    text = await providerConfigRead();
  } catch (error) {
    if (fallback) return emptySupplierConfigs();
    throw error;
  }
  if (!isText(text) || text === "") return emptySupplierConfigs();
  try {
    return normaliseSupplierConfigs(JSON.parse(text));
  } catch (error) {
    if (fallback) return emptySupplierConfigs();
    throw error;
  }
}

let writeChain: Promise<unknown> = Promise.resolve();

/** Writes are serialised: each starts after the previous one settled, whatever its outcome. */
export function saveProviderConfigs(configs: SupplierConfigs): Promise<void> {
  const payload = JSON.stringify(normaliseSupplierConfigs(configs));
  const write = writeChain.then(
    () => providerConfigWrite(payload),
    () => providerConfigWrite(payload),
  );
  writeChain = write.catch(() => undefined);
  return write.then(() => undefined);
}

// Single-value keys -------------------------------------------------------------

export const readActiveThreadId = () => read(STORAGE_KEYS.activeThread) ?? "";
export const writeActiveThreadId = (id: string) => writeOrRemove(STORAGE_KEYS.activeThread, id);

export function readCustomAvatar(): string {
  const value = read(STORAGE_KEYS.customAvatar) ?? "";
  return value.startsWith("data:image/") ? value : "";
}
export const writeCustomAvatar = (dataUrl: string) => writeOrRemove(STORAGE_KEYS.customAvatar, dataUrl);

export const readLastMobileConnection = () => read(STORAGE_KEYS.lastMobileConnection) ?? "";
export const writeLastMobileConnection = (id: string) => writeOrRemove(STORAGE_KEYS.lastMobileConnection, id);

export type MobilePane = "tasks" | "activity" | "conversation";
export function readMobilePane(): MobilePane {
  const value = read(STORAGE_KEYS.mobilePane);
  return value === "tasks" || value === "activity" ? value : "conversation";
}
export function writeMobilePane(pane: MobilePane): void {
  try {
    storage()?.setItem(STORAGE_KEYS.mobilePane, pane);
  } catch {
    // see writeOrRemove
  }
}

export function readUnassociatedThreadIds(): Set<string> {
  try {
    const value: unknown = JSON.parse(read(STORAGE_KEYS.unassociatedThreads) ?? "[]");
    return new Set(Array.isArray(value) ? value.filter((id): id is string => isText(id) && id !== "") : []);
  } catch {
    return new Set();
  }
}
export function writeUnassociatedThreadIds(ids: ReadonlySet<string>): void {
  writeOrRemove(STORAGE_KEYS.unassociatedThreads, ids.size > 0 ? JSON.stringify([...ids]) : "");
}
