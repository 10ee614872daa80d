// Conversations as the page holds them, and the pure rules that fold answers,
// notifications, streamed deltas and not-yet-confirmed prompts into them.
// Every function returns new records and leaves its arguments untouched;
// unchanged parts are shared, so views can compare by identity.

import { isObject, isText, textForm, type JsonObject } from "./json";
import type { AgentKind } from "./kinds";
import { buildTurnInput, type QueuedMessage } from "./turn-input";

export type TurnStatus = "inProgress" | "completed" | "failed" | "interrupted";

export interface TurnError {
  message: string;
  codexErrorInfo?: unknown;
  additionalDetails: string | null;
  willRetry: boolean;
}

export interface ThreadItem extends JsonObject {
  type: string;
  id: string;
}

export interface TurnState extends JsonObject {
  id: string;
  items: ThreadItem[];
  status: TurnStatus;
  error: TurnError | null;
  startedAt?: number | null;
  completedAt?: number | null;
  durationMs?: number | null;
}

export interface RuntimeSettings {
  model?: string;
  approvalPolicy?: string;
  sandbox?: string;
  reasoningEffort?: string | null;
}

export interface ThreadStatus {
  type: string;
  activeFlags?: string[];
}

export interface ThreadState extends JsonObject {
  id: string;
  provider?: AgentKind;
  preview?: string;
  name?: string | null;
  cwd?: string;
  ephemeral?: boolean;
  unassociatedProject?: boolean;
  createdAt?: number;
  updatedAt?: number;
  recencyAt?: number;
  status?: ThreadStatus;
  modelProvider?: string;
  turns: TurnState[];
  runtimeSettings?: RuntimeSettings;
}

export type DeltaKind = "agentMessage" | "plan" | "reasoningSummary" | "reasoningContent" | "commandExecution";

export interface StreamDelta {
  threadId: string;
  turnId: string;
  itemId: string;
  kind: DeltaKind;
  delta: string;
  index?: number;
}

const KNOWN_ITEM_TYPES = new Set([
  "userMessage",
  "hookPrompt",
  "agentMessage",
  "plan",
  "reasoning",
  "commandExecution",
  "fileChange",
  "mcpToolCall",
  "dynamicToolCall",
  "collabAgentToolCall",
  "subAgentActivity",
  "webSearch",
  "imageView",
  "sleep",
  "imageGeneration",
  "enteredReviewMode",
  "exitedReviewMode",
  "contextCompaction",
  // The page's own two types pass through as well: a turn that already holds
  // them is normalised again when it is upserted.
  "turnError",
  "unknown",
]);

export const PENDING_TURN_PREFIX = "quellmar-pending-";

const nowSeconds = () => Math.floor(Date.now() / 1000);

// ---------------------------------------------------------------------------
// Normalising

export function normaliseItem(value: unknown, index: number): ThreadItem {
  if (!isObject(value)) {
    return { type: "unknown", id: `unknown-${index}`, itemType: "unknown", payload: value };
  }
  const type = isText(value.type) ? value.type : "unknown";
  const id = isText(value.id) ? value.id : `${type}-${index}`;
  if (KNOWN_ITEM_TYPES.has(type) && isText(value.type)) {
    return (isText(value.id) ? value : { ...value, id }) as ThreadItem;
  }
  return { type: "unknown", id, itemType: type, payload: value };
}

export function normaliseTurn(turn: unknown): TurnState {
  const record = isObject(turn) ? turn : {};
  const items = Array.isArray(record.items) ? record.items : [];
  return settleEndedTurn({ ...record, items: items.map(normaliseItem) } as TurnState);
}

const isRunningItem = (item: ThreadItem) => item.status === "inProgress";

/**
 * A turn that failed or was stopped runs nothing any more: items it still
 * shows as running (the agent died before it finished them) failed with it.
 * The turn itself comes back when nothing changes.
 */
export function settleEndedTurn(turn: TurnState): TurnState {
  if (turn.status !== "failed" && turn.status !== "interrupted") return turn;
  if (!turn.items.some(isRunningItem)) return turn;
  const items = turn.items.map((item) => {
    if (!isRunningItem(item)) return item;
    return "success" in item ? { ...item, status: "failed", success: false } : { ...item, status: "failed" };
  });
  return { ...turn, items };
}

