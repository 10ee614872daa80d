// Stopping a running turn. The agent stops a turn only by its own id and only
// while it runs it, and both come late: until the answer to "turn/start" or
// the turn's "turn/started" reaches the page it shows the turn under a
// pending id of its own, and an agent may answer the start before it runs the
// turn (Codex refuses a stop then: "no active turn to interrupt"). A Stop
// pressed in those moments is held, and sent when the agent has named the
// turn, or again once it reports the turn started. An ACP agent's Stop goes
// at once instead, naming the conversation: it reaches the agents' hub in
// the order it was sent, after its prompt, and is the whole Stop. From the
// press until the turn ends the conversation shows it is stopping; the
// refusals of those moments are not shown.

import { isAgentKind, type AgentKind } from "../lib/kinds";
import { PENDING_TURN_PREFIX } from "../lib/thread-model";
import type { AgentClient } from "./agent-client";
import { dropTurnRequests, setAutoApproveTurn } from "./approvals";
import { dropDeltas } from "./deltas";
import type { Page } from "./page";
import { heldThread, readThread, refreshThreadList } from "./threads";

const isPendingTurn = (turnId: string) => turnId.startsWith(PENDING_TURN_PREFIX);

function setStopping(page: Page, threadId: string, turnId: string | undefined): void {
  const current = page.threads.state.stoppingTurns;
  if (current[threadId] === turnId) return;
  const next = { ...current };
  if (turnId === undefined) delete next[threadId];
  else next[threadId] = turnId;
  page.threads.set({ stoppingTurns: next });
}

/** The turn `turnId` (a pending one, or one the agent named) ended: the conversation no longer shows it stopping. */
export function stopEnded(page: Page, threadId: string, turnId: string): void {
  page.threads.stopsAwaitingStart.delete(turnId);
  page.threads.earlyStops.delete(turnId);
  if (page.threads.state.stoppingTurns[threadId] === turnId) setStopping(page, threadId, undefined);
}

/**
 * A turn ended that the conversation did not hold yet: the one the page
 * started and could not name, so a Stop held for it is over as well.
 */
export function unnamedTurnEnded(page: Page, threadId: string): void {
  const held = page.threads.state.stoppingTurns[threadId];
  if (held === undefined || !isPendingTurn(held)) return;
  page.threads.earlyStops.delete(held);
  setStopping(page, threadId, undefined);
}

/** Forgets what the page keeps of a running turn: its live mark, its buffered deltas, its requests. */
export function forgetTurn(page: Page, threadId: string, turnId: string): void {
  page.threads.liveTurnIds.delete(turnId);
  setAutoApproveTurn(page, turnId, false);
  dropDeltas(page, threadId, turnId);
  dropTurnRequests(page, turnId);
}

/**
 * Holds a Stop of a turn the agent has not named yet: true when `turnId` is
 * the page's pending id (the Stop then waits; pressed again, it still waits once).
 * An ACP agent's prompt may not have left yet (it waits while its conversation
 * is taken up, or for the agent to finish replaying it): the Stop goes at
 * once, naming no turn, so that it withdraws that prompt before it is written,
 * or stops it once written; once the turn is named it is not sent again.
 */
export function holdStop(page: Page, client: AgentClient, threadId: string, turnId: string, kind: AgentKind): boolean {
  if (!isPendingTurn(turnId)) return false;
  const first = page.threads.state.stoppingTurns[threadId] !== turnId;
  setStopping(page, threadId, turnId);
  if (first && kind !== "codex") {
    const stopped = client.request("turn/interrupt", { threadId }, kind).then(
      () => true,
      () => false,
    );
    page.threads.earlyStops.set(turnId, stopped);
  }
  return true;
}

/** Whether the turn `turnId` still runs as far as the page knows (its Stop still shown, and not ended on screen). */
function stillRunning(page: Page, threadId: string, turnId: string): boolean {
  if (page.threads.state.stoppingTurns[threadId] !== turnId) return false;
  const open = page.threads.state.activeThread;
  return open?.id !== threadId || open.turns.some((t) => t.id === turnId && t.status === "inProgress");
}

