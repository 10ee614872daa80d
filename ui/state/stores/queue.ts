// The page's mirror of the native prompt queue and of the unread marks, with
// the bookkeeping of the prompts being sent.

import type { QueuedMessageRecord } from "../../native/commands";
import { Store } from "./store";

export interface QueueFields {
  queuedMessages: QueuedMessageRecord[];
  unreadThreadIds: string[];
}

export class QueueStore extends Store<QueueFields> {
  mirror: QueuedMessageRecord[] = [];
  lastRevision = -1;
  readonly sendingThreadIds = new Set<string>();
  readonly claimRetryTimers = new Map<string, ReturnType<typeof setTimeout>>();
  /** Removes the current transport's queue subscription. */
  unsubscribe: (() => void) | undefined;

  private dispatcher: ((threadId: string) => void) | undefined;

  constructor() {
    super({ queuedMessages: [], unreadThreadIds: [] });
  }

  /** The one that sends a conversation's next queued prompt; the page state wires it at its start. */
  setDispatcher(dispatcher: (threadId: string) => void): void {
    this.dispatcher = dispatcher;
  }

  /** Asks for the conversation's next queued prompt to be sent when it is due (claim, turn start, completion). */
  dispatch(threadId: string): void {
    this.dispatcher?.(threadId);
  }
}
