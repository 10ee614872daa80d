// The small native add-ons the page reaches: the opener, copying text, the
// system's text-selection menu on touch devices, and speech recognition. The
// selection menu and speech are add-ons of the phone builds; on the desktop
// only the opener and the clipboard command are ever reached.

import { writeClipboardText } from "./commands";
import { openUrl as openWithSystem } from "./opener";
import { hasNativeBridge, invoke, listen, type UnlistenFn } from "./shell";

export interface DeviceProbe {
  userAgent: string;
  platform: string;
  maxTouchPoints: number;
}

function currentDevice(): DeviceProbe {
  if (typeof navigator === "undefined") return { userAgent: "", platform: "", maxTouchPoints: 0 };
  return { userAgent: navigator.userAgent, platform: navigator.platform, maxTouchPoints: navigator.maxTouchPoints };
}

/** A touch Apple device (an iPad reporting itself as a Mac counts); false outside the shell. */
export function isTouchAppleDevice(device = currentDevice(), inShell = hasNativeBridge()): boolean {
  if (!inShell) return false;
  return /iPad|iPhone|iPod/i.test(device.userAgent) || (device.platform === "MacIntel" && device.maxTouchPoints > 1);
}

export function isMobileDevice(device = currentDevice(), inShell = hasNativeBridge()): boolean {
  if (!inShell) return false;
  return isTouchAppleDevice(device, inShell) || /Android/.test(device.userAgent);
}

export function openUrl(url: string, program?: string): Promise<void> {
  return openWithSystem(url, program);
}

/** Copies through the native side; false without the shell or on any failure (never throws). */
export async function copyTextNative(text: string): Promise<boolean> {
  if (!hasNativeBridge()) return false;
  try {
    if (isMobileDevice()) await invoke("selection-menu:write_text", { text });
    else await writeClipboardText(text);
    return true;
  } catch {
    return false;
  }
}

export async function dismissSelectionMenu(): Promise<void> {
  if (!isTouchAppleDevice()) return;
  await invoke("selection-menu:dismiss").catch(() => undefined);
}

export async function suppressSelectionMenu(suppressed: boolean): Promise<void> {
  if (!isTouchAppleDevice()) return;
  await invoke("selection-menu:set_suppressed", { suppressed }).catch(() => undefined);
}

export type SpeechMessage =
  { type: "result"; text: string; isFinal: boolean } | { type: "error"; message: string } | { state: string };

export async function listenToSpeech(callback: (message: SpeechMessage) => void): Promise<{ unregister: UnlistenFn }> {
  const unregister = await listen<SpeechMessage>("speech-recognition:recognition", callback);
  return { unregister };
}

export type PermissionMap = Record<string, string>;

export const permissionsGranted = (map: PermissionMap) =>
  Object.keys(map).length > 0 && Object.values(map).every((state) => state === "granted");

export const checkSpeechPermissions = () => invoke<PermissionMap>("speech-recognition:check_permissions");
export const requestSpeechPermissions = () => invoke<PermissionMap>("speech-recognition:request_permissions");
export const startSpeech = (locale: string) => invoke<null>("speech-recognition:start", { locale });
export const stopSpeech = () => invoke<null>("speech-recognition:stop");
export const cancelSpeech = () => invoke<null>("speech-recognition:cancel");

/**
 * Copies text: the native command first, then the web clipboard, then a
 * hidden text field and the document's copy command.
 */
export async function copyText(text: string): Promise<void> {
  if (await copyTextNative(text)) return;
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Refused: the older way below.
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  Object.assign(field.style, { position: "fixed", top: "0", left: "0", opacity: "0", pointerEvents: "none" });
  document.body.appendChild(field);
  field.select();
  let copied: boolean;
  try {
    copied = document.execCommand("copy");
  } finally {
    field.remove();
  }
  if (!copied) throw new Error("Clipboard write was rejected");
}
