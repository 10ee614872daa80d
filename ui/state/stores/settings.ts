// The person's settings as the page uses them, and the view of them without
// the suppliers' secrets.

import type { AppSettings } from "../../lib/settings";
import { Store } from "./store";

export type RuntimeSettingsView = Omit<AppSettings, "providerConfigs">;

export interface SettingsFields {
  settings: AppSettings;
  runtimeSettings: RuntimeSettingsView;
}

function runtimeView(settings: AppSettings): RuntimeSettingsView {
  const { providerConfigs: _omitted, ...rest } = settings;
  return rest;
}

export class SettingsStore extends Store<SettingsFields> {
  constructor(settings: AppSettings) {
    super({ settings, runtimeSettings: runtimeView(settings) });
  }

  protected override derive(next: SettingsFields, patch: Partial<SettingsFields>): SettingsFields {
    return patch.settings ? { ...next, runtimeSettings: runtimeView(patch.settings) } : next;
  }
}
