// How a conversation becomes what the pane draws: display items, entries of
// messages and process runs, answer footers, the thinking row and the content
// signature that drives following the conversation; and the texts of items
// (status labels, to-do lists, turn errors, times, sizes).

import { isNonBlank, isObject, isText, type JsonObject } from "./json";
import type { ThreadItem, ThreadState, TurnState } from "./thread-model";
import { hasVisibleContent, joinedText, userMessageAttachments } from "./user-message";

export interface AnswerFooterMeta {
  userMessage: ThreadItem | null;
  forkBeforeTurnId: string;
  completedAt: number | null | undefined;
}

export interface DisplayEntry {
  id: string;
  kind: "message" | "process";
  items: ThreadItem[];
}

export interface ConversationDisplay {
  /** Every item shown, in order, cut into messages and runs of work. */
  entries: DisplayEntry[];
  itemTurn: ReadonlyMap<string, string>;
  footers: ReadonlyMap<string, AnswerFooterMeta>;
  sessionFilePaths: string[];
  streamingTurnId: string | null;
  running: boolean;
  showThinking: boolean;
  signature: string;
}

const MESSAGE_TYPES = new Set(["userMessage", "agentMessage", "imageView", "turnError"]);
const WORKING_TYPES = new Set(["reasoning", "commandExecution", "fileChange", "mcpToolCall", "plan", "webSearch"]);

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter(isText) : []);

/** Two reasoning items as one, with the first one's id. */
const mergedReasoning = (first: ThreadItem, next: ThreadItem): ThreadItem => ({
  ...first,
  summary: [...strings(first.summary), ...strings(next.summary)],
  content: [...strings(first.content), ...strings(next.content)],
});

/** Consecutive reasoning items become one, with the first one's id. */
function mergeReasoningRuns(items: readonly ThreadItem[]): ThreadItem[] {
  const out: ThreadItem[] = [];
  for (const item of items) {
    const previous = out[out.length - 1];
    if (item.type === "reasoning" && previous?.type === "reasoning")
      out[out.length - 1] = mergedReasoning(previous, item);
    else out.push(item);
  }
  return out;
}

function itemLength(item: ThreadItem): number {
  switch (item.type) {
    case "userMessage":
      return joinedText(item).length;
    case "agentMessage":
    case "plan":
      return isText(item.text) ? item.text.length : 0;
    case "reasoning":
      return [...strings(item.summary), ...strings(item.content)].reduce((sum, s) => sum + s.length, 0);
    default:
      return JSON.stringify(item).length;
  }
}

function itemPaths(item: ThreadItem): string[] {
  if (item.type === "imageView") return isNonBlank(item.path) ? [item.path] : [];
  if (item.type === "imageGeneration") return isNonBlank(item.savedPath) ? [item.savedPath] : [];
  if (item.type !== "userMessage") return [];
  const paths: string[] = [];
  for (const part of Array.isArray(item.content) ? item.content : []) {
    if (isObject(part) && part.type === "localImage" && isNonBlank(part.path)) paths.push(part.path);
  }
  for (const file of userMessageAttachments(item)) paths.push(file.path);
  return paths;
}

/**
 * A map made of layers that it never changes: a conversation's finished part
 * is mapped once, and each frame of a streaming answer maps only the turn that
 * grows. The layers hold different keys.
 */
class LayeredMap<K, V> implements ReadonlyMap<K, V> {
  private constructor(private readonly layers: readonly ReadonlyMap<K, V>[]) {}

