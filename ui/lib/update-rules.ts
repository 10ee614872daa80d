// What the update dialog accepts and shows: the offered version and
// manifest are checked before anything is shown, and the progress line.

import { isObject } from "./json";

const VERSION = /^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$/;
const SIGNATURE = /^[A-Za-z0-9+/=_-]{40,}$/;

export function isValidVersion(version: unknown): boolean {
  return typeof version === "string" && VERSION.test(version);
}

/** Depth-first through nested objects (arrays are not searched): does some member `key` satisfy `test`? */
function findMember(value: unknown, key: string, test: (text: string) => boolean): boolean {
  if (!isObject(value)) return false;
  for (const [name, member] of Object.entries(value)) {
    if (name === key && typeof member === "string" && test(member)) return true;
    if (isObject(member) && findMember(member, key, test)) return true;
  }
  return false;
}

/** An offered update is shown only with a proper version, a signature and an https download address. */
export function isAcceptableUpdate(update: { version: unknown; rawJson: unknown }): boolean {
  if (!isValidVersion(update.version) || !isObject(update.rawJson)) return false;
  return (
    findMember(update.rawJson, "signature", (text) => SIGNATURE.test(text)) &&
    findMember(update.rawJson, "url", (text) => text.startsWith("https://"))
  );
}

export type UpdatePhase = "available" | "downloading" | "installing" | "error";

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export function updatePercent(progress: UpdateProgress): number | null {
  if (!progress.total) return null;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

export function updateText(phase: UpdatePhase, progress: UpdateProgress, currentVersion: string): string {
  if (phase === "downloading") {
    const percent = updatePercent(progress);
    return percent === null ? "正在下载更新…" : `正在下载更新，已完成 ${percent}%`;
  }
  if (phase === "installing") return "更新已下载，正在安装并准备重启…";
  return `当前版本 ${currentVersion}，可以立即更新到最新版本。`;
}
