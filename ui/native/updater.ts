// The self-updater as the shell offers it: a check that yields an update
// handle or nothing, a download-and-install with progress, and the release
// of the handle.

import { invoke, listen } from "./shell";

export interface UpdateInfo {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** Asks the update endpoint; null when there is no update (or no update host is configured). */
export function check(timeoutMs?: number): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("updater:check", { timeout: timeoutMs ?? null });
}

let nextChannel = 1;

/** Downloads and installs the update of `rid`, reporting progress to `onEvent`. */
export async function downloadAndInstall(
  rid: number,
  onEvent?: (event: DownloadEvent) => void,
  timeoutMs?: number,
): Promise<void> {
  const channel = `quellmar-channel:${nextChannel++}`;
  const unlisten = onEvent ? await listen<DownloadEvent>(channel, onEvent) : undefined;
  try {
    await invoke<void>("updater:download_and_install", { rid, channel, timeout: timeoutMs ?? null });
  } finally {
    unlisten?.();
  }
}

/** Releases an update handle that will not be installed. */
export function close(rid: number): Promise<void> {
  return invoke<void>("core:resources:close", { rid });
}