export function normaliseThread(thread: unknown): ThreadState {
  const record = isObject(thread) ? thread : {};
  const turns = Array.isArray(record.turns) ? record.turns : [];
  return { ...record, turns: turns.map(normaliseTurn) } as ThreadState;
}

const SANDBOX_TYPES: Record<string, string> = {
  readOnly: "read-only",
  workspaceWrite: "workspace-write",
  dangerFullAccess: "danger-full-access",
};

/** The conversation of a {thread, model, approvalPolicy, sandbox, reasoningEffort} answer. */
export function threadFromAnswer(answer: unknown, given?: RuntimeSettings): ThreadState {
  const record = isObject(answer) ? answer : {};
  const thread = normaliseThread(record.thread);
  const settings: RuntimeSettings = { ...given };
  if (record.model !== undefined && record.model !== null) settings.model = textForm(record.model);
  if (isText(record.approvalPolicy)) settings.approvalPolicy = record.approvalPolicy;
  else if (isObject(record.approvalPolicy) && "granular" in record.approvalPolicy) settings.approvalPolicy = "granular";
  if (isText(record.sandbox)) settings.sandbox = record.sandbox;
  else if (isObject(record.sandbox) && isText(record.sandbox.type) && SANDBOX_TYPES[record.sandbox.type]) {
    settings.sandbox = SANDBOX_TYPES[record.sandbox.type];
  }
  if (record.reasoningEffort !== undefined && record.reasoningEffort !== null) {
    settings.reasoningEffort = textForm(record.reasoningEffort);
  } else if (record.reasoningEffort === null && settings.reasoningEffort === undefined) {
    settings.reasoningEffort = null;
  }
  return Object.keys(settings).length > 0 ? { ...thread, runtimeSettings: settings } : thread;
}

// ---------------------------------------------------------------------------
// Order and list form

export function lastTurn(thread: ThreadState | null | undefined): TurnState | undefined {
  const turns = thread?.turns ?? [];
  return turns[turns.length - 1];
}

/** The text of the conversation's newest answer that says something; "" when none does. */
export function latestAnswerText(turns: readonly TurnState[] | undefined): string {
  // From the end, without copying the conversation: an answer is usually in the last turn.
  for (let t = (turns?.length ?? 0) - 1; t >= 0; t--) {
    const items = turns![t].items;
    for (let i = items.length - 1; i >= 0; i--) {
      const item = items[i];
      if (item.type === "agentMessage" && typeof item.text === "string" && item.text.trim() !== "") return item.text;
    }
  }
  return "";
}

export function isRunning(thread: ThreadState | null | undefined): boolean {
  if (!thread) return false;
  return thread.status?.type === "active" || lastTurn(thread)?.status === "inProgress";
}

export function recencyOf(thread: ThreadState): number {
  return numberOr(thread.recencyAt, numberOr(thread.updatedAt, 0));
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

export function sortThreads(list: readonly ThreadState[]): ThreadState[] {
  return [...list].sort((a, b) => recencyOf(b) - recencyOf(a) || a.id.localeCompare(b.id));
}

/** The light list entry: only the last turn, without its items. */
export function listEntryOf(thread: ThreadState): ThreadState {
  const last = lastTurn(thread);
  return { ...thread, turns: last ? [{ ...last, items: [] }] : [] };
}

// ---------------------------------------------------------------------------
// Errors

export function isFinalError(error: TurnError | null | undefined): error is TurnError {
  return !!error && error.willRetry !== true;
}

const isErrorItem = (item: ThreadItem) => item.type === "turnError";
const isFinalErrorItem = (item: ThreadItem) => isErrorItem(item) && isFinalError(item.error as TurnError | null);

export function mergeTurnErrors(old: TurnState, fresh: TurnState): TurnState {
  if (fresh.status === "completed" && !fresh.error) {
    return fresh.items.some(isErrorItem) ? { ...fresh, items: fresh.items.filter((i) => !isErrorItem(i)) } : fresh;
  }
  const lastFinalItem = [...old.items].reverse().find(isFinalErrorItem);
  const keep = isFinalError(fresh.error)
    ? fresh.error
    : isFinalError(old.error)
      ? old.error
      : ((lastFinalItem?.error as TurnError | undefined) ?? null);
  if (!keep) return fresh;
  let items =
    fresh.status === "inProgress" ? fresh.items : fresh.items.filter((i) => !isErrorItem(i) || isFinalErrorItem(i));
  if (!items.some(isFinalErrorItem)) items = [...items, ...old.items.filter(isFinalErrorItem)];
  return { ...fresh, items, error: fresh.error ?? keep };
}

export function mergeThreadErrors(old: ThreadState | null | undefined, fresh: ThreadState): ThreadState {
  if (!old) return fresh;
  const oldTurns = new Map(old.turns.map((turn) => [turn.id, turn]));
  let changed = false;
  const turns = fresh.turns.map((turn) => {
    const previous = oldTurns.get(turn.id);
    if (!previous) return turn;
    const merged = mergeTurnErrors(previous, turn);
    if (merged !== turn) changed = true;
    return merged;
  });
  return changed ? { ...fresh, turns } : fresh;
}

// ---------------------------------------------------------------------------
// Items and fresh reads

function longer(a: unknown, b: unknown): string {
  const x = textForm(a);
  const y = textForm(b);
  return y.length > x.length ? y : x;
}

function reasoningTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.map((entry) => (isText(entry) ? entry : isObject(entry) && isText(entry.text) ? entry.text : ""));
}

