// The platform, asked for once as soon as the boot script runs. The main
// screen waits for it, and its answer crosses the bridge's channel in tasks
// of the page's thread: asked here, it comes while the application's script
// loads and its root mounts, not behind them.

import type { PlatformInfo } from "./command-types";
import { getPlatformInfo } from "./command-wrappers";
import { hasNativeBridge } from "./shell";

let ahead: Promise<PlatformInfo> | undefined;

/** Asks the shell for the platform now, once; nothing is asked outside the shell. */
export function askPlatformAhead(): void {
  if (ahead || !hasNativeBridge()) return;
  ahead = getPlatformInfo();
  // A failure is read by the start-up that takes it.
  ahead.catch(() => undefined);
}

/** The answer asked for ahead, if any; taken once, so a later start-up asks anew. */
export function takePlatformAhead(): Promise<PlatformInfo> | undefined {
  const asked = ahead;
  ahead = undefined;
  return asked;
}
