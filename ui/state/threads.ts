// Keeping the task list and the open conversation in step with the agents:
// listing, reading, folding results in, and removing a conversation locally.
// Reads of one conversation and of the list are single-flight.

import { isObject, isText, type JsonObject } from "../lib/json";
import { isAgentKind, type AgentKind } from "../lib/kinds";
import {
  lastTurn,
  listEntryOf,
  mergeFreshTail,
  mergeFreshThread,
  mergeListEntry,
  mergeThreadErrors,
  normaliseThread,
  normaliseTurn,
  openSignature,
  preferCachedTurns,
  sameList,
  sortThreads,
  hasItems,
  type ThreadState,
  type TurnState,
} from "../lib/thread-model";
import type { GitBranch } from "../native/commands";
import type { Page } from "./page";
import type { PendingCreation } from "./stores/threads";
import type { AgentClient } from "./agent-client";
import { acknowledgeThreadMessages, markThreadRead, syncQueue } from "./queue";
import { dropThreadRequests } from "./approvals";
import { dropDeltas } from "./deltas";
import { writeActiveThreadId, writeUnassociatedThreadIds } from "./settings-store";

export type { PendingCreation } from "./stores/threads";

export const CREATION_WINDOW_MS = 10_000;

const folderKey = (cwd: unknown) => (isText(cwd) ? cwd.trim().replace(/[/\\]+$/, "") : "");

export function matchesPendingCreation(creation: PendingCreation, thread: ThreadState, nowMs: number): boolean {
  if (thread.provider !== undefined && thread.provider !== creation.provider) return false;
  if (creation.sourceThreadId !== undefined && thread.id === creation.sourceThreadId) return false;
  if (thread.id === creation.canonicalId) return true;
  if (creation.mode === "start" && folderKey(thread.cwd) !== folderKey(creation.cwd)) return false;
  if (typeof thread.createdAt === "number") {
    return Math.abs(thread.createdAt * 1000 - creation.startedAtMs) <= CREATION_WINDOW_MS;
  }
  return nowMs - creation.startedAtMs <= CREATION_WINDOW_MS;
}

/** The kind of agent a conversation lives on, when the page knows it. */
export const threadKind = (thread: ThreadState | null | undefined): AgentKind | undefined =>
  thread && isAgentKind(thread.provider) ? thread.provider : undefined;

// ---------------------------------------------------------------------------
// Reading from the agents

/** The conversations the agents listed, and the kinds that could not list theirs. */
export interface ThreadList {
  threads: ThreadState[];
  unlisted: AgentKind[];
}

export async function listAllThreads(client: AgentClient): Promise<ThreadList> {
  const byId = new Map<string, ThreadState>();
  const unlisted = new Set<AgentKind>();
  const seen = new Set<string>();
  let cursor: unknown;
  for (;;) {
    const params: JsonObject = { limit: 100, modelProviders: [], sortKey: "recency_at", sortDirection: "desc" };
    if (cursor !== undefined) params.cursor = cursor;
    const answer = await client.request("thread/list", params);
    const data = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
    for (const entry of data) {
      if (!isObject(entry) || !isText(entry.id)) continue;
      // A later entry with the same id replaces the earlier one in its place.
      byId.set(entry.id, normaliseThread(entry));
    }
    if (isObject(answer) && Array.isArray(answer.unlistedKinds)) {
      for (const kind of answer.unlistedKinds) if (isAgentKind(kind)) unlisted.add(kind);
    }
    const next = isObject(answer) ? answer.nextCursor : undefined;
    if (next === undefined || next === null || seen.has(String(next))) break;
    seen.add(String(next));
    cursor = next;
  }
  return { threads: [...byId.values()], unlisted: [...unlisted] };
}

