// The shell's native dialogs: the message dialog and the file/folder picker.

import { invoke } from "./shell";

export type MessageKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  /** Label of the confirming button; "OK" when absent. */
  okLabel?: string;
  /** Label of a second, cancelling button; without it the dialog has one button. */
  cancelLabel?: string;
}

/** Shows a modal message dialog and resolves with the label of the chosen button. */
export function message(text: string, options: MessageOptions = {}): Promise<string> {
  return invoke<string>("dialog:message", {
    message: text,
    title: options.title ?? null,
    kind: options.kind ?? "info",
    okLabel: options.okLabel ?? null,
    cancelLabel: options.cancelLabel ?? null,
  });
}

/** A two-button message dialog: true when the confirming button was chosen. */
export async function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  const okLabel = options.okLabel ?? "OK";
  const cancelLabel = options.cancelLabel ?? "Cancel";
  const chosen = await message(text, { ...options, okLabel, cancelLabel });
  return chosen === okLabel;
}

export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
}

/** The native picker: the chosen path (or paths with `multiple`), null when cancelled. */
export function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("dialog:open", {
    title: options.title ?? null,
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
  });
}
