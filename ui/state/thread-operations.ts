// What the user does to conversations: open one, start a draft, start or
// fork on the agent, roll back, run the compact and review shortcuts,
// interrupt, delete, and the Git branch of the working folder. Every answer
// is checked against the client (and, for opening, the selection) that asked
// before it is folded in.

import { errorText, isNonBlank, isObject, isText, type JsonObject } from "../lib/json";
import { displayName, isAgentKind, type AgentKind } from "../lib/kinds";
import { supplierDefaultModel, type ModelEntry } from "../lib/provider-rules";
import type { AppSettings } from "../lib/settings";
import {
  lastTurn,
  mergeFreshTail,
  mergeFreshThread,
  mergeThreadErrors,
  normaliseThread,
  preferCachedTurns,
  settleEndedTurn,
  threadFromAnswer,
  turnsUpTo,
  upsertTurn,
  type RuntimeSettings,
  type ThreadState,
  type TurnState,
} from "../lib/thread-model";
import type { GitBranch } from "../native/commands";
import type { AgentClient } from "./agent-client";
import type { Page } from "./page";
import { NOT_CONNECTED_TEXT } from "./queue";
import { forgetTurn, holdStop, sendStop } from "./stopping";
import { writeUnassociatedThreadIds } from "./settings-store";
import { setSettings } from "./settings";
import { deleteThreadShares, SHARE_CLEANUP_TEXT } from "./shares";
import {
  clearActiveThread,
  CREATION_WINDOW_MS,
  listAllTurns,
  listNewestTurns,
  readThread,
  refreshThreadList,
  removeThreadLocally,
  showThread,
  threadKind,
  updateThread,
  type NewestTurns,
  type PendingCreation,
} from "./threads";

/** The turns a conversation is first drawn with: more than a screenful. */
const NEWEST_TURNS = 20;
/** Older turns read and folded in per frame, and how long a frame is waited for. */
const OLDER_TURNS_PER_FRAME = 100;
const FRAME_WAIT_MS = 100;
/** Pages in a row that bring no turn not yet shown, after which the agent is taken to be going round in circles. */
const STALE_PAGES = 3;
/**
 * The older turns of a page folded in while an answer streams in or the
 * reader scrolls: the frame that folds them in draws the answer's text or the
 * rows scrolled into view as well, and a page costs about its turns.
 */
const OLDER_TURNS_WHILE_BUSY = 25;
/** How long after a scroll the reader counts as scrolling. */
const SCROLL_PAUSE_MS = 300;
/** How long the keys must have been still before a page of older turns is read or folded in. */
const TYPING_PAUSE_MS = 300;
/** How long no streamed text must have come in before a page of older turns is read or folded in. */
const STREAM_PAUSE_MS = 300;
/**
 * The longest a streaming answer holds a page of older turns back from a
 * reader who has scrolled up, for each 100 turns of the page: an agent may
 * write for minutes without a pause, and that reader still gets the older
 * turns, a page at a time.
 */
const STREAM_HOLD_MAX_MS = 1500;

export const RUNNING_SHORTCUT_TEXT = "当前任务执行中，请先停止或等待完成后再运行快捷指令";
export const ROLLBACK_RANGE_TEXT = "无法确定要回退的会话内容";

export const forkRefusal = (kind: AgentKind) => `当前 ${displayName(kind)} ACP 不支持会话分叉`;
export const deleteRefusal = (kind: AgentKind) => `当前 ${displayName(kind)} ACP 不提供会话删除接口`;
export const rollbackRefusal = (kind: AgentKind) => `当前 ${displayName(kind)} 不支持在原会话中编辑消息`;

const isAcp = (kind: AgentKind) => kind === "cursor" || kind === "grok";
const kindOf = (page: Page, thread: ThreadState | null | undefined): AgentKind =>
  thread && isAgentKind(thread.provider) ? thread.provider : page.settings.state.settings.provider;
const randomId = () =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
const nowSeconds = (page: Page) => Math.floor(page.env.now() / 1000);
const nonEmpty = (value: string | null | undefined) => (value ?? "").trim();
const isTemporary = (thread: ThreadState) =>
  thread.unassociatedProject === true || thread.ephemeral === true || nonEmpty(thread.cwd) === "";

// ---------------------------------------------------------------------------
// Model choice