/** Every turn of a conversation, oldest first; undefined when the agent cannot list them. */
export async function listAllTurns(
  client: AgentClient,
  threadId: string,
  kind?: AgentKind,
): Promise<TurnState[] | undefined> {
  const turns: TurnState[] = [];
  const ids = new Set<string>();
  let cursor: unknown;
  for (let page = 0; page < 100; page++) {
    const params: JsonObject = { threadId, limit: 100, sortDirection: "asc", itemsView: "full" };
    if (cursor !== undefined) params.cursor = cursor;
    const answer = await client.request("thread/turns/list", params, kind);
    if (!isObject(answer) || !Array.isArray(answer.data)) return undefined;
    for (const entry of answer.data) {
      if (!isObject(entry) || !isText(entry.id) || ids.has(entry.id)) continue;
      ids.add(entry.id);
      turns.push(normaliseTurn(entry));
    }
    const next = answer.nextCursor;
    if (!isText(next) || next === cursor) break;
    cursor = next;
  }
  return turns;
}

/** Turns of a conversation newest first, as a page holds them oldest first, and the cursor of the page before (older) them. */
export interface NewestTurns {
  turns: TurnState[];
  /** Where the older turns continue; undefined when these are the oldest. */
  cursor: string | undefined;
}

/**
 * One page of a conversation's newest turns (from `cursor` on, going back),
 * for drawing it before the rest is read; undefined when the agent cannot
 * list turns.
 */
export async function listNewestTurns(
  client: AgentClient,
  threadId: string,
  kind: AgentKind | undefined,
  limit: number,
  cursor?: string,
): Promise<NewestTurns | undefined> {
  const params: JsonObject = { threadId, limit, sortDirection: "desc", itemsView: "full" };
  if (cursor !== undefined) params.cursor = cursor;
  const answer = await client.request("thread/turns/list", params, kind);
  if (!isObject(answer) || !Array.isArray(answer.data)) return undefined;
  const turns: TurnState[] = [];
  const ids = new Set<string>();
  for (let i = answer.data.length - 1; i >= 0; i--) {
    const entry = answer.data[i];
    if (!isObject(entry) || !isText(entry.id) || ids.has(entry.id)) continue;
    ids.add(entry.id);
    turns.push(normaliseTurn(entry));
  }
  const next = answer.nextCursor;
  return { turns, cursor: isText(next) && next !== cursor ? next : undefined };
}

// ---------------------------------------------------------------------------
// Folding into the state

function withAssociation(page: Page, thread: ThreadState): ThreadState {
  const unassociated = page.threads.unassociatedThreadIds.has(thread.id);
  return thread.unassociatedProject === unassociated ? thread : { ...thread, unassociatedProject: unassociated };
}

/**
 * Folds a fresh list into the page's. An entry the list lacks goes, unless
 * the page made it itself or its kind is one the list could not ask (its
 * agent is reconnecting, say): those stay until a list of theirs arrives.
 */
export function mergeThreadList(page: Page, { threads: list, unlisted }: ThreadList): void {
  const creation = page.threads.pendingCreation;
  const now = page.env.now();
  const incoming: ThreadState[] = [];
  for (const entry of list) {
    if (creation && entry.id !== creation.canonicalId && matchesPendingCreation(creation, entry, now)) {
      creation.candidateIds.add(entry.id);
      page.threads.localThreadIds.delete(entry.id);
      continue;
    }
    incoming.push(withAssociation(page, entry));
  }
  const ids = new Set(incoming.map((entry) => entry.id));
  for (const id of ids) page.threads.localThreadIds.delete(id);
  const present = new Map(page.threads.state.threads.map((thread) => [thread.id, thread]));
  const waiting = (thread: ThreadState) => {
    const kind = threadKind(thread);
    return kind !== undefined && unlisted.includes(kind);
  };
  const kept = page.threads.state.threads.filter(
    (thread) => !ids.has(thread.id) && (page.threads.localThreadIds.has(thread.id) || waiting(thread)),
  );
  const merged = incoming.map((entry) => {
    const old = present.get(entry.id);
    return old ? mergeListEntry(old, entry) : listEntryOf(entry);
  });
  const next = sortThreads([...merged, ...kept]);
  if (!sameList(next, page.threads.state.threads)) page.threads.set({ threads: next });
}