function longerLists(old: unknown, fresh: unknown): string[] {
  const a = reasoningTexts(old);
  const b = reasoningTexts(fresh);
  const length = Math.max(a.length, b.length);
  return Array.from({ length }, (_, i) => longer(b[i], a[i]));
}

/** Keeps the longer streamed text when a fresh copy of an item arrives. */
export function mergeItem(old: ThreadItem, fresh: ThreadItem): ThreadItem {
  if (old.id !== fresh.id || old.type !== fresh.type) return fresh;
  switch (fresh.type) {
    case "agentMessage":
    case "plan":
      return textForm(old.text).length > textForm(fresh.text).length ? { ...fresh, text: old.text } : fresh;
    case "commandExecution":
      return textForm(old.aggregatedOutput).length > textForm(fresh.aggregatedOutput).length
        ? { ...fresh, aggregatedOutput: old.aggregatedOutput }
        : fresh;
    case "reasoning":
      return {
        ...fresh,
        summary: longerLists(old.summary, fresh.summary),
        content: longerLists(old.content, fresh.content),
      };
    default:
      return fresh;
  }
}

const isFinalTurn = (turn: TurnState) => turn.status !== "inProgress";

/** Folds a fresh read into the open conversation without losing what the page already shows. */
export function mergeFreshThread(current: ThreadState | null | undefined, fresh: ThreadState): ThreadState {
  if (!current || current.id !== fresh.id) return fresh;
  const currentTurns = new Map(current.turns.map((turn) => [turn.id, turn]));
  // A read that still has a turn running which has ended here was answered
  // before the end: its "active" is as old as that turn.
  let staleRunning = false;
  const turns = fresh.turns.map((turn) => {
    const present = currentTurns.get(turn.id);
    if (!present) return turn;
    // A finished turn that the read brings back unchanged keeps its identity,
    // so a long conversation on screen does not change whole on every read.
    if (sameFinishedTurn(present, turn)) return present;
    const presentItems = new Map(present.items.map((item) => [item.id, item]));
    let items = turn.items.map((item) => {
      const old = presentItems.get(item.id);
      return old ? mergeItem(old, item) : item;
    });
    if (present.items.length > turn.items.length || (isFinalTurn(present) && !isFinalTurn(turn))) {
      const freshIds = new Set(turn.items.map((item) => item.id));
      items = [...items, ...present.items.filter((item) => !freshIds.has(item.id))];
    }
    const ended = turn.status === "inProgress" && isFinalTurn(present);
    if (ended) staleRunning = true;
    return settleEndedTurn({ ...turn, items, status: ended ? present.status : turn.status });
  });
  if (fresh.turns.length < current.turns.length) {
    const freshIds = new Set(fresh.turns.map((turn) => turn.id));
    turns.push(...current.turns.filter((turn) => !freshIds.has(turn.id)));
  }
  const status =
    staleRunning && fresh.status?.type === "active" && !turns.some((turn) => turn.status === "inProgress")
      ? current.status
      : fresh.status;
  return { ...fresh, status, turns };
}