/** The model a new conversation of `kind` on supplier `supplierId` starts with. */
export function chooseModel(
  settings: AppSettings,
  models: readonly ModelEntry[],
  supplierId: string,
  explicit = "",
  kind: AgentKind = settings.provider,
): string {
  const id = supplierId.trim();
  const given = explicit.trim();
  if (given) return given;
  if ((id === "" || id === settings.modelProvider) && settings.model.trim()) return settings.model.trim();
  const config = (settings.providerConfigs[kind] ?? []).find((c) => c.id === id);
  const fromSupplier = config ? supplierDefaultModel(config) : "";
  if (fromSupplier) return fromSupplier;
  const ofSupplier = models.filter((m) => id === "" || (nonEmpty(m.modelProvider) || "openai") === id);
  const chosen = ofSupplier.find((m) => m.isDefault) ?? ofSupplier[0];
  return chosen?.model ?? chosen?.id ?? "";
}

// ---------------------------------------------------------------------------
// Opening

export async function selectThread(page: Page, threadId: string, kind?: string): Promise<void> {
  const client = page.connection.client;
  if (!client) return;
  const entry =
    page.threads.state.threads.find((t) => t.id === threadId) ??
    (page.threads.state.activeThread?.id === threadId ? page.threads.state.activeThread : undefined);
  const known = isAgentKind(kind) ? kind : threadKind(entry);
  page.threads.personChoices += 1;
  page.threads.selectionGeneration += 1;
  const generation = page.threads.selectionGeneration;
  const current = () => page.isCurrent(client) && page.threads.selectionGeneration === generation;
  page.threads.set({ selectingThreadId: threadId });
  page.banner.set({ error: "" });
  try {
    await openThread(page, client, threadId, known, current);
  } catch (failure) {
    if (current()) page.showError(failure);
  } finally {
    if (page.threads.selectionGeneration === generation && page.threads.state.selectingThreadId === threadId) {
      page.threads.set({ selectingThreadId: null });
    }
  }
}

/**
 * Opens the conversation that was open before the page (re)connected: drawn
 * the way a click draws it, and given up when the person opens another one
 * meanwhile. A failed resume is thrown to the caller, which opens another.
 */
export async function restoreThread(page: Page, client: AgentClient, threadId: string): Promise<void> {
  page.threads.selectionGeneration += 1;
  const generation = page.threads.selectionGeneration;
  const current = () => page.isCurrent(client) && page.threads.selectionGeneration === generation;
  const entry =
    page.threads.state.threads.find((t) => t.id === threadId) ??
    (page.threads.state.activeThread?.id === threadId ? page.threads.state.activeThread : undefined);
  await openThread(page, client, threadId, threadKind(entry), current, () => {
    // A conversation the list does not hold yet (a new one) stays in it.
    if (!page.threads.state.threads.some((thread) => thread.id === threadId)) page.threads.localThreadIds.add(threadId);
  });
}

/**
 * Resumes a conversation and shows it from its newest turns; the older ones
 * are read after that, so opening costs the same however long it is. An
 * agent that cannot list turns answers them with the resume, or is asked for
 * the whole conversation. `current` says whether the answers are still
 * wanted; `resumed` runs once the agent has resumed it.
 */
async function openThread(
  page: Page,
  client: AgentClient,
  threadId: string,
  known: AgentKind | undefined,
  current: () => boolean,
  resumed?: () => void,
): Promise<void> {
  const entry =
    page.threads.state.threads.find((t) => t.id === threadId) ??
    (page.threads.state.activeThread?.id === threadId ? page.threads.state.activeThread : undefined);
  const params: JsonObject = { threadId, excludeTurns: true };
  if (entry?.cwd) params.cwd = entry.cwd;
  // As a new conversation is started with them: an agent resuming without
  // them falls back to its own defaults (Codex: read-only).
  const settings = page.settings.state.settings;
  params.approvalPolicy = entry?.runtimeSettings?.approvalPolicy ?? settings.approvalPolicy;
  params.sandbox = entry?.runtimeSettings?.sandbox ?? settings.sandbox;
  const answer = await client.request("thread/resume", params, known);
  if (!current()) return;
  resumed?.();
  const newest = await listNewestTurns(client, threadId, known, NEWEST_TURNS).catch(() => undefined);
  if (!current()) return;
  let record = isObject(answer) ? answer : {};
  if (newest && newest.turns.length > 0 && isObject(record.thread))
    record = { ...record, thread: { ...record.thread, turns: newest.turns } };
  let thread = threadFromAnswer(record);
  if (!newest && thread.turns.length === 0) {
    const read = await client.request("thread/read", { threadId, includeTurns: true }, known).catch(() => undefined);
    if (!current()) return;
    const turns = normaliseThread(isObject(read) ? read.thread : undefined).turns;
    if (turns.length > 0) thread = { ...thread, turns };
  }
  const partial = newest !== undefined && newest.turns.length > 0 && newest.cursor !== undefined;
  const cached = page.threads.turnCache.get(threadId);
  if (cached && !partial) thread = preferCachedTurns({ ...thread, turns: cached }, thread);
  if (known) thread = { ...thread, provider: known };
  // The conversation open already (taken up again after the agents
  // reconnected) keeps what the person saw of it: the agent's copy may lack
  // the text of a turn still streaming, or cut off by the restart.
  const shown = page.threads.state.activeThread;
  if (shown?.id === threadId)
    thread = partial ? (mergeFreshTail(shown, thread) ?? thread) : mergeFreshThread(shown, thread);
  showThread(page, mergeThreadErrors(entry ?? null, thread));
  if (partial) readOlderTurns(page, client, threadId, known, newest.cursor!);
}

