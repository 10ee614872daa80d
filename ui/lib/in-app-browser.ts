// The rules of the phone's in-app browser drawer: what an address bar entry
// becomes, the stored browsing history, and where the drawer ends when the
// finger lets go of its handle.

export const BLANK = "about:blank";
export const HISTORY_LIMIT = 50;

export interface HistoryEntry {
  url: string;
  visitedAt: number;
}

const WEB = /^https?:\/\//i;
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** The address to load for what the user typed, or the text to show instead. */
export function normaliseAddress(text: string): { url: string } | { error: string } {
  const trimmed = text.trim();
  if (trimmed === "") return { error: "请输入网址" };
  const withScheme = HAS_SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`;
  let parsed: URL;
  try {
    parsed = new URL(withScheme);
  } catch (failure) {
    const message = failure instanceof Error ? failure.message : "";
    return { error: message || "网址格式不正确" };
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return { error: "仅支持 http 或 https 网址" };
  return { url: parsed.toString() };
}

/** The stored history as written, keeping only web addresses with a time; at most 50. */
export function readHistory(stored: string | null): HistoryEntry[] {
  if (!stored) return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const kept: HistoryEntry[] = [];
  for (const entry of value) {
    if (typeof entry !== "object" || entry === null) continue;
    const { url, visitedAt } = entry as { url?: unknown; visitedAt?: unknown };
    if (typeof url !== "string" || !WEB.test(url)) continue;
    if (typeof visitedAt !== "number" || !Number.isFinite(visitedAt)) continue;
    kept.push({ url, visitedAt });
    if (kept.length === HISTORY_LIMIT) break;
  }
  return kept;
}

/** A visit goes first; an older visit of the same address leaves. Only web addresses are kept. */
export function addVisit(history: readonly HistoryEntry[], url: string, now: number): HistoryEntry[] {
  if (!WEB.test(url)) return [...history];
  return [{ url, visitedAt: now }, ...history.filter((entry) => entry.url !== url)].slice(0, HISTORY_LIMIT);
}

/** The host an entry shows, without "www."; the whole address when it does not parse. */
export function historyHost(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, "") || url;
  } catch {
    return url;
  }
}

export const MIN_DRAWER_PX = 96;
const FLICK_PX_PER_MS = 0.6;

export type DrawerMode = "peek" | "full";

export const drawerHeight = (mode: DrawerMode, viewport: number) => (mode === "full" ? viewport : viewport * 0.8);

export const clampDrawer = (height: number, viewport: number) => Math.min(viewport, Math.max(MIN_DRAWER_PX, height));

/**
 * Where the drawer goes when the handle is let go at `height`, with the
 * finger's last vertical speed (px/ms, positive downwards).
 */
export function drawerRelease(height: number, viewport: number, speed: number): "close" | DrawerMode {
  if (height <= 0.55 * viewport || (height < 0.75 * viewport && speed > FLICK_PX_PER_MS)) return "close";
  if (height >= 0.9 * viewport || speed < -FLICK_PX_PER_MS) return "full";
  return "peek";
}