  /** `base` with `top` over it; flattened into one map once the layers get more than `most`. */
  static over<K, V>(base: ReadonlyMap<K, V>, top: ReadonlyMap<K, V>, most = 16): ReadonlyMap<K, V> {
    if (top.size === 0) return base;
    if (base.size === 0) return top;
    const layers = [...LayeredMap.layersOf(base), ...LayeredMap.layersOf(top)];
    return layers.length > most ? new Map(new LayeredMap(layers)) : new LayeredMap(layers);
  }
  private static layersOf<K, V>(map: ReadonlyMap<K, V>): readonly ReadonlyMap<K, V>[] {
    return map instanceof LayeredMap ? (map.layers as ReadonlyMap<K, V>[]) : [map];
  }
  get size() {
    return this.layers.reduce((sum, layer) => sum + layer.size, 0);
  }
  get(key: K): V | undefined {
    for (let i = this.layers.length - 1; i >= 0; i--) {
      const value = this.layers[i].get(key);
      if (value !== undefined || this.layers[i].has(key)) return value;
    }
    return undefined;
  }
  has(key: K): boolean {
    return this.layers.some((layer) => layer.has(key));
  }
  *entries(): IterableIterator<[K, V]> {
    for (const layer of this.layers) yield* layer.entries();
  }
  *keys(): IterableIterator<K> {
    for (const layer of this.layers) yield* layer.keys();
  }
  *values(): IterableIterator<V> {
    for (const layer of this.layers) yield* layer.values();
  }
  [Symbol.iterator]() {
    return this.entries();
  }
  forEach(callback: (value: V, key: K, map: ReadonlyMap<K, V>) => void): void {
    for (const [key, value] of this.entries()) callback(value, key, this);
  }
}

/**
 * The display of the turns read so far. Built in one pass; a built part is
 * never changed afterwards, so a later part can start from it (sharing its
 * lists, layering over its maps) without copying the whole conversation.
 */
interface Built {
  /** How many items are shown, and the last of them. */
  count: number;
  last: ThreadItem | undefined;
  itemTurn: ReadonlyMap<string, string>;
  /** The entries before the run of work the items end with. */
  closed: DisplayEntry[];
  /** The run of work the items end with: it may go on in the next turn. */
  run: ThreadItem[];
  footers: ReadonlyMap<string, AnswerFooterMeta>;
  paths: string[];
  pathSet: ReadonlySet<string>;
  turnIds: ReadonlyMap<string, true>;
}

/** No turns read, with maps of its own. */
const nothing = (): Built => ({
  count: 0,
  last: undefined,
  itemTurn: new Map(),
  closed: [],
  run: [],
  footers: new Map(),
  paths: [],
  pathSet: new Set(),
  turnIds: new Map(),
});

/**
 * `top`'s entries over `base`: added to `base` itself when the caller owns it
 * (no other display reads it as its own, and it holds none of `top`'s keys),
 * else layered over it.
 */
function over<K, V>(base: ReadonlyMap<K, V>, top: ReadonlyMap<K, V>, owned: boolean, most: number): ReadonlyMap<K, V> {
  if (!owned || !(base instanceof Map)) return LayeredMap.over(base, top, most);
  if (base.size === 0) return top;
  for (const [key, value] of top) base.set(key, value);
  return base;
}

const processEntry = (run: ThreadItem[]): DisplayEntry => ({ id: run[0].id, kind: "process", items: run });

/**
 * `base` followed by `turns`, with the last run of work closed into an entry
 * when `close`; undefined when a turn or item of `turns` repeats an id of
 * `base` (then only a reading from the start is right). With `owned`, the
 * new turns' ids are added to `base`'s own maps instead of layered over them.
 */