/** The next frame, or a short while when frames do not come (a hidden window). */
const nextFrame = (page: Page) =>
  new Promise<void>((next) => {
    const timer = setTimeout(next, FRAME_WAIT_MS);
    page.env.requestFrame(() => {
      clearTimeout(timer);
      next();
    });
  });

/**
 * The person's typing, heard while older turns are read: a keystroke waits
 * for nothing of that reading, which goes on once the keys have been still
 * for a moment (a conversation opened to write in fills in its history in the
 * pauses). Their scrolling is heard too: it makes the pages smaller.
 */
function watchTyping(page: Page) {
  const target = page.env.windowTarget;
  let typedAt = -Infinity;
  let scrolledAt = -Infinity;
  const typed = () => {
    typedAt = page.env.now();
  };
  const scrolled = () => {
    scrolledAt = page.env.now();
  };
  // Keys, the text an input method or a paste puts in without them, and a
  // press, which may put the caret in a field to type in next.
  const events = ["keydown", "input", "pointerdown"];
  for (const event of events) target?.addEventListener(event, typed, true);
  // The reader's own scrolling, with a wheel or a finger (keys that scroll hold the pages as typing
  // does); not the scrolls the list makes itself, to keep its place as rows come in above.
  const scrolls = ["wheel", "touchmove"];
  for (const event of scrolls) target?.addEventListener(event, scrolled, { capture: true, passive: true });
  return {
    /** How long until the keys will have been still long enough; 0 when they have. */
    pause: () => Math.max(0, typedAt + TYPING_PAUSE_MS - page.env.now()),
    /** Whether something was scrolled a moment ago. */
    scrolling: () => page.env.now() - scrolledAt < SCROLL_PAUSE_MS,
    stop: () => {
      for (const event of events) target?.removeEventListener(event, typed, true);
      for (const event of scrolls) target?.removeEventListener(event, scrolled, true);
    },
  };
}

/**
 * How long until the open conversation will have had no streamed text for a
 * moment, or, for a reader who has scrolled up, the page waiting since
 * `waitFrom` has waited for it long enough; 0 when either holds. A page of
 * older turns folded in costs about a frame of its own (the rows below move
 * down in the list, which is drawn again whole), and in a frame that draws an
 * answer's text as well it would make that frame late. A reader at the newest
 * rows sees none of the older turns and waits for the pause.
 */
const streamPause = (page: Page, waitFrom: number, turns: number) => {
  const now = page.env.now();
  const quiet = page.threads.liveEventAt + STREAM_PAUSE_MS;
  const most = (STREAM_HOLD_MAX_MS * turns) / OLDER_TURNS_PER_FRAME;
  return Math.max(0, (page.threads.readerAway ? Math.min(quiet, waitFrom + most) : quiet) - now);
};

/** Whether an answer is streaming in now. */
const streaming = (page: Page) => page.env.now() - page.threads.liveEventAt < STREAM_PAUSE_MS;

/** How long until neither the person's keys nor a streaming answer hold a page of `turns` older turns back. */
const holdBack = (page: Page, typing: ReturnType<typeof watchTyping>, waitFrom: number, turns: number) =>
  Math.max(typing.pause(), streamPause(page, waitFrom, turns));

/** The next frame at which the person has not been typing and no answer is streaming in. */
async function quietFrame(page: Page, typing: ReturnType<typeof watchTyping>, waitFrom: number, turns: number) {
  await nextFrame(page);
  for (
    let pause = holdBack(page, typing, waitFrom, turns);
    pause > 0;
    pause = holdBack(page, typing, waitFrom, turns)
  ) {
    await new Promise((resume) => setTimeout(resume, pause));
    await nextFrame(page);
  }
}