/**
 * The agent's side took the Stop of the turn `turnId`: the conversation is
 * read again, and shows the turn stopping no more once the read has it ended
 * (a prompt withdrawn before it was written ends with no word of the agent's).
 */
async function readAfterStop(page: Page, threadId: string, turnId: string): Promise<void> {
  forgetTurn(page, threadId, turnId);
  await readThread(page, threadId);
  if (!stillRunning(page, threadId, turnId)) stopEnded(page, threadId, turnId);
  void refreshThreadList(page);
}

/** Asks the agent to stop the turn `turnId`; the conversation shows it stopping until it ends or the agent refuses. */
export async function sendStop(
  page: Page,
  client: AgentClient,
  threadId: string,
  turnId: string,
  kind: AgentKind,
): Promise<void> {
  setStopping(page, threadId, turnId);
  try {
    await client.request("turn/interrupt", { threadId, turnId }, kind);
    await readAfterStop(page, threadId, turnId);
  } catch (failure) {
    // A turn that ended meanwhile needs no Stop; one the agent has not
    // started yet gets it again once it starts.
    if (!page.isCurrent(client) || !stillRunning(page, threadId, turnId)) {
      stopEnded(page, threadId, turnId);
    } else if (!page.threads.startedTurnIds.has(turnId)) {
      page.threads.stopsAwaitingStart.add(turnId);
    } else {
      stopEnded(page, threadId, turnId);
      page.showError(failure);
    }
  }
}

function kindOf(page: Page, threadId: string): AgentKind {
  const thread = heldThread(page, threadId);
  return thread && isAgentKind(thread.provider) ? thread.provider : page.settings.state.settings.provider;
}

/**
 * The held Stop of the turn the page showed as `pendingId` goes now that the
 * agent named the turn `turnId`. One that went at once already is that Stop:
 * once it is answered the conversation is read as after any Stop; only when
 * it failed does the Stop go again, naming the turn.
 */
function sendHeld(page: Page, threadId: string, pendingId: string | undefined, turnId: string): void {
  const early = pendingId === undefined ? undefined : page.threads.earlyStops.get(pendingId);
  if (pendingId !== undefined) page.threads.earlyStops.delete(pendingId);
  const client = page.connection.client;
  if (!client) setStopping(page, threadId, undefined);
  else if (early) void afterEarlyStop(page, client, threadId, turnId, early);
  else void sendStop(page, client, threadId, turnId, kindOf(page, threadId));
}

async function afterEarlyStop(
  page: Page,
  client: AgentClient,
  threadId: string,
  turnId: string,
  early: Promise<boolean>,
): Promise<void> {
  setStopping(page, threadId, turnId);
  const answered = await early;
  if (!page.isCurrent(client)) return;
  if (!answered) {
    if (stillRunning(page, threadId, turnId)) await sendStop(page, client, threadId, turnId, kindOf(page, threadId));
    else stopEnded(page, threadId, turnId);
    return;
  }
  await readAfterStop(page, threadId, turnId);
}

/**
 * The agent answered the start of the turn the page shows as `pendingId`: a
 * Stop held for it goes now with the turn's id `turnId` when the turn still
 * runs; one that has ended meanwhile needs none.
 */
export function turnNamed(page: Page, threadId: string, pendingId: string, turnId: string, running: boolean): void {
  if (page.threads.state.stoppingTurns[threadId] !== pendingId) return;
  if (running) sendHeld(page, threadId, pendingId, turnId);
  else {
    page.threads.earlyStops.delete(pendingId);
    setStopping(page, threadId, undefined);
  }
}

/**
 * The agent reports the turn `turnId` started (`isNew` when the conversation
 * did not hold it yet: it may be the one shown under a pending id). A Stop
 * held for it, or refused before it ran, goes now.
 */
export function turnStarted(page: Page, threadId: string, turnId: string, isNew: boolean): void {
  page.threads.startedTurnIds.add(turnId);
  const held = page.threads.state.stoppingTurns[threadId];
  const refused = page.threads.stopsAwaitingStart.delete(turnId);
  if (refused) sendHeld(page, threadId, undefined, turnId);
  else if (isNew && held !== undefined && isPendingTurn(held)) sendHeld(page, threadId, held, turnId);
}