function extend(base: Built, turns: readonly TurnState[], close: boolean, most = 16, owned = false): Built | undefined {
  const itemTurn = new Map<string, string>();
  const closed: DisplayEntry[] = [];
  let run = base.run.slice();
  let last = base.last;
  let count = base.count;
  /** The items the new turns add, as shown. */
  const added: ThreadItem[] = [];
  const turnIds = new Map<string, true>();
  const push = (item: ThreadItem, turnId: string) => {
    itemTurn.set(item.id, turnId);
    if (item.type === "reasoning" && last?.type === "reasoning") {
      // The last item is work, so it ends the run as well; it may be the base's.
      const merged = mergedReasoning(last, item);
      if (added[added.length - 1] === last) added[added.length - 1] = merged;
      run[run.length - 1] = merged;
      last = merged;
      return;
    }
    added.push(item);
    last = item;
    count += 1;
    if (!MESSAGE_TYPES.has(item.type)) {
      run.push(item);
      return;
    }
    if (run.length > 0) closed.push(processEntry(run));
    run = [];
    closed.push({ id: item.id, kind: "message", items: [item] });
  };
  for (const turn of turns) {
    if (base.turnIds.has(turn.id)) return undefined;
    turnIds.set(turn.id, true);
    let hasTurnError = false;
    for (const item of turn.items) {
      if (item.type === "turnError") hasTurnError = true;
      if (item.type === "userMessage" && !hasVisibleContent(item)) continue;
      if (base.itemTurn.has(item.id)) return undefined;
      push(item, turn.id);
    }
    if (turn.error && !hasTurnError) {
      const id = `${turn.id}-error`;
      if (base.itemTurn.has(id)) return undefined;
      push({ type: "turnError", id, error: turn.error as unknown as JsonObject }, turn.id);
    }
  }
  if (close && run.length > 0) {
    closed.push(processEntry(run));
    run = [];
  }

  // Each new turn's last item and last prompt, by the turn that holds them at
  // the end (the same item id in two turns belongs to the later one). The
  // base's last item may have taken in a reasoning item of the new turns but
  // stays the base's.
  const own = new Map<string, { last: ThreadItem; user: ThreadItem | null }>();
  for (const item of added) {
    const turnId = itemTurn.get(item.id)!;
    const user = item.type === "userMessage" ? item : (own.get(turnId)?.user ?? null);
    own.set(turnId, { last: item, user });
  }
  const footers = new Map<string, AnswerFooterMeta>();
  for (const turn of turns) {
    if (turn.status === "inProgress" || !turn.items.some((i) => i.type === "agentMessage")) continue;
    const mine = own.get(turn.id);
    if (!mine) continue;
    footers.set(mine.last.id, { userMessage: mine.user, forkBeforeTurnId: turn.id, completedAt: turn.completedAt });
  }

  // The base's paths are shared until a new one comes.
  let more: { paths: string[]; pathSet: Set<string> } | undefined;
  for (const item of added) {
    for (const path of itemPaths(item)) {
      if ((more?.pathSet ?? base.pathSet).has(path)) continue;
      more ??= { paths: base.paths.slice(), pathSet: new Set(base.pathSet) };
      more.paths.push(path);
      more.pathSet.add(path);
    }
  }

  return {
    count,
    last,
    itemTurn: over(base.itemTurn, itemTurn, owned, most),
    closed: base.closed.length === 0 ? closed : base.closed.concat(closed),
    run,
    footers: over(base.footers, footers, owned, most),
    paths: more?.paths ?? base.paths,
    pathSet: more?.pathSet ?? base.pathSet,
    turnIds: over(base.turnIds, turnIds, owned, most),
  };
}

/** The turns read from the start (which holds no id that could repeat), with maps of their own. */
const built = (turns: readonly TurnState[], close: boolean): Built => extend(nothing(), turns, close, 16, true)!;

function displayOf(thread: ThreadState | null | undefined, shown: Built): ConversationDisplay {
  const turns = thread?.turns ?? [];
  const last = turns[turns.length - 1];
  const streamingTurnId = last?.status === "inProgress" ? last.id : null;
  const running = streamingTurnId !== null || thread?.status?.type === "active";
  const working =
    last !== undefined &&
    last.items.some(
      (i) => WORKING_TYPES.has(i.type) || (i.type === "agentMessage" && isNonBlank(i.text) && i.text.trim() !== ""),
    );
  const showThinking = streamingTurnId !== null && !working;
  const id = thread?.id ?? "";
  const tail = shown.last;
  const signature = tail ? `${id}:${shown.count}:${tail.id}:${itemLength(tail)}` : `${id}:0`;
  return {
    entries: shown.closed,
    itemTurn: shown.itemTurn,
    footers: shown.footers,
    sessionFilePaths: shown.paths,
    streamingTurnId,
    running,
    showThinking,
    signature,
  };
}

/** What the pane draws of a conversation, read from the start. */
export function conversationDisplay(thread: ThreadState | null | undefined): ConversationDisplay {
  return displayOf(thread, built(thread?.turns ?? [], true));
}