/**
 * Reads the turns before those a conversation was opened on, newest first
 * from `cursor`, a page per frame, and folds each page in above what is shown
 * as it comes: a frame costs one page however long the conversation is, and
 * the turns nearest to what the reader sees come first. While the person
 * types the pages wait; while an answer streams in, each waits for a pause in
 * it, and for a reader who has scrolled up not for long.
 */
function readOlderTurns(
  page: Page,
  client: AgentClient,
  threadId: string,
  kind: AgentKind | undefined,
  cursor: string,
): void {
  // Reading stops when a conversation (this one again included) is opened meanwhile.
  const selection = page.threads.selectionGeneration;
  const elsewhere = () =>
    !page.isCurrent(client) ||
    page.threads.selectionGeneration !== selection ||
    page.threads.state.activeThread?.id !== threadId;
  const typing = watchTyping(page);
  const run = (async () => {
    const known = new Set(page.threads.state.activeThread?.turns.map((turn) => turn.id));
    let next: string | undefined = cursor;
    // While an answer streams in or the reader scrolls, smaller pages, each held back for less time.
    const pageSize = () => (streaming(page) || typing.scrolling() ? OLDER_TURNS_WHILE_BUSY : OLDER_TURNS_PER_FRAME);
    // Every older turn is read, however long the conversation and small the
    // agent's pages, as long as its pages bring turns not yet shown.
    for (let stale = 0; next !== undefined && stale < STALE_PAGES;) {
      const waitFrom = page.env.now();
      await quietFrame(page, typing, waitFrom, pageSize());
      if (elsewhere()) return;
      const turns = pageSize();
      const older: NewestTurns | undefined = await listNewestTurns(client, threadId, kind, turns, next).catch(
        () => undefined,
      );
      if (elsewhere()) return;
      // An agent that stops listing turns midway is asked for the whole conversation.
      if (!older) return readWhole(page, client, threadId, kind);
      const fresh = older.turns.filter((turn) => !known.has(turn.id));
      for (const turn of fresh) known.add(turn.id);
      stale = fresh.length > 0 ? 0 : stale + 1;
      if (fresh.length > 0) {
        // Typing or text that began while the page was asked for holds it back too.
        if (holdBack(page, typing, waitFrom, turns) > 0) {
          await quietFrame(page, typing, waitFrom, turns);
          if (elsewhere()) return;
        }
        page.threads.updateActive((open) => ({ ...open, turns: [...fresh, ...open.turns] }));
        page.threads.turnCache.set(threadId, page.threads.state.activeThread!.turns);
      }
      next = older.cursor;
    }
  })()
    .catch(() => undefined)
    .finally(() => {
      typing.stop();
      if (page.threads.olderTurnReads.get(threadId) === run) page.threads.olderTurnReads.delete(threadId);
    });
  page.threads.olderTurnReads.set(threadId, run);
}

/** Reads the whole of the open conversation and folds it in under what is shown. */
async function readWhole(page: Page, client: AgentClient, threadId: string, kind: AgentKind | undefined) {
  const answer = await client.request("thread/read", { threadId, includeTurns: true }, kind);
  const turns = normaliseThread(isObject(answer) ? answer.thread : undefined).turns;
  const open = page.threads.state.activeThread;
  if (!page.isCurrent(client) || open?.id !== threadId || turns.length === 0) return;
  const whole = mergeThreadErrors(open, mergeFreshThread(open, { ...open, turns }));
  page.threads.turnCache.set(threadId, whole.turns);
  page.threads.updateActive(() => whole);
}

// ---------------------------------------------------------------------------
// Drafts and starts

export function createThread(
  page: Page,
  cwd?: string,
  modelProvider?: string,
  kind: AgentKind = page.settings.state.settings.provider,
  model?: string,
): ThreadState | null {
  if (!page.connection.client) return null;
  page.threads.personChoices += 1;
  const settings = page.settings.state.settings;
  const folder = nonEmpty(cwd);
  const supplierId = nonEmpty(modelProvider) || settings.modelProvider;
  const chosen = chooseModel(settings, page.modelsFor(kind), supplierId, model ?? "", kind);
  clearActiveThread(page);
  const now = nowSeconds(page);
  const runtimeSettings: RuntimeSettings = {
    approvalPolicy: settings.approvalPolicy,
    sandbox: settings.sandbox,
    reasoningEffort: settings.effort || null,
  };
  if (chosen) runtimeSettings.model = chosen;
  const draft: ThreadState = {
    id: `quellmar-draft-${randomId()}`,
    provider: kind,
    preview: "",
    name: null,
    cwd: folder,
    unassociatedProject: folder === "",
    createdAt: now,
    updatedAt: now,
    recencyAt: now,
    status: { type: "idle" },
    turns: [],
    modelProvider: supplierId,
    runtimeSettings,
  };
  page.threads.set({ newThreadDraft: draft });
  page.banner.set({ error: "" });
  if (folder) void listGitBranches(page, folder).catch(() => undefined);
  return draft;
}

