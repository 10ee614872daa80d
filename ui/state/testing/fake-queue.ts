// A small stand-in for the native prompt queue: enough of its operations
// (enqueue, update, reorder, remove, acknowledge, claims) for the page's
// sending and the queued-prompt list to be tested against it. Claims do not
// expire here; a test that wants a claim held elsewhere sets `heldElsewhere`.

import type { QueueOperation, QueueSyncResult, QueuedMessageRecord } from "../../native/commands";
import type { FakeTransport } from "./fake-transport";

export class FakeQueue {
  revision = 0;
  messages: QueuedMessageRecord[] = [];
  readonly claims = new Map<string, string>();
  /** Threads whose claim another party holds: "claim" answers nothing for them. */
  readonly heldElsewhere = new Set<string>();

  constructor(private readonly transport: FakeTransport) {
    transport.queueWith = (operation) => this.apply(operation);
  }

  private answer(claimed: QueuedMessageRecord | null = null, changed = true): QueueSyncResult {
    if (changed) this.revision += 1;
    const snapshot = { revision: this.revision, messages: structuredClone(this.messages), unreadThreadIds: [] };
    this.transport.queueSnapshot = snapshot;
    return { snapshot, claimed: claimed ? structuredClone(claimed) : null };
  }

  /** Publishes the queue as the native "queue-changed" event does. */
  publish(): void {
    this.revision += 1;
    this.transport.publishQueue({
      revision: this.revision,
      messages: structuredClone(this.messages),
      unreadThreadIds: [],
    });
  }

  private apply(op: QueueOperation): QueueSyncResult {
    const id = op.messageId as string;
    const threadId = op.threadId as string;
    switch (op.type) {
      case "enqueue":
        this.messages.push(structuredClone(op.message) as QueuedMessageRecord);
        return this.answer();
      case "update": {
        if (this.claims.get(this.messages.find((m) => m.id === id)?.threadId ?? "") === id) {
          throw new Error("队列任务正在发送，无法编辑");
        }
        this.messages = this.messages.map((m) =>
          m.id === id ? { ...m, text: op.text as string, attachments: op.attachments } : m,
        );
        return this.answer();
      }
      case "reorder": {
        const ids = op.messageIds as string[];
        const own = this.messages.filter((m) => m.threadId === threadId);
        if (ids.length !== own.length || own.some((m) => !ids.includes(m.id)))
          throw new Error("队列已变化，请重新排序");
        const others = this.messages.filter((m) => m.threadId !== threadId);
        this.messages = [...others, ...ids.map((i) => own.find((m) => m.id === i)!)];
        return this.answer();
      }
      case "remove":
        this.messages = this.messages.filter((m) => m.id !== id);
        return this.answer();
      case "acknowledge": {
        const ids = op.messageIds as string[];
        const before = this.messages.length;
        this.messages = this.messages.filter((m) => !ids.includes(m.id));
        return this.answer(null, before !== this.messages.length);
      }
      case "claim":
      case "claimMessage": {
        if (this.heldElsewhere.has(threadId) || this.claims.has(threadId)) return this.answer(null, false);
        const message = this.messages.find((m) => m.threadId === threadId && (op.type === "claim" || m.id === id));
        if (!message) return this.answer(null, false);
        this.claims.set(threadId, message.id);
        return this.answer(message);
      }
      case "completeClaim":
        this.claims.delete(threadId);
        this.messages = this.messages.filter((m) => m.id !== id);
        return this.answer();
      case "restoreClaim":
        this.claims.delete(threadId);
        return this.answer();
      default:
        return this.answer(null, false);
    }
  }

  textsOf(threadId: string): string[] {
    return this.messages.filter((m) => m.threadId === threadId).map((m) => m.text ?? "");
  }
}