/**
 * The display of `left`'s turns followed by `right`'s, each read from its own
 * start with its last run of work left open, as a reading of all of them
 * would give; undefined when `right` repeats a turn or item id of `left`. It
 * costs the smaller of the two, and the copying of their entry lists. With
 * `owned`, `left`'s ids are added to `right`'s own maps (older turns read in
 * above what is kept), so that no map of the whole conversation is copied.
 */
function join(left: Built, right: Built, most: number, owned = false): Built | undefined {
  const [small, large] = left.itemTurn.size <= right.itemTurn.size ? [left, right] : [right, left];
  for (const id of small.itemTurn.keys()) if (large.itemTurn.has(id)) return undefined;
  for (const id of small.turnIds.keys()) if (large.turnIds.has(id)) return undefined;

  // The run of work `right` starts with goes on from the one `left` ends with.
  const opening =
    right.closed.length === 0 ? right.run : right.closed[0].kind === "process" ? right.closed[0].items : [];
  let closed: DisplayEntry[];
  let run: ThreadItem[];
  let last = right.last ?? left.last;
  let count = left.count + right.count;
  if (left.run.length === 0 || right.count === 0) {
    closed = left.closed.concat(right.closed);
    run = right.count === 0 ? left.run : right.run;
  } else {
    let joined: ThreadItem[];
    const [first, ...rest] = opening;
    if (first?.type === "reasoning" && left.last?.type === "reasoning") {
      const merged = mergedReasoning(left.last, first);
      joined = [...left.run.slice(0, -1), merged, ...rest];
      count -= 1;
      if (right.last === first) last = merged;
    } else {
      joined = [...left.run, ...opening];
    }
    if (right.closed.length === 0) {
      closed = left.closed;
      run = joined;
    } else {
      closed = left.closed.concat(
        opening.length > 0 ? [processEntry(joined)] : [processEntry(left.run), right.closed[0]],
        right.closed.slice(1),
      );
      run = right.run;
    }
  }

  let paths = left.paths;
  let pathSet = left.pathSet;
  if (left.paths.length === 0) {
    paths = right.paths;
    pathSet = right.pathSet;
  } else if (right.paths.some((path) => !left.pathSet.has(path))) {
    paths = [...left.paths, ...right.paths.filter((path) => !left.pathSet.has(path))];
    pathSet = new Set(paths);
  }

  // Either way round the maps hold different keys: `left`'s may go into `right`'s.
  const joined = <K, V>(a: ReadonlyMap<K, V>, b: ReadonlyMap<K, V>) =>
    owned ? over(b, a, true, most) : LayeredMap.over(a, b, most);
  return {
    count,
    last,
    itemTurn: joined(left.itemTurn, right.itemTurn),
    closed,
    run,
    footers: joined(left.footers, right.footers),
    paths,
    pathSet,
    turnIds: joined(left.turnIds, right.turnIds),
  };
}

// The layers a display kept between frames may have (its maps are its own,
// grown in place, so it has one unless a turn's ids could not be added).
const KEPT_LAYERS = 8;

/**
 * `conversationDisplay` for a conversation that changes at its ends: it keeps
 * the display of all turns before the last, and while those stay the same
 * records (a streamed frame, a finished item), reads only the last turn; turns
 * added before them (older turns read after the newest were drawn) are read
 * on their own and joined to what is kept.
 */