function forgetCreationLater(page: Page, creation: PendingCreation): void {
  setTimeout(() => {
    if (page.threads.pendingCreation === creation) page.threads.pendingCreation = undefined;
  }, CREATION_WINDOW_MS);
}

/** The answer names the new conversation: hidden look-alikes leave the list, the new one is ours. */
function adoptCreated(page: Page, creation: PendingCreation, threadId: string, unassociated: boolean): void {
  creation.canonicalId = threadId;
  creation.candidateIds.delete(threadId);
  const hidden = [...creation.candidateIds];
  for (const id of hidden) {
    page.threads.localThreadIds.delete(id);
    page.threads.unassociatedThreadIds.delete(id);
  }
  if (hidden.length > 0)
    page.threads.set({ threads: page.threads.state.threads.filter((t) => !creation.candidateIds.has(t.id)) });
  page.threads.selectionGeneration += 1;
  page.threads.localThreadIds.add(threadId);
  if (unassociated) page.threads.unassociatedThreadIds.add(threadId);
  else page.threads.unassociatedThreadIds.delete(threadId);
  writeUnassociatedThreadIds(page.threads.unassociatedThreadIds);
}

function creationFailed(page: Page, creation: PendingCreation, failure: unknown, report: boolean): null {
  if (page.threads.pendingCreation === creation) page.threads.pendingCreation = undefined;
  if (creation.candidateIds.size > 0) void refreshThreadList(page);
  if (report) page.showError(failure);
  return null;
}

export async function startThread(
  page: Page,
  cwd?: string,
  modelProvider?: string,
  kind: AgentKind = page.settings.state.settings.provider,
  model?: string,
): Promise<ThreadState | null> {
  const client = page.connection.client;
  if (!client) return null;
  page.threads.personChoices += 1;
  page.clearError();
  const settings = page.settings.state.settings;
  const folder = nonEmpty(cwd);
  const workingFolder = folder || nonEmpty(settings.workspace);
  const supplierId = nonEmpty(modelProvider) || nonEmpty(settings.modelProvider);
  const chosen = chooseModel(settings, page.modelsFor(kind), supplierId, nonEmpty(model), kind);
  const params: JsonObject = { approvalPolicy: settings.approvalPolicy, sandbox: settings.sandbox };
  if (workingFolder) params.cwd = workingFolder;
  if (supplierId) params.modelProvider = supplierId;
  if (chosen) params.model = chosen;
  const unassociated = folder === "";
  const creation: PendingCreation = {
    provider: kind,
    cwd: workingFolder,
    startedAtMs: page.env.now(),
    candidateIds: new Set(),
    canonicalId: null,
    mode: "start",
  };
  page.threads.pendingCreation = creation;
  try {
    const answer = await client.request("thread/start", params, kind);
    if (!page.isCurrent(client)) return creationFailed(page, creation, undefined, false);
    const started = threadFromAnswer(answer, {
      ...(chosen ? { model: chosen } : {}),
      approvalPolicy: settings.approvalPolicy,
      sandbox: settings.sandbox,
      reasoningEffort: settings.effort || null,
    });
    adoptCreated(page, creation, started.id, unassociated);
    // An agent answers a new conversation before it looked at the folder's
    // repository (Codex: no Git information yet); the draft it comes from
    // already read the folder's branch.
    const draft = page.threads.state.newThreadDraft;
    const knownGit =
      !isObject(started.gitInfo) && folder !== "" && nonEmpty(draft?.cwd) === folder && isObject(draft?.gitInfo)
        ? { gitInfo: draft.gitInfo }
        : {};
    const thread: ThreadState = {
      ...started,
      ...knownGit,
      provider: kind,
      unassociatedProject: unassociated,
      ...(supplierId ? { modelProvider: supplierId } : {}),
    };
    showThread(page, thread);
    void refreshThreadList(page);
    forgetCreationLater(page, creation);
    return thread;
  } catch (failure) {
    return creationFailed(page, creation, failure, page.isCurrent(client));
  }
}

// ---------------------------------------------------------------------------
// Forks

