// Which of the settings dialogs is open, and the custom avatar: a small state
// holder of the page root that any view (the task list's menu, a shortcut)
// can reach.

import { useSyncExternalStore } from "react";

import { readCustomAvatar, writeCustomAvatar } from "../../state/settings-store";

export interface SettingsUiState {
  settingsOpen: boolean;
  providerSettingsOpen: boolean;
  customAvatar: string;
}

export class SettingsUi {
  private state: SettingsUiState;
  private readonly listeners = new Set<() => void>();

  constructor(customAvatar = "") {
    this.state = { settingsOpen: false, providerSettingsOpen: false, customAvatar };
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getSnapshot = () => this.state;

  private set(patch: Partial<SettingsUiState>) {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  open = () => this.set({ settingsOpen: true });
  close = () => this.set({ settingsOpen: false });
  openProviderSettings = () => this.set({ providerSettingsOpen: true });
  closeProviderSettings = () => this.set({ providerSettingsOpen: false });
  saveAvatar = (dataUrl: string) => {
    writeCustomAvatar(dataUrl);
    this.set({ customAvatar: dataUrl });
  };
}

/** The page's one holder. */
export const settingsUi = new SettingsUi(readCustomAvatar());

export function useSettingsUi(ui: SettingsUi = settingsUi): SettingsUiState {
  return useSyncExternalStore(ui.subscribe, ui.getSnapshot);
}