/**
 * Folds a fresh read of a conversation's newest turns into the open
 * conversation as `mergeFreshThread` does, keeping the turns shown before
 * them; undefined when none of the fresh turns is shown (too much happened
 * since to know what lies between).
 */
export function mergeFreshTail(current: ThreadState, fresh: ThreadState): ThreadState | undefined {
  const first = fresh.turns[0];
  if (current.id !== fresh.id || !first) return undefined;
  let at = current.turns.length - 1;
  while (at >= 0 && current.turns[at].id !== first.id) at -= 1;
  if (at < 0) return undefined;
  const merged = mergeFreshThread({ ...current, turns: current.turns.slice(at) }, fresh);
  return { ...merged, turns: [...current.turns.slice(0, at), ...merged.turns] };
}

function sameFinishedTurn(present: TurnState, fresh: TurnState): boolean {
  if (!isFinalTurn(present) || present.status !== fresh.status || present.items.length !== fresh.items.length) {
    return false;
  }
  if (JSON.stringify(present.error ?? null) !== JSON.stringify(fresh.error ?? null)) return false;
  return present.items.every((item, i) => {
    const other = fresh.items[i];
    return item.id === other.id && item.type === other.type && itemFingerprint(item) === itemFingerprint(other);
  });
}

/** Keeps a fuller turn list from the cache when a read answers fewer turns. */
export function preferCachedTurns(cached: ThreadState | null | undefined, fresh: ThreadState): ThreadState {
  if (!cached || cached.id !== fresh.id || fresh.turns.length >= cached.turns.length) return fresh;
  const freshTurns = new Map(fresh.turns.map((turn) => [turn.id, turn]));
  const cachedIds = new Set(cached.turns.map((turn) => turn.id));
  const turns = [
    ...cached.turns.map((turn) => freshTurns.get(turn.id) ?? turn),
    ...fresh.turns.filter((turn) => !cachedIds.has(turn.id)),
  ];
  return { ...fresh, turns };
}

export function mergeListEntry(old: ThreadState, fresh: ThreadState): ThreadState {
  const merged = mergeThreadErrors(old, fresh);
  const result: ThreadState = {
    ...old,
    ...merged,
    updatedAt: Math.max(numberOr(old.updatedAt, 0), numberOr(fresh.updatedAt, 0)),
    recencyAt: Math.max(recencyOf(old), recencyOf(fresh)),
    turns: fresh.turns.length > 0 ? merged.turns : old.turns,
  };
  return listEntryOf(result);
}

// ---------------------------------------------------------------------------
// Change detection

function gitParts(thread: ThreadState): string[] {
  const git = isObject(thread.gitInfo) ? thread.gitInfo : null;
  return [git ? "project" : "temporary", textForm(git?.sha), textForm(git?.branch), textForm(git?.originUrl)];
}

export function listSignature(thread: ThreadState): string {
  return [
    thread.id,
    thread.provider,
    thread.preview,
    thread.name,
    thread.cwd,
    thread.ephemeral,
    thread.unassociatedProject,
    thread.createdAt,
    thread.updatedAt,
    thread.recencyAt,
    thread.status?.type,
    (thread.status?.activeFlags ?? []).join(","),
    thread.modelProvider,
    thread.isPinned,
    ...gitParts(thread),
  ]
    .map(textForm)
    .join("|");
}

export function sameList(a: readonly ThreadState[], b: readonly ThreadState[]): boolean {
  return a.length === b.length && a.every((thread, i) => listSignature(thread) === listSignature(b[i]));
}

function textFingerprint(id: string, text: string): string {
  return `${id}:${text.length}:${text.slice(-64)}`;
}

