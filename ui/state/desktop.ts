// What the page asks of the machine around it: whether the desktop shell is
// there, the clipboard, links, the message dialog and the folder picker, the
// application's version, quitting (with the shared daemon's clean-up) and
// restarting, and the updater. Views call these; the shell is reached here.

import {
  copyText as copyThroughShell,
  dismissSelectionMenu as dismissThroughShell,
  openUrl as openThroughShell,
  suppressSelectionMenu as suppressThroughShell,
} from "../native/addons";
import { getVersion } from "../native/app";
import { cleanupCodexDaemonForExit, inspectCodexExitCleanup, quitQuellmar, restartQuellmar } from "../native/commands";
import { confirm as confirmThroughShell, open as openPicker, type MessageOptions } from "../native/dialog";
import { hasNativeBridge, listen, type UnlistenFn } from "../native/shell";
import * as updater from "../native/updater";

export type { UpdateInfo } from "../native/updater";

/** True inside the desktop shell (its bridge is present). */
export const inDesktopShell = (): boolean => hasNativeBridge();

/** Puts a text on the clipboard: the shell's where it is there, else the browser's. */
export const copyText = (text: string): Promise<void> => copyThroughShell(text);

/** Opens a link outside the page (the system's browser, or `program`). */
export const openUrl = (url: string, program?: string): Promise<void> => openThroughShell(url, program);

/** The system's own menu over selected text (touch Apple devices only; elsewhere nothing happens). */
export const suppressSelectionMenu = (suppressed: boolean): Promise<void> => suppressThroughShell(suppressed);
export const dismissSelectionMenu = (): Promise<void> => dismissThroughShell();

/** A two-button message dialog: true when the confirming button was chosen. */
export const confirm = (text: string, options: MessageOptions = {}): Promise<boolean> =>
  confirmThroughShell(text, options);

/** The folder picker: the chosen folder, or null when the person cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  const chosen = await openPicker({ directory: true, multiple: false, title });
  return typeof chosen === "string" ? chosen : null;
}

/** The application's version, as the shell reports it. */
export const appVersion = (): Promise<string> => getVersion();

export const restartApplication = (): Promise<unknown> => restartQuellmar();

/** The shell's request to quit (tray or window close) that the page answers. */
export const EXIT_REQUESTED_EVENT = "quellmar-exit-requested";

export const onExitRequested = (handler: () => void): Promise<UnlistenFn> => listen(EXIT_REQUESTED_EVENT, handler);

/** The steps of quitting while Codex may run on the shared daemon. */
export const exitCommands = {
  inspect: inspectCodexExitCleanup,
  cleanup: cleanupCodexDaemonForExit,
  quit: quitQuellmar,
};

/** The updater: check, download and install, release. */
export const updates: Pick<typeof updater, "check" | "downloadAndInstall" | "close"> = {
  check: updater.check,
  downloadAndInstall: updater.downloadAndInstall,
  close: updater.close,
};
