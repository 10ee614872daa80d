// The phone run mode: the desktops saved on this phone, whether one can be
// restored, and the bookkeeping of restoring, the device's events and the
// notification actions.

import type { NotificationAction } from "../../native/mobile";
import type { SavedConnectionSummary } from "../../native/commands";
import type { UnlistenFn } from "../../native/shell";
import { Store } from "./store";

export interface PhoneFields {
  savedConnections: SavedConnectionSummary[];
  hasRestorableConnection: boolean;
}

export class PhoneStore extends Store<PhoneFields> {
  restorableId = "";
  /** Whether the device or the browser last said the network is usable. */
  online = true;
  restoreAttempts = 0;
  nextRestoreAt = 0;
  restoreTimer: ReturnType<typeof setTimeout> | undefined;
  restoreRunning = false;
  /** The one connection attempt in flight, shared by pairing and connecting to a saved desktop. */
  attempt: Promise<boolean> | undefined;
  networkInterface = "unknown";
  networkTimer: ReturnType<typeof setTimeout> | undefined;
  actions: NotificationAction[] = [];
  readonly runningActions = new Set<string>();
  /** Decisions seen while connected, with the connection they were seen under. */
  readonly actionConnections = new Map<string, number>();
  presenceSent = "";
  pushPreferencesSent = "";
  screenOn = false;
  screenChain: Promise<void> = Promise.resolve();
  following = false;
  stops: UnlistenFn[] = [];

  constructor(hasRestorableConnection: boolean) {
    super({ savedConnections: [], hasRestorableConnection });
  }

  clearRestoreTimer(): void {
    if (this.restoreTimer !== undefined) clearTimeout(this.restoreTimer);
    this.restoreTimer = undefined;
  }

  stopAll(): void {
    this.clearRestoreTimer();
    if (this.networkTimer !== undefined) clearTimeout(this.networkTimer);
    this.networkTimer = undefined;
    for (const stop of this.stops) stop();
    this.stops = [];
  }
}