export function upsertListEntry(page: Page, thread: ThreadState, keepOrder = false): void {
  const entry = withAssociation(page, thread);
  const list = page.threads.state.threads;
  const index = list.findIndex((t) => t.id === entry.id);
  let next: ThreadState[];
  if (index < 0) {
    next = sortThreads([...list, listEntryOf(entry)]);
  } else {
    const old = list[index];
    let merged = mergeListEntry(old, entry);
    if (keepOrder) merged = { ...merged, updatedAt: old.updatedAt, recencyAt: old.recencyAt ?? merged.recencyAt };
    next = list.map((t, i) => (i === index ? merged : t));
    if (!keepOrder) next = sortThreads(next);
  }
  const unchanged =
    next.length === list.length &&
    next.every((t, i) => t.id === list[i].id && openSignature(t) === openSignature(list[i]));
  if (!unchanged) page.threads.set({ threads: next });
}

/** The conversation `threadId` as the page holds it: the open one, else its entry in the list. */
export function heldThread(page: Page, threadId: string): ThreadState | undefined {
  const open = page.threads.state.activeThread;
  if (open?.id === threadId) return open;
  return page.threads.state.threads.find((t) => t.id === threadId);
}

export function updateActiveThread(page: Page, change: (thread: ThreadState) => ThreadState): void {
  page.threads.updateActive(change);
}

export function updateThread(page: Page, threadId: string, change: (thread: ThreadState) => ThreadState): void {
  if (page.threads.state.activeThread?.id === threadId) updateActiveThread(page, change);
  const list = page.threads.state.threads;
  const index = list.findIndex((t) => t.id === threadId);
  if (index < 0) return;
  const next = sortThreads(list.map((t, i) => (i === index ? change(t) : t)));
  if (!sameList(next, list)) page.threads.set({ threads: next });
}

export function showThread(page: Page, thread: ThreadState): void {
  const shown = withAssociation(page, thread);
  if (hasItems(shown.turns)) page.threads.turnCache.set(shown.id, shown.turns);
  page.threads.activeVersion += 1;
  page.threads.set({ activeThread: shown, newThreadDraft: null });
  writeActiveThreadId(shown.id);
  void acknowledgeThreadMessages(page, shown);
  void markThreadRead(page, shown.id);
  upsertListEntry(page, shown, true);
}

export function clearActiveThread(page: Page): void {
  page.threads.activeVersion += 1;
  page.threads.set({ activeThread: null, newThreadDraft: null, selectingThreadId: null });
  writeActiveThreadId("");
}

// ---------------------------------------------------------------------------
// Single-flight reads

export function readThread(page: Page, threadId: string, report = false): Promise<ThreadState | null> {
  const inFlight = page.threads.threadReads.get(threadId);
  if (inFlight) return inFlight;
  const run = readThreadOnce(page, threadId, report).finally(() => {
    if (page.threads.threadReads.get(threadId) === run) page.threads.threadReads.delete(threadId);
  });
  page.threads.threadReads.set(threadId, run);
  return run;
}

