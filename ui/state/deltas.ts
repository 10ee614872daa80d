// Streamed deltas of the open conversation: buffered as they come and applied
// once per animation frame, one joined delta per item and kind.

import { applyDelta, type StreamDelta } from "../lib/thread-model";
import type { Page } from "./page";

export function queueDelta(page: Page, delta: StreamDelta): void {
  // A delta that comes after its turn's end does not make the turn live
  // again: the turn's reads go on showing what the agent holds.
  if (!endedHere(page, delta.turnId)) page.threads.liveTurnIds.add(delta.turnId);
  page.threads.liveEventAt = page.env.now();
  page.threads.deltaBuffer.push(delta);
  if (page.threads.pendingFrame === undefined) {
    page.threads.pendingFrame = page.env.requestFrame(() => {
      page.threads.pendingFrame = undefined;
      flushDeltas(page);
    });
  }
}

/** Whether the open conversation shows the turn `turnId` as ended (looked for from its newest turn). */
function endedHere(page: Page, turnId: string): boolean {
  const turns = page.threads.state.activeThread?.turns ?? [];
  for (let i = turns.length - 1; i >= 0; i--) {
    if (turns[i].id === turnId) return turns[i].status !== "inProgress";
  }
  return false;
}

const deltaKey = (d: StreamDelta) => [d.threadId, d.turnId, d.itemId, d.kind, d.index ?? 0].join("\u0000");

/** Applies everything buffered: one joined delta per item and kind, one change of the open conversation. */
export function flushDeltas(page: Page): void {
  const buffer = page.threads.deltaBuffer;
  if (buffer.length === 0) return;
  page.threads.deltaBuffer = [];
  const joined = new Map<string, StreamDelta>();
  const parts = new Map<string, string[]>();
  for (const delta of buffer) {
    const key = deltaKey(delta);
    if (!joined.has(key)) joined.set(key, delta);
    let list = parts.get(key);
    if (!list) parts.set(key, (list = []));
    list.push(delta.delta);
  }
  const open = page.threads.state.activeThread;
  if (!open) return;
  let thread = open;
  for (const [key, delta] of joined) thread = applyDelta(thread, { ...delta, delta: parts.get(key)!.join("") });
  if (thread !== open) page.threads.updateActive(() => thread);
}

export function dropDeltas(page: Page, threadId: string, turnId: string, itemId?: string): void {
  page.threads.deltaBuffer = page.threads.deltaBuffer.filter(
    (d) => !(d.threadId === threadId && d.turnId === turnId && (itemId === undefined || d.itemId === itemId)),
  );
}

export function cancelFrame(page: Page): void {
  if (page.threads.pendingFrame !== undefined) page.env.cancelFrame(page.threads.pendingFrame);
  page.threads.pendingFrame = undefined;
}