export function incrementalConversationDisplay(): (thread: ThreadState | null | undefined) => ConversationDisplay {
  let kept: { threadId: string; turns: readonly TurnState[]; shown: Built } | undefined;
  return (thread) => {
    const turns = thread?.turns ?? [];
    if (!thread || turns.length < 2) return conversationDisplay(thread);
    const head = turns.length - 1;
    // Where the kept turns now lie: all of them, in a row, before the last turn.
    let at = -1;
    if (kept?.threadId === thread.id && kept.turns.length <= head) {
      const keptTurns = kept.turns;
      const from = keptTurns[0] === turns[0] ? 0 : turns.indexOf(keptTurns[0]);
      if (from >= 0 && from + keptTurns.length <= head && keptTurns.every((turn, i) => turn === turns[from + i]))
        at = from;
    }
    if (!kept || at !== 0 || kept.turns.length !== head) {
      let shown: Built | undefined;
      if (kept && at >= 0) {
        const end = at + kept.turns.length;
        // What is kept is this reader's own: its maps take in the ids of the turns added (the
        // displays given out before, layered over them, still answer the same for their items).
        shown = at > 0 ? join(built(turns.slice(0, at), false), kept.shown, KEPT_LAYERS, true) : kept.shown;
        if (shown && end < head) shown = extend(shown, turns.slice(end, head), false, KEPT_LAYERS, true);
      }
      kept = { threadId: thread.id, turns: turns.slice(0, head), shown: shown ?? built(turns.slice(0, head), false) };
    }
    return displayOf(thread, extend(kept.shown, turns.slice(head), true) ?? built(turns, true));
  };
}

// ---------------------------------------------------------------------------
// Process blocks

export type ItemCategory =
  "reasoning" | "plan" | "command" | "file" | "tool" | "search" | "image" | "review" | "error" | "system";

export const CATEGORY_LABELS: Record<ItemCategory, string> = {
  reasoning: "思考",
  plan: "待办",
  command: "执行命令",
  file: "修改文件",
  tool: "工具调用",
  search: "网络搜索",
  image: "生成图片",
  review: "审查过程",
  error: "异常",
  system: "系统动作",
};

export function itemCategory(item: ThreadItem): ItemCategory {
  switch (item.type) {
    case "reasoning":
      return "reasoning";
    case "plan":
      return "plan";
    case "dynamicToolCall":
      return isTodoList(item) ? "plan" : "tool";
    case "commandExecution":
      return "command";
    case "fileChange":
      return "file";
    case "mcpToolCall":
    case "collabAgentToolCall":
    case "subAgentActivity":
      return "tool";
    case "webSearch":
      return "search";
    case "imageGeneration":
      return "image";
    case "enteredReviewMode":
    case "exitedReviewMode":
      return "review";
    case "turnError":
      return "error";
    default:
      return "system";
  }
}

/** "思考 · 执行命令 3": categories in order of first appearance, with counts above one. */
export function processSummary(items: readonly ThreadItem[]): string {
  const counts = new Map<ItemCategory, number>();
  for (const item of items) {
    const category = itemCategory(item);
    counts.set(category, (counts.get(category) ?? 0) + 1);
  }
  return [...counts]
    .map(([category, count]) => (count > 1 ? `${CATEGORY_LABELS[category]} ${count}` : CATEGORY_LABELS[category]))
    .join(" · ");
}

/** Runs of equal category inside a process block, reasoning runs merged again. */
export function processRuns(items: readonly ThreadItem[]): { category: ItemCategory; items: ThreadItem[] }[] {
  const runs: { category: ItemCategory; items: ThreadItem[] }[] = [];
  for (const item of items) {
    const category = itemCategory(item);
    const last = runs[runs.length - 1];
    if (last && last.category === category) last.items.push(item);
    else runs.push({ category, items: [item] });
  }
  return runs.map((run) => (run.category === "reasoning" ? { ...run, items: mergeReasoningRuns(run.items) } : run));
}