async function readThreadOnce(page: Page, threadId: string, report: boolean): Promise<ThreadState | null> {
  // A conversation still being read whole after its opening is read again once it is.
  const wholeRead = page.threads.olderTurnReads.get(threadId);
  if (wholeRead) await wholeRead;
  const client = page.connection.client;
  if (!client) return null;
  const wasOpen = page.threads.state.activeThread?.id === threadId;
  const version = wasOpen ? page.threads.activeVersion : undefined;
  const entry =
    page.threads.state.threads.find((t) => t.id === threadId) ??
    (wasOpen ? page.threads.state.activeThread! : undefined);
  const kind = threadKind(entry);
  try {
    const params: JsonObject = { threadId, includeTurns: true };
    if (entry?.cwd) params.cwd = entry.cwd;
    // The open conversation is read on its newest turns (those an ended turn
    // changes) and keeps the turns before them as shown.
    const newest = wasOpen ? await readNewest(client, threadId, kind, params) : undefined;
    if (!page.isCurrent(client)) return null;
    const shown = page.threads.state.activeThread;
    let read = newest?.thread;
    let merged: ThreadState | undefined;
    if (read && newest?.tail && shown?.id === threadId) {
      if (kind && !read.provider) read = { ...read, provider: kind };
      if (shown.runtimeSettings) read = { ...read, runtimeSettings: shown.runtimeSettings };
      read = withAssociation(page, keepKnownGit(shown, read));
      const folded = mergeFreshTail(shown, read);
      if (folded) merged = mergeThreadErrors(shown, folded);
    }
    if (!merged) {
      const listing = !newest || newest.tail || !newest.listed;
      // Every turn is listed next, so the read need not carry them as well;
      // only an agent that cannot list them is asked for them in the read.
      let withoutTurns = false;
      if (!read || newest?.tail) {
        withoutTurns = listing;
        const answer = await client.request("thread/read", { ...params, includeTurns: !withoutTurns }, kind);
        if (!page.isCurrent(client)) return null;
        read = normaliseThread(isObject(answer) ? answer.thread : undefined);
      }
      if (listing) {
        const turns = await listAllTurns(client, threadId, kind).catch(() => undefined);
        if (!page.isCurrent(client)) return null;
        if (turns && turns.length > 0) {
          read = { ...read, turns };
        } else if (turns === undefined && withoutTurns && read.turns.length === 0) {
          const answer = await client.request("thread/read", params, kind);
          if (!page.isCurrent(client)) return null;
          read = normaliseThread(isObject(answer) ? answer.thread : undefined);
        }
      }
      if (kind && !read.provider) read = { ...read, provider: kind };
      const open = page.threads.state.activeThread?.id === threadId ? page.threads.state.activeThread : null;
      if (open?.runtimeSettings) read = { ...read, runtimeSettings: open.runtimeSettings };
      read = keepKnownGit(open, read);
      merged = preferCachedTurns(open, mergeThreadErrors(open, mergeFreshThread(open, withAssociation(page, read))));
    }
    const stillOpen = page.threads.state.activeThread?.id === threadId;
    if (hasItems(merged.turns) && (!stillOpen || version === undefined || page.threads.activeVersion === version)) {
      page.threads.turnCache.set(threadId, merged.turns);
    }
    upsertListEntry(page, merged);
    void acknowledgeThreadMessages(page, merged);

    const current = page.threads.state.activeThread;
    if (!current || current.id !== threadId) return merged;
    const before = lastTurn(current);
    const after = lastTurn(merged);
    let finished = false;
    if (before?.status === "inProgress" && after?.id === before.id && after.status !== "inProgress") {
      page.threads.liveTurnIds.delete(before.id);
      dropDeltas(page, threadId, before.id);
      finished = true;
    }
    const streaming = before !== undefined && page.threads.liveTurnIds.has(before.id);
    const unchangedSinceStart = version !== undefined && page.threads.activeVersion === version;
    if (!streaming && (finished || unchangedSinceStart) && openSignature(current) !== openSignature(merged)) {
      page.threads.activeVersion += 1;
      page.threads.set({ activeThread: merged });
    }
    return merged;
  } catch (failure) {
    if (report && page.isCurrent(client)) page.showError(failure);
    return null;
  }
}

/**
 * A read that holds no Git information (Codex has none for a conversation
 * until its first turn is recorded) keeps the branch the page already shows.
 */
function keepKnownGit(open: ThreadState | null, read: ThreadState): ThreadState {
  return open?.id === read.id && !isObject(read.gitInfo) && isObject(open.gitInfo)
    ? { ...read, gitInfo: open.gitInfo }
    : read;
}

/** The turns a read of the open conversation asks for: those an ended turn changes, and more. */
const NEWEST_TURNS_READ = 10;

/**
 * The open conversation read without its turns, and its newest turns:
 * `tail` when they are only the newest, `listed` when the agent listed them.
 * An agent that answers the whole conversation to any read has it read so.
 */
