// The conversations: the task list, the open conversation and the draft of a
// new one, and the bookkeeping of reads, creations and streamed deltas.

import type { AgentKind } from "../../lib/kinds";
import { PENDING_TURN_PREFIX, type StreamDelta, type ThreadState } from "../../lib/thread-model";
import { Store } from "./store";

type Turns = ThreadState["turns"];

/**
 * The turns kept of each conversation, for drawing it again when it is
 * reopened. Only turns the agents have: a turn the page shows for a prompt
 * whose start is not answered yet lives in the shown conversation alone, so
 * that once the start is refused or stopped, no read of the running
 * conversation made before has left a copy of it here, to come back as a turn
 * that runs for ever.
 */
class TurnCache extends Map<string, Turns> {
  override set(threadId: string, turns: Turns): this {
    const pending = (turn: Turns[number]) => turn.id.startsWith(PENDING_TURN_PREFIX);
    return super.set(threadId, turns.some(pending) ? turns.filter((turn) => !pending(turn)) : turns);
  }
}

export interface ThreadsFields {
  threads: ThreadState[];
  activeThread: ThreadState | null;
  newThreadDraft: ThreadState | null;
  selectingThreadId: string | null;
  /**
   * The turn a Stop was pressed for, by conversation, until it ends: the
   * pending turn's own id while the agent has not named the turn yet.
   */
  stoppingTurns: Readonly<Record<string, string>>;
}

/** A start or fork in flight: conversations that look like its result are hidden meanwhile. */
export interface PendingCreation {
  provider: AgentKind;
  cwd: string;
  startedAtMs: number;
  candidateIds: Set<string>;
  canonicalId: string | null;
  mode: "start" | "fork";
  sourceThreadId?: string;
}

export class ThreadsStore extends Store<ThreadsFields> {
  /** Counts changes of the open conversation; a read that saw another version does not replace it. */
  activeVersion = 0;
  selectionGeneration = 0;
  /**
   * Counts what the person opened themselves (a conversation picked, a new
   * one begun, one started or forked), counted as they ask for it: an opening
   * the page does on its own (start-up's) gives way to any choice made after
   * it began.
   */
  personChoices = 0;
  readonly threadReads = new Map<string, Promise<ThreadState | null>>();
  listRefresh: Promise<void> | undefined;
  /** Conversations this page learnt of before the agents' list shows them. */
  readonly localThreadIds = new Set<string>();
  unassociatedThreadIds: Set<string>;
  pendingCreation: PendingCreation | undefined;
  deltaBuffer: StreamDelta[] = [];
  pendingFrame: number | undefined;
  readonly liveTurnIds = new Set<string>();
  /** Turns whose start the agent has reported ("turn/started") and that have not ended. */
  readonly startedTurnIds = new Set<string>();
  /** Turns whose Stop the agent refused before it ran them: it goes again once they start. */
  readonly stopsAwaitingStart = new Set<string>();
  /** An ACP Stop sent before its turn was named, by the turn's pending id: whether the agent's side answered it. */
  readonly earlyStops = new Map<string, Promise<boolean>>();
  /** When the open conversation's running turn last sent an event (page clock, ms). */
  liveEventAt = -Infinity;
  /** Whether the reader has scrolled the open conversation up from its newest rows. */
  readerAway = false;
  /** The fullest turn list read of each conversation: the same records as shown (they are never changed in place). */
  readonly turnCache: Map<string, Turns> = new TurnCache();
  /** Conversations opened on their newest turns whose older turns are still being read, by id. */
  readonly olderTurnReads = new Map<string, Promise<void>>();

  constructor(unassociatedThreadIds: Set<string>) {
    super({ threads: [], activeThread: null, newThreadDraft: null, selectingThreadId: null, stoppingTurns: {} });
    this.unassociatedThreadIds = unassociatedThreadIds;
  }

  /** Changes the open conversation, counting the change. */
  updateActive(change: (thread: ThreadState) => ThreadState): void {
    const open = this.state.activeThread;
    if (!open) return;
    this.activeVersion += 1;
    this.set({ activeThread: change(open) });
  }
}