/** The user and assistant messages of a history, as "thread/inject_items" takes them. */
export function historyItems(turns: readonly TurnState[]): JsonObject[] {
  const items: JsonObject[] = [];
  for (const turn of turns) {
    for (const item of turn.items) {
      if (item.type === "userMessage" && Array.isArray(item.content)) {
        const content: JsonObject[] = [];
        for (const part of item.content) {
          if (!isObject(part)) continue;
          if (part.type === "text" && isNonBlank(part.text)) content.push({ type: "input_text", text: part.text });
          if (part.type === "image" && isNonBlank(part.url)) content.push({ type: "input_image", image_url: part.url });
        }
        if (content.length > 0) items.push({ type: "message", role: "user", content });
      } else if (item.type === "agentMessage" && isNonBlank(item.text)) {
        items.push({ type: "message", role: "assistant", content: [{ type: "output_text", text: item.text }] });
      }
    }
  }
  return items;
}

export interface ForkOptions {
  provider?: AgentKind;
  modelProvider?: string;
  model?: string;
}

export async function forkThread(
  page: Page,
  lastTurnId: string | null,
  options: ForkOptions = {},
): Promise<ThreadState | null> {
  const client = page.connection.client;
  const source = page.threads.state.activeThread;
  if (!client || !source) return null;
  const settings = page.settings.state.settings;
  const sourceKind = kindOf(page, source);
  const sourceProvider = nonEmpty(source.modelProvider) || nonEmpty(settings.modelProvider);
  const targetKind = options.provider ?? sourceKind;
  const targetProvider = nonEmpty(options.modelProvider) || sourceProvider;
  if (isAcp(sourceKind) || isAcp(targetKind)) {
    page.showError(forkRefusal(isAcp(sourceKind) ? sourceKind : targetKind));
    return null;
  }
  const sameTarget = targetKind === sourceKind && targetProvider === sourceProvider;
  const mode = sameTarget ? "fork" : "start";
  page.threads.personChoices += 1;
  page.clearError();
  const workingFolder = nonEmpty(source.cwd) || nonEmpty(settings.workspace);
  const creation: PendingCreation = {
    provider: targetKind,
    cwd: workingFolder,
    startedAtMs: page.env.now(),
    candidateIds: new Set(),
    canonicalId: null,
    mode,
    sourceThreadId: source.id,
  };
  page.threads.pendingCreation = creation;
  const explicit = nonEmpty(options.model) || (sameTarget ? nonEmpty(source.runtimeSettings?.model) : "");
  const chosen = chooseModel(settings, page.modelsFor(targetKind), targetProvider, explicit, targetKind);
  const approvalPolicy = source.runtimeSettings?.approvalPolicy ?? settings.approvalPolicy;
  const sandbox = source.runtimeSettings?.sandbox ?? settings.sandbox;
  try {
    let history: TurnState[] = page.threads.turnCache.get(source.id) ?? source.turns;
    const fresh = await listAllTurns(client, source.id, sourceKind).catch(() => undefined);
    if (fresh && fresh.length > 0) {
      history = fresh;
      page.threads.turnCache.set(source.id, fresh);
    }
    const copied = lastTurnId ? (turnsUpTo(history, lastTurnId) ?? []) : [];

    let answer: JsonObject;
    if (mode === "fork") {
      const forked = await client.request("thread/fork", { threadId: source.id, lastTurnId }, targetKind);
      answer = isObject(forked) ? { ...forked } : {};
      const newThread = isObject(answer.thread) ? answer.thread : {};
      const newId = isText(newThread.id) ? newThread.id : "";
      try {
        const readParams: JsonObject = { threadId: newId, includeTurns: true };
        const cwd = isNonBlank(newThread.cwd) ? newThread.cwd : source.cwd;
        if (cwd) readParams.cwd = cwd;
        const read = await client.request("thread/read", readParams, targetKind);
        if (isObject(read) && isObject(read.thread) && read.thread.id === newId) {
          const forkedFromId = newThread.forkedFromId ?? read.thread.forkedFromId ?? null;
          answer.thread = { ...newThread, ...read.thread, forkedFromId };
        }
      } catch {
        // The fork's own answer is enough to show it.
      }
      const turns = await listAllTurns(client, newId, targetKind).catch(() => undefined);
      if (turns && turns.length > 0 && isObject(answer.thread)) answer.thread = { ...answer.thread, turns };
    } else {
      const params: JsonObject = { approvalPolicy, sandbox };
      if (workingFolder) params.cwd = workingFolder;
      if (targetProvider) params.modelProvider = targetProvider;
      if (chosen) params.model = chosen;
      const started = await client.request("thread/start", params, targetKind);
      answer = isObject(started) ? { ...started } : {};
      const newId = isObject(answer.thread) && isText(answer.thread.id) ? answer.thread.id : "";
      const items = historyItems(copied);
      if (items.length > 0) {
        await client.request("thread/inject_items", { threadId: newId, items }, targetKind);
      }
    }
    if (!page.isCurrent(client)) return creationFailed(page, creation, undefined, false);

    const own = normaliseThread(answer.thread).turns;
    const keepOwn =
      lastTurnId !== null &&
      own.some((t) => t.id === lastTurnId) &&
      own.some((t) => t.items.length > 0) &&
      own.length >= copied.length;
    const turns = keepOwn ? own : copied;
    const unassociated = source.unassociatedProject === true;
    const shown = threadFromAnswer(
      { ...answer, thread: { ...(isObject(answer.thread) ? answer.thread : {}), turns } },
      {
        ...source.runtimeSettings,
        ...(chosen ? { model: chosen } : {}),
        approvalPolicy,
        sandbox,
      },
    );
    adoptCreated(page, creation, shown.id, unassociated);
    const thread: ThreadState = {
      ...shown,
      provider: targetKind,
      unassociatedProject: unassociated,
      ...(targetProvider ? { modelProvider: targetProvider } : {}),
    };
    showThread(page, thread);
    if (mode === "start" && chosen) {
      setSettings(page, { ...page.settings.state.settings, model: chosen, modelProvider: targetProvider });
    }
    void refreshThreadList(page);
    forgetCreationLater(page, creation);
    return thread;
  } catch (failure) {
    return creationFailed(page, creation, failure, page.isCurrent(client));
  }
}