function itemFingerprint(item: ThreadItem | undefined): string {
  if (!item) return "";
  switch (item.type) {
    case "agentMessage":
    case "plan":
      return textFingerprint(item.id, textForm(item.text));
    case "commandExecution": {
      const output = textForm(item.aggregatedOutput);
      return [item.id, textForm(item.status), output.length, output.slice(-64)].join(":");
    }
    case "fileChange":
      return `${item.id}:${textForm(item.status)}:${Array.isArray(item.changes) ? item.changes.length : 0}`;
    case "reasoning":
      return textFingerprint(item.id, [...reasoningTexts(item.summary), ...reasoningTexts(item.content)].join("\n"));
    case "mcpToolCall": {
      const size = (value: unknown) => (value === undefined ? 0 : (JSON.stringify(value) ?? "").length);
      return `${item.id}:${textForm(item.status)}:${size(item.result)}:${size(item.error)}`;
    }
    case "userMessage":
      return userMessageParts(item)
        .map((part) => textForm(part.text))
        .join("\n");
    default:
      return item.id;
  }
}

export function openSignature(thread: ThreadState): string {
  const last = lastTurn(thread);
  return [
    thread.provider,
    thread.updatedAt,
    thread.recencyAt,
    thread.preview,
    thread.name,
    thread.status?.type,
    (thread.status?.activeFlags ?? []).join(","),
    thread.turns.length,
    last?.id,
    last?.status,
    last?.items.length,
    itemFingerprint(last?.items[last.items.length - 1]),
  ]
    .map(textForm)
    .join("|");
}

// ---------------------------------------------------------------------------
// User messages shown before the agent confirms them

function userMessageParts(item: ThreadItem): JsonObject[] {
  return Array.isArray(item.content) ? item.content.filter(isObject) : [];
}

function messageKeys(item: ThreadItem): string[] {
  return [item.id, item.clientId].filter((value): value is string => isText(value) && value !== "");
}

/** Two user-message items are the same message when any of their ids and client ids agree. */
export function sameUserMessage(a: ThreadItem, b: ThreadItem): boolean {
  if (a.type !== "userMessage" || b.type !== "userMessage") return false;
  const keys = messageKeys(a);
  return messageKeys(b).some((key) => keys.includes(key));
}

function holdsMessage(turn: TurnState, messageId: string): boolean {
  return turn.items.some(
    (item) => item.type === "userMessage" && (item.id === messageId || item.clientId === messageId),
  );
}

export function pendingTurnId(messageId: string): string {
  return PENDING_TURN_PREFIX + messageId;
}

/** The item by which the page shows a prompt it sent, before the agent answers. */
export function messageItem(message: QueuedMessage): ThreadItem {
  return { type: "userMessage", id: message.id, clientId: message.id, content: buildTurnInput(message) };
}

/** Removes copies of confirmed user messages from every turn but `turnId`; drops pending turns left empty. */
function removeCopies(thread: ThreadState, confirmed: readonly ThreadItem[], turnId: string): ThreadState {
  const users = confirmed.filter((item) => item.type === "userMessage");
  if (users.length === 0) return thread;
  let changed = false;
  const turns: TurnState[] = [];
  for (const turn of thread.turns) {
    if (turn.id === turnId) {
      turns.push(turn);
      continue;
    }
    const items = turn.items.filter((item) => !users.some((user) => sameUserMessage(item, user)));
    if (items.length === turn.items.length) {
      turns.push(turn);
      continue;
    }
    changed = true;
    if (items.length === 0 && turn.id.startsWith(PENDING_TURN_PREFIX)) continue;
    turns.push({ ...turn, items });
  }
  return changed ? { ...thread, turns } : thread;
}

function touched(thread: ThreadState, message: QueuedMessage, now: number): ThreadState {
  return {
    ...thread,
    status: { ...thread.status, type: "active" },
    preview: thread.preview ? thread.preview : message.text,
    updatedAt: Math.max(numberOr(thread.updatedAt, 0), now),
    recencyAt: Math.max(numberOr(thread.recencyAt, 0), now),
  };
}

export function addPendingTurn(thread: ThreadState, message: QueuedMessage, now = nowSeconds()): ThreadState {
  if (thread.turns.some((turn) => holdsMessage(turn, message.id))) return thread;
  const pending: TurnState = {
    id: pendingTurnId(message.id),
    items: [messageItem(message)],
    status: "inProgress",
    error: null,
    startedAt: null,
    completedAt: null,
    durationMs: null,
  };
  const changed = touched(thread, message, now);
  return { ...changed, turns: [...thread.turns, pending] };
}

