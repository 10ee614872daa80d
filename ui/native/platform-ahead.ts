// The platform, known before the application's script loads. The desktop
// shell's bridge states it on the root element when it marks the page, so
// start-up reads it without a command. A shell that does not state it is
// asked once as soon as the boot script runs: the main screen waits for the
// platform, and its answer crosses the bridge's channel in tasks of the
// page's thread, so asked here it comes while the application's script loads
// and its root mounts, not behind them.

import type { PlatformInfo } from "./command-types";
import { getPlatformInfo } from "./command-wrappers";
import { hasNativeBridge, PLATFORM_MARK } from "./shell";

let ahead: Promise<PlatformInfo> | undefined;

function isPlatformInfo(value: unknown): value is PlatformInfo {
  if (typeof value !== "object" || value === null) return false;
  const { os, family, isMobile, version } = value as Record<string, unknown>;
  return (
    typeof os === "string" && typeof family === "string" && typeof isMobile === "boolean" && typeof version === "string"
  );
}

/** The platform the bridge stated on the root element, if it stated one of the right shape. */
export function statedPlatform(): PlatformInfo | undefined {
  if (!hasNativeBridge()) return undefined;
  const text = document.documentElement.getAttribute(PLATFORM_MARK);
  if (text === null) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return isPlatformInfo(value)
      ? { os: value.os, family: value.family, isMobile: value.isMobile, version: value.version }
      : undefined;
  } catch {
    return undefined;
  }
}

/** Asks the shell for the platform now, once, unless it stated it; nothing is asked outside the shell. */
export function askPlatformAhead(): void {
  if (ahead || !hasNativeBridge() || statedPlatform()) return;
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