// ---------------------------------------------------------------------------
// Rollback, shortcuts, interrupt

export async function rollbackThread(page: Page, count: number): Promise<boolean> {
  const client = page.connection.client;
  const open = page.threads.state.activeThread;
  if (!client || !open) return false;
  const kind = kindOf(page, open);
  if (kind !== "codex") {
    page.showError(rollbackRefusal(kind));
    return false;
  }
  if (!Number.isInteger(count) || count <= 0 || count > open.turns.length) {
    page.showError(ROLLBACK_RANGE_TEXT);
    return false;
  }
  page.clearError();
  try {
    const answer = await client.request("thread/rollback", { threadId: open.id, numTurns: count }, kind);
    if (!page.isCurrent(client) || page.threads.state.activeThread?.id !== open.id) return false;
    const present = page.threads.state.activeThread.turns;
    const expected = present.slice(0, present.length - count);
    const record = isObject(answer) ? answer : {};
    const answered = isObject(record.thread) && Array.isArray(record.thread.turns) ? record.thread.turns : undefined;
    const answeredIds = answered?.map((t) => (isObject(t) ? t.id : undefined));
    const agrees =
      answeredIds !== undefined &&
      answeredIds.length === expected.length &&
      answeredIds.every((id, i) => id === expected[i].id);
    const kept = agrees ? normaliseThread({ id: open.id, turns: answered }).turns : expected;
    for (const removed of present.slice(present.length - count)) forgetTurn(page, open.id, removed.id);
    const base = { ...page.threads.state.activeThread, ...(isObject(record.thread) ? record.thread : {}) };
    const thread = threadFromAnswer(
      { ...record, thread: { ...base, provider: kind, status: { type: "idle" }, turns: kept } },
      page.threads.state.activeThread.runtimeSettings,
    );
    page.threads.turnCache.set(open.id, kept);
    showThread(page, { ...thread, provider: kind });
    void refreshThreadList(page);
    return true;
  } catch (failure) {
    if (page.isCurrent(client)) page.showError(failure);
    return false;
  }
}

export type Shortcut = "new" | "compact" | "review";

export async function runShortcut(page: Page, shortcut: Shortcut): Promise<boolean> {
  const client = page.connection.client;
  if (!client) return false;
  const open = page.threads.state.activeThread;
  if (shortcut === "new") {
    const folder = open && !isTemporary(open) ? open.cwd : undefined;
    return createThread(page, folder, open?.modelProvider, kindOf(page, open)) !== null;
  }
  if (!open) return false;
  if (lastTurn(open)?.status === "inProgress" || open.status?.type === "active") {
    page.showError(RUNNING_SHORTCUT_TEXT);
    return false;
  }
  page.clearError();
  try {
    if (shortcut === "compact") {
      await client.request("thread/compact/start", { threadId: open.id }, threadKind(open));
    } else {
      const answer = await client.request(
        "review/start",
        { threadId: open.id, delivery: "inline", target: { type: "uncommittedChanges" } },
        threadKind(open),
      );
      if (isObject(answer) && isObject(answer.turn) && isText(answer.turn.id)) {
        const turn = answer.turn;
        if (turn.status === "inProgress") page.threads.liveTurnIds.add(turn.id as string);
        const target = isText(answer.reviewThreadId) ? answer.reviewThreadId : open.id;
        if (page.threads.state.activeThread?.id === target) {
          page.threads.activeVersion += 1;
          page.threads.set({ activeThread: upsertTurn(page.threads.state.activeThread, turn) });
        }
      }
    }
    void readThread(page, open.id);
    void refreshThreadList(page);
    return true;
  } catch (failure) {
    if (page.isCurrent(client)) page.showError(failure);
    return false;
  }
}

