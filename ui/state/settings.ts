// Changing the person's settings: the page's copy, the stored copy, and the
// push display settings the desktop hands to the phones.

import type { AppSettings } from "../lib/settings";
import { configureAppPush } from "../native/commands";
import type { Page } from "./page";
import { saveSettings } from "./settings-store";

export function setSettings(page: Page, settings: AppSettings): void {
  page.settings.set({ settings });
  saveSettings(settings);
  if (page.inShell && !page.isMobile) void sendPushDisplaySettings(page);
}

/** Sends the push display settings of the authorised devices; failures are ignored. */
export async function sendPushDisplaySettings(page: Page): Promise<void> {
  const settings = page.settings.state.settings;
  const devices = settings.appPushDeviceIds.map((id) => ({
    id,
    showTitle: settings.appPushDevicePreferences[id]?.showTitle !== false,
    showContent: settings.appPushDevicePreferences[id]?.showContent !== false,
  }));
  await configureAppPush(settings.appPushEnabled, devices).catch(() => undefined);
}