export function appendToRunningTurn(thread: ThreadState, message: QueuedMessage, now = nowSeconds()): ThreadState {
  if (thread.turns.some((turn) => holdsMessage(turn, message.id))) return thread;
  const last = lastTurn(thread);
  if (!last || last.status !== "inProgress") return addPendingTurn(thread, message, now);
  const changed = touched(thread, message, now);
  const turns = [...thread.turns.slice(0, -1), { ...last, items: [...last.items, messageItem(message)] }];
  return { ...changed, turns };
}

export function replacePendingTurn(
  thread: ThreadState,
  message: QueuedMessage,
  turn: unknown,
  now = nowSeconds(),
): ThreadState {
  const pendingId = pendingTurnId(message.id);
  const pending = thread.turns.find((t) => t.id === pendingId);
  const without = pending ? { ...thread, turns: thread.turns.filter((t) => t !== pending) } : thread;
  const normalised = normaliseTurn(turn);
  const result = upsertTurn(without, normalised, now);
  if (!pending || !holdsMessage(pending, message.id)) return result;
  const inserted = result.turns.find((t) => t.id === normalised.id);
  if (!inserted || holdsMessage(inserted, message.id)) return result;
  const item = pending.items.find(
    (i) => i.type === "userMessage" && (i.id === message.id || i.clientId === message.id),
  )!;
  return {
    ...result,
    turns: result.turns.map((t) => (t === inserted ? { ...t, items: [item, ...t.items] } : t)),
  };
}

// ---------------------------------------------------------------------------
// Notifications

export function upsertTurn(thread: ThreadState, turn: unknown, now = nowSeconds()): ThreadState {
  const fresh = normaliseTurn(turn);
  const base = removeCopies(thread, fresh.items, fresh.id);
  const index = base.turns.findIndex((t) => t.id === fresh.id);
  let turns: TurnState[];
  const isNew = index < 0;
  if (isNew) {
    turns = [...base.turns, fresh];
  } else {
    const present = base.turns[index];
    // A running copy of a turn that has ended here was made before its end
    // (the answer to its start, arriving after the turn's events): the end
    // stands.
    const stale = !isFinalTurn(fresh) && isFinalTurn(present);
    const merged = settleEndedTurn(
      mergeTurnErrors(present, {
        ...present,
        ...fresh,
        ...(stale ? { status: present.status, completedAt: present.completedAt, durationMs: present.durationMs } : {}),
        items: present.items.length > 0 ? present.items : fresh.items,
      }),
    );
    turns = base.turns.map((t, i) => (i === index ? merged : t));
  }
  const raised: ThreadState = { ...base, turns, updatedAt: Math.max(numberOr(base.updatedAt, 0), now) };
  if (isNew && fresh.status === "inProgress") raised.recencyAt = Math.max(numberOr(base.recencyAt, 0), now);
  return raised;
}

export function addTurnError(thread: ThreadState, turnId: string, error: TurnError, now = nowSeconds()): ThreadState {
  const index = thread.turns.findIndex((t) => t.id === turnId);
  if (index < 0) {
    const item: ThreadItem = { type: "turnError", id: `${turnId}-error-1`, error };
    return upsertTurn(
      thread,
      { id: turnId, items: [item], status: "inProgress", error, startedAt: null, completedAt: null, durationMs: null },
      now,
    );
  }
  const turn = thread.turns[index];
  const n = turn.items.filter(isErrorItem).length + 1;
  const item: ThreadItem = { type: "turnError", id: `${turnId}-error-${n}`, error };
  const changed: TurnState = { ...turn, error, items: [...turn.items, item] };
  return { ...thread, turns: thread.turns.map((t, i) => (i === index ? changed : t)) };
}

const hasNonBlankText = (list: string[]) => list.some((text) => text.trim() !== "");

function withReasoningLists(item: ThreadItem): ThreadItem {
  if (item.type !== "reasoning") return item;
  return { ...item, summary: reasoningTexts(item.summary), content: reasoningTexts(item.content) };
}

