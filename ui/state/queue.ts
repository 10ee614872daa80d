// The page's mirror of the native prompt queue: operations through the
// transport, snapshots applied by revision, read marks and acknowledgements.

import { isText } from "../lib/json";
import { isRunning, type ThreadState } from "../lib/thread-model";
import type { QueueOperation, QueueSnapshot, QueueSyncResult } from "../native/commands";
import type { Page, PageFields } from "./page";

export const NOT_CONNECTED_TEXT = "Quellmar 尚未连接 Provider";

export async function syncQueue(page: Page, operation: QueueOperation): Promise<QueueSyncResult> {
  const client = page.connection.client;
  if (!client) throw new Error(NOT_CONNECTED_TEXT);
  const result = await client.transport.syncQueue(operation);
  if (page.isCurrent(client) && result?.snapshot) applyQueueSnapshot(page, result.snapshot);
  return result;
}

/** Applies a snapshot newer than the last one; older ones (arriving out of order) change nothing. */
export function applyQueueSnapshot(page: Page, snapshot: QueueSnapshot): void {
  if (typeof snapshot?.revision !== "number" || snapshot.revision <= page.queue.lastRevision) return;
  page.queue.lastRevision = snapshot.revision;
  const messages = Array.isArray(snapshot.messages) ? snapshot.messages : [];
  page.queue.mirror = messages;
  const open = page.threads.state.activeThread?.id;
  const unread = (Array.isArray(snapshot.unreadThreadIds) ? snapshot.unreadThreadIds : []).filter((id) => id !== open);
  page.queue.set({ queuedMessages: messages, unreadThreadIds: unread });
  for (const threadId of new Set(messages.map((message) => message.threadId))) page.queue.dispatch(threadId);
}

/**
 * The open conversation's queue moves on when the conversation stops running,
 * however the page learns it: an agent that reports no status of its own (the
 * ACP kinds) leaves it "active" after the turn's end until a read shows it idle.
 */
export function fieldsChanged(page: Page, before: PageFields): void {
  const open = page.state.activeThread;
  const was = before.activeThread;
  if (!open || open === was || open.id !== was?.id) return;
  if (!isRunning(was) || isRunning(open)) return;
  if (page.queue.mirror.some((message) => message.threadId === open.id)) page.queue.dispatch(open.id);
}

export async function markThreadRead(page: Page, threadId: string): Promise<void> {
  await syncQueue(page, { type: "markThreadRead", threadId }).catch(() => undefined);
}

export async function acknowledgeQueued(page: Page, messageId: string | undefined): Promise<void> {
  if (!messageId) return;
  await syncQueue(page, { type: "acknowledge", messageIds: [messageId] }).catch(() => undefined);
}

/** Removes from the queue every prompt the conversation shows as reached by the agent. */
export async function acknowledgeThreadMessages(page: Page, thread: ThreadState): Promise<void> {
  const ids = thread.turns.flatMap((turn) =>
    turn.items
      .filter((item) => item.type === "userMessage" && isText(item.clientId) && item.clientId !== "")
      .map((item) => item.clientId as string),
  );
  if (ids.length === 0) return;
  await syncQueue(page, { type: "acknowledge", messageIds: ids }).catch(() => undefined);
}

/** Marks every unread conversation read, one after another; the first failure stops it and is shown. */
export async function clearUnreadThreads(page: Page): Promise<boolean> {
  for (const threadId of [...page.queue.state.unreadThreadIds]) {
    try {
      await syncQueue(page, { type: "markThreadRead", threadId });
    } catch (failure) {
      page.showError(failure);
      return false;
    }
  }
  return true;
}