async function readNewest(
  client: AgentClient,
  threadId: string,
  kind: AgentKind | undefined,
  params: JsonObject,
): Promise<{ thread: ThreadState; tail: boolean; listed: boolean } | undefined> {
  const answer = await client.request("thread/read", { ...params, includeTurns: false }, kind);
  const thread = normaliseThread(isObject(answer) ? answer.thread : undefined);
  if (thread.turns.length > 0) return { thread, tail: false, listed: false };
  const newest = await listNewestTurns(client, threadId, kind, NEWEST_TURNS_READ).catch(() => undefined);
  if (!newest || newest.turns.length === 0) return undefined;
  return { thread: { ...thread, turns: newest.turns }, tail: newest.cursor !== undefined, listed: true };
}

export function refreshThreadList(page: Page, report = false): Promise<void> {
  if (page.threads.listRefresh) return page.threads.listRefresh;
  const run = refreshThreadListOnce(page, report).finally(() => {
    if (page.threads.listRefresh === run) page.threads.listRefresh = undefined;
  });
  page.threads.listRefresh = run;
  return run;
}

async function refreshThreadListOnce(page: Page, report: boolean): Promise<void> {
  const client = page.connection.client;
  if (!client) return;
  try {
    const list = await listAllThreads(client);
    if (!page.isCurrent(client)) return;
    const fresh = new Map(list.threads.map((thread) => [thread.id, thread]));
    const finished = page.threads.state.threads.filter(
      (thread) =>
        lastTurn(thread)?.status === "inProgress" &&
        fresh.has(thread.id) &&
        fresh.get(thread.id)!.status?.type !== "active",
    );
    mergeThreadList(page, list);
    await Promise.all(finished.map((thread) => readThread(page, thread.id)));
  } catch (failure) {
    if (report && page.isCurrent(client)) page.showError(failure);
  }
}

// ---------------------------------------------------------------------------
// Removal and branches

export function removeThreadLocally(page: Page, threadId: string, archived = false): void {
  page.threads.localThreadIds.delete(threadId);
  if (!archived && page.threads.unassociatedThreadIds.delete(threadId))
    writeUnassociatedThreadIds(page.threads.unassociatedThreadIds);
  const threads = page.threads.state.threads.filter((t) => t.id !== threadId);
  if (threads.length !== page.threads.state.threads.length) page.threads.set({ threads });
  if (page.threads.state.activeThread?.id === threadId) {
    page.threads.activeVersion += 1;
    page.threads.set({ activeThread: null });
    writeActiveThreadId("");
  }
  dropThreadRequests(page, threadId);
  if (page.threads.state.selectingThreadId === threadId) page.threads.set({ selectingThreadId: null });
  void syncQueue(page, { type: "removeThread", threadId }).catch(() => undefined);
  // The shares of a deleted conversation are removed by those who know it was
  // deleted: the page's own delete and the agent's announcement of a delete.
}

function applyBranches(page: Page, cwd: string, branches: readonly GitBranch[]): void {
  const current = branches.find((branch) => branch.current);
  if (!current) return;
  const withBranch = (thread: ThreadState): ThreadState =>
    thread.cwd === cwd && isObject(thread.gitInfo) && thread.gitInfo.branch !== current.name
      ? { ...thread, gitInfo: { ...thread.gitInfo, branch: current.name } }
      : thread;
  const open = page.threads.state.activeThread;
  if (open && withBranch(open) !== open) updateActiveThread(page, withBranch);
  const draft = page.threads.state.newThreadDraft;
  if (draft && withBranch(draft) !== draft) page.threads.set({ newThreadDraft: withBranch(draft) });
}

/** Reads the current branch of the open conversation's (else the draft's) folder; failures are ignored. */
export async function refreshGitBranch(page: Page): Promise<void> {
  const client = page.connection.client;
  const target = page.threads.state.activeThread ?? page.threads.state.newThreadDraft;
  if (!client || !target?.cwd) return;
  try {
    const branches = await client.transport.listGitBranches(target.cwd);
    if (page.isCurrent(client)) applyBranches(page, target.cwd, branches);
  } catch {
    // A folder that is not a repository simply has no branch.
  }
}
