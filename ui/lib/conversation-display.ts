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
  items: ThreadItem[];
  itemTurn: Map<string, string>;
  entries: DisplayEntry[];
  footers: Map<string, AnswerFooterMeta>;
  sessionFilePaths: string[];
  streamingTurnId: string | null;
  running: boolean;
  showThinking: boolean;
  signature: string;
}

const MESSAGE_TYPES = new Set(["userMessage", "agentMessage", "imageView", "turnError"]);
const WORKING_TYPES = new Set(["reasoning", "commandExecution", "fileChange", "mcpToolCall", "plan", "webSearch"]);

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter(isText) : []);

/** Consecutive reasoning items become one, with the first one's id. */
function mergeReasoningRuns(items: readonly ThreadItem[]): ThreadItem[] {
  const out: ThreadItem[] = [];
  for (const item of items) {
    const previous = out[out.length - 1];
    if (item.type === "reasoning" && previous?.type === "reasoning") {
      out[out.length - 1] = {
        ...previous,
        summary: [...strings(previous.summary), ...strings(item.summary)],
        content: [...strings(previous.content), ...strings(item.content)],
      };
    } else {
      out.push(item);
    }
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

function displayItemsOf(turns: readonly TurnState[], itemTurn: Map<string, string>): ThreadItem[] {
  const items: ThreadItem[] = [];
  for (const turn of turns) {
    let hasTurnError = false;
    for (const item of turn.items) {
      if (item.type === "turnError") hasTurnError = true;
      if (item.type === "userMessage" && !hasVisibleContent(item)) continue;
      items.push(item);
      itemTurn.set(item.id, turn.id);
    }
    if (turn.error && !hasTurnError) {
      const id = `${turn.id}-error`;
      items.push({ type: "turnError", id, error: turn.error as unknown as JsonObject });
      itemTurn.set(id, turn.id);
    }
  }
  return mergeReasoningRuns(items);
}

function entriesOf(items: readonly ThreadItem[]): DisplayEntry[] {
  const entries: DisplayEntry[] = [];
  let run: ThreadItem[] = [];
  const close = () => {
    if (run.length > 0) entries.push({ id: run[0].id, kind: "process", items: run });
    run = [];
  };
  for (const item of items) {
    if (MESSAGE_TYPES.has(item.type)) {
      close();
      entries.push({ id: item.id, kind: "message", items: [item] });
    } else {
      run.push(item);
    }
  }
  close();
  return entries;
}

function sessionPathsOf(items: readonly ThreadItem[]): string[] {
  const paths = new Set<string>();
  for (const item of items) {
    if (item.type === "imageView" && isNonBlank(item.path)) paths.add(item.path);
    if (item.type === "imageGeneration" && isNonBlank(item.savedPath)) paths.add(item.savedPath);
    if (item.type === "userMessage") {
      for (const part of Array.isArray(item.content) ? item.content : []) {
        if (isObject(part) && part.type === "localImage" && isNonBlank(part.path)) paths.add(part.path);
      }
      for (const file of userMessageAttachments(item)) paths.add(file.path);
    }
  }
  return [...paths];
}

export function conversationDisplay(thread: ThreadState | null | undefined): ConversationDisplay {
  const itemTurn = new Map<string, string>();
  const turns = thread?.turns ?? [];
  const items = displayItemsOf(turns, itemTurn);
  const footers = new Map<string, AnswerFooterMeta>();
  for (const turn of turns) {
    if (turn.status === "inProgress" || !turn.items.some((i) => i.type === "agentMessage")) continue;
    const own = items.filter((i) => itemTurn.get(i.id) === turn.id);
    const last = own[own.length - 1];
    if (!last) continue;
    const users = own.filter((i) => i.type === "userMessage");
    footers.set(last.id, {
      userMessage: users[users.length - 1] ?? null,
      forkBeforeTurnId: turn.id,
      completedAt: turn.completedAt,
    });
  }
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
  const tail = items[items.length - 1];
  const signature = tail ? `${id}:${items.length}:${tail.id}:${itemLength(tail)}` : `${id}:0`;
  return {
    items,
    itemTurn,
    entries: entriesOf(items),
    footers,
    sessionFilePaths: sessionPathsOf(items),
    streamingTurnId,
    running,
    showThinking,
    signature,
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
  for (const entry of entries.slice(index + 1)) {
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