/** Whether an answer follows the block: a non-blank agent message before any user message. */
export function answerStartedAfter(entries: readonly DisplayEntry[], index: number): boolean {
  for (let at = index + 1; at < entries.length; at++) {
    const entry = entries[at];
    if (entry.kind !== "message") continue;
    const item = entry.items[0];
    if (item.type === "userMessage") return false;
    if (item.type === "agentMessage" && isNonBlank(item.text) && item.text.trim() !== "") return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Item texts

export const STATUS_LABELS: Record<string, string> = {
  inProgress: "进行中",
  completed: "已完成",
  failed: "失败",
  declined: "已拒绝",
  canceled: "已取消",
  cancelled: "已取消",
  started: "已开始",
  interrupted: "已中断",
};

export const statusLabel = (status: unknown): string =>
  isText(status) ? (STATUS_LABELS[status] ?? status) : status == null ? "" : String(status);

export function toDisplayText(value: unknown): string {
  if (value === null || value === undefined || value === "") return "";
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

export function isTodoList(item: ThreadItem): boolean {
  if (item.type !== "dynamicToolCall") return false;
  const tool = isText(item.tool) ? item.tool : "";
  if (tool.trim().toLowerCase().includes("todo") || tool.includes("待办")) return true;
  return isObject(item.arguments) && Array.isArray(item.arguments.todos);
}

const DONE = new Set(["completed", "complete", "done"]);

function todoTextOf(value: unknown): string {
  const source = isObject(value) ? value : undefined;
  const list = Array.isArray(value)
    ? value
    : source
      ? [source.todos, source.entries, source.items, source.tasks].find(Array.isArray)
      : undefined;
  const lines: string[] = [];
  for (const entry of list ?? []) {
    if (!isObject(entry)) continue;
    const text = [entry.content, entry.text, entry.title].find((v) => isNonBlank(v) && v.trim() !== "");
    if (!isText(text)) continue;
    const done = isText(entry.status) && DONE.has(entry.status.toLowerCase());
    const [first, ...rest] = text.split("\n");
    lines.push([`- [${done ? "x" : " "}] ${first}`, ...rest.map((line) => `  ${line}`)].join("\n"));
  }
  if (lines.length > 0) return lines.join("\n");
  if (source && isText(source.plan) && source.plan.trim()) return source.plan;
  if (source && isText(source.text) && source.text.trim()) return source.text;
  return "";
}

/** The Markdown task list of a to-do tool call. */
export function todoText(item: ThreadItem): string {
  return todoTextOf(item.arguments) || todoTextOf(item.contentItems);
}

/** The message a turn error shows: the inner error text of a JSON message, else the message. */
export function turnErrorMessage(message: string): string {
  try {
    const parsed: unknown = JSON.parse(message);
    if (isObject(parsed)) {
      const inner = isObject(parsed.error) ? parsed.error.message : parsed.message;
      if (isText(inner) && inner.trim()) return inner;
    }
  } catch {
    // Not JSON: shown as it is.
  }
  return message;
}

export function formatBytes(size: number): string {
  if (size < 1024) return `${size} B`;
  if (size < 1_048_576) return `${Math.ceil(size / 1024)} KB`;
  return `${(size / 1_048_576).toFixed(1)} MB`;
}

const pad = (n: number) => String(n).padStart(2, "0");

/**
 * A date and time as the interface writes them everywhere (2026/12/14 09:05:07),
 * whatever locale the web view happens to have.
 */
export function formatDateTime(value: Date | number): string {
  const date = typeof value === "number" ? new Date(value) : value;
  const time = `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
  return `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()} ${time}`;
}

/** The short and full texts of an answer's completion time (seconds or, from 10^12, milliseconds). */
export function formatAnswerTime(
  value: number | null | undefined,
  now: Date = new Date(),
): { iso: string; short: string; full: string } | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  const date = new Date(value >= 1e12 ? value : value * 1000);
  if (Number.isNaN(date.getTime())) return null;
  const sameDay =
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate();
  const time = `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  const short = sameDay ? time : `${date.getMonth() + 1}/${date.getDate()} ${time}`;
  return { iso: date.toISOString(), short, full: formatDateTime(date) };
}

export function sleepSeconds(durationMs: unknown): string {
  const ms = typeof durationMs === "number" && Number.isFinite(durationMs) ? Math.max(0, durationMs) : 0;
  return `${ms / 1000} 秒`;
}

/** Reasoning lines: the non-blank summaries, else the non-blank content. */
export function reasoningLines(item: ThreadItem): string[] {
  const summary = strings(item.summary).filter((s) => s.trim() !== "");
  return summary.length > 0 ? summary : strings(item.content).filter((s) => s.trim() !== "");
}

export const threadTitle = (thread: ThreadState | null | undefined, fallback = "新任务") =>
  (isNonBlank(thread?.name) && thread!.name) || (isNonBlank(thread?.preview) && thread!.preview) || fallback;