export async function interrupt(page: Page): Promise<void> {
  const client = page.connection.client;
  const open = page.threads.state.activeThread;
  const turn = lastTurn(open);
  if (!client || !open || turn?.status !== "inProgress") return;
  page.clearError();
  const kind = kindOf(page, open);
  if (!page.state.connectedKinds.includes(kind)) {
    // Nobody is left to stop it: the turn ends here, and the queue moves on.
    updateThread(page, open.id, (thread) => ({
      ...thread,
      status: { ...thread.status, type: "idle" },
      turns: thread.turns.map((t) => (t.id === turn.id ? settleEndedTurn({ ...t, status: "interrupted" }) : t)),
    }));
    forgetTurn(page, open.id, turn.id);
    page.queue.dispatch(open.id);
    return;
  }
  if (holdStop(page, client, open.id, turn.id, kind)) return;
  await sendStop(page, client, open.id, turn.id, kind);
}

// ---------------------------------------------------------------------------
// Deleting

/** Deletes a conversation on its agent: null on success, else the text to show. */
export async function deleteThread(page: Page, threadId: string, kind: AgentKind): Promise<string | null> {
  if (isAcp(kind)) return deleteRefusal(kind);
  const client = page.connection.client;
  if (!client) return NOT_CONNECTED_TEXT;
  page.clearError();
  try {
    await client.request("thread/delete", { threadId }, kind);
  } catch (failure) {
    const text = errorText(failure);
    if (page.isCurrent(client)) page.showError(text);
    return text;
  }
  let shareFailure: string | undefined;
  try {
    await deleteThreadShares(page, threadId);
  } catch (failure) {
    shareFailure = errorText(failure);
  }
  removeThreadLocally(page, threadId, false);
  if (shareFailure !== undefined) page.showError(SHARE_CLEANUP_TEXT + shareFailure);
  return null;
}

// ---------------------------------------------------------------------------
// Git branches

function applyBranch(page: Page, cwd: string, branch: string): void {
  const withBranch = (thread: ThreadState): ThreadState => {
    if (thread.cwd !== cwd) return thread;
    const info = isObject(thread.gitInfo) ? thread.gitInfo : {};
    return info.branch === branch ? thread : { ...thread, gitInfo: { ...info, branch } };
  };
  const open = page.threads.state.activeThread;
  if (open && withBranch(open) !== open) {
    page.threads.activeVersion += 1;
    page.threads.set({ activeThread: withBranch(open) });
  }
  const draft = page.threads.state.newThreadDraft;
  if (draft && withBranch(draft) !== draft) page.threads.set({ newThreadDraft: withBranch(draft) });
}

export async function listGitBranches(page: Page, cwd: string): Promise<GitBranch[]> {
  const client = page.connection.client;
  if (!client) throw new Error(NOT_CONNECTED_TEXT);
  const branches = await client.transport.listGitBranches(cwd);
  const current = branches.find((b) => b.current);
  if (page.isCurrent(client) && current) applyBranch(page, cwd, current.name);
  return branches;
}

/** What a failed branch switch says before Git's own message. */
export const SWITCH_FAILED_TEXT = "切换分支失败";

export async function switchGitBranch(page: Page, cwd: string, branch: string): Promise<boolean> {
  const client = page.connection.client;
  const open = page.threads.state.activeThread;
  const draft = page.threads.state.newThreadDraft;
  if (!client || (!open && !draft)) {
    page.showError(NOT_CONNECTED_TEXT);
    return false;
  }
  try {
    const switched = await client.transport.switchGitBranch(cwd, branch);
    if (!page.isCurrent(client)) return false;
    const target = open && page.threads.state.activeThread?.id === open.id ? page.threads.state.activeThread : null;
    if (target && target.cwd === cwd) applyBranch(page, cwd, switched.name);
    else if (page.threads.state.newThreadDraft?.cwd === cwd) applyBranch(page, cwd, switched.name);
    return true;
  } catch (failure) {
    // Git's own message (often English) follows the interface's lead text.
    if (page.isCurrent(client)) page.showError(`${SWITCH_FAILED_TEXT}：${errorText(failure)}`);
    return false;
  }
}