export function upsertItem(thread: ThreadState, turnId: string, item: ThreadItem): ThreadState {
  const base = item.type === "userMessage" ? removeCopies(thread, [item], turnId) : thread;
  const index = base.turns.findIndex((t) => t.id === turnId);
  if (index < 0) {
    const turn: TurnState = {
      id: turnId,
      items: [withReasoningLists(item)],
      status: "inProgress",
      error: null,
      startedAt: null,
      completedAt: null,
      durationMs: null,
    };
    return { ...base, turns: [...base.turns, turn] };
  }
  const turn = base.turns[index];
  const at = turn.items.findIndex((present) => present.id === item.id || sameUserMessage(present, item));
  let items: ThreadItem[];
  if (at < 0) {
    items = [...turn.items, withReasoningLists(item)];
  } else {
    const present = turn.items[at];
    let replaced: ThreadItem;
    if (item.type === "reasoning" && present.type === "reasoning") {
      const summary = reasoningTexts(item.summary);
      const content = reasoningTexts(item.content);
      replaced = {
        ...item,
        summary: hasNonBlankText(summary) ? summary : reasoningTexts(present.summary),
        content: hasNonBlankText(content) ? content : reasoningTexts(present.content),
      };
    } else {
      replaced = mergeItem(present, item);
    }
    items = turn.items.map((existing, i) => (i === at ? replaced : existing));
  }
  // An item of a turn that was stopped or failed, come late, runs no more than its turn.
  const changed = settleEndedTurn({ ...turn, items });
  return { ...base, turns: base.turns.map((t, i) => (i === index ? changed : t)) };
}

function padded(list: unknown, index: number, delta: string): string[] {
  const texts = reasoningTexts(list);
  while (texts.length <= index) texts.push("");
  texts[index] += delta;
  return texts;
}

/** Applies one streamed delta (already joined per frame) to the conversation. */
export function applyDelta(thread: ThreadState, delta: StreamDelta): ThreadState {
  if (delta.threadId !== thread.id) return thread;
  const turnIndex = thread.turns.findIndex((t) => t.id === delta.turnId);
  const turn = turnIndex < 0 ? undefined : thread.turns[turnIndex];
  const itemIndex = turn ? turn.items.findIndex((i) => i.id === delta.itemId) : -1;
  const index = Math.max(0, Math.floor(delta.index ?? 0));
  if (!turn || itemIndex < 0) {
    return upsertItem(thread, delta.turnId, newDeltaItem(thread, delta, index));
  }
  const item = turn.items[itemIndex];
  let changed: ThreadItem;
  switch (delta.kind) {
    case "agentMessage":
    case "plan":
      changed = { ...item, text: textForm(item.text) + delta.delta };
      break;
    case "commandExecution":
      changed = { ...item, aggregatedOutput: textForm(item.aggregatedOutput) + delta.delta };
      break;
    case "reasoningSummary":
      changed = { ...item, summary: padded(item.summary, index, delta.delta) };
      break;
    case "reasoningContent":
      changed = { ...item, content: padded(item.content, index, delta.delta) };
      break;
  }
  const items = turn.items.slice();
  items[itemIndex] = changed;
  const turns = thread.turns.slice();
  turns[turnIndex] = { ...turn, items };
  return { ...thread, turns };
}

function newDeltaItem(thread: ThreadState, delta: StreamDelta, index: number): ThreadItem {
  const id = delta.itemId;
  switch (delta.kind) {
    case "agentMessage":
      return { type: "agentMessage", id, text: delta.delta };
    case "plan":
      return { type: "plan", id, text: delta.delta };
    case "commandExecution":
      return {
        type: "commandExecution",
        id,
        command: "执行命令",
        cwd: thread.cwd ?? "",
        status: "inProgress",
        aggregatedOutput: delta.delta,
        exitCode: null,
        durationMs: null,
      };
    case "reasoningSummary":
      return { type: "reasoning", id, summary: padded([], index, delta.delta), content: [] };
    case "reasoningContent":
      return { type: "reasoning", id, summary: [], content: padded([], index, delta.delta) };
  }
}

// ---------------------------------------------------------------------------
// Helpers

/** The turns from the first up to and including `turnId`; undefined when it is not there. */
export function turnsUpTo(turns: readonly TurnState[], turnId: string | null | undefined): TurnState[] | undefined {
  if (!turnId) return undefined;
  const index = turns.findIndex((t) => t.id === turnId);
  return index < 0 ? undefined : turns.slice(0, index + 1);
}

export function hasItems(turns: readonly TurnState[]): boolean {
  return turns.some((turn) => turn.items.length > 0);
}
