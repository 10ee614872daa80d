// What a share holds: the messages a person may pick from a conversation, the
// reduced conversation that the share page is rendered from, and its title.

import { isObject, isText } from "./json";
import type { AgentKind } from "./kinds";
import type { ThreadItem, ThreadState, TurnState } from "./thread-model";
import { hasVisibleContent, shareableUserText, visibleUserText } from "./user-message";

export const DEFAULT_SHARE_TITLE = "Quellmar 会话";
export const NOTHING_SELECTED_TEXT = "请至少选择一条要分享的消息";
export const MAX_SHARE_TITLE_CHARS = 80;

export interface ShareSelection {
  turnId: string;
  itemId: string;
}

export interface SelectableMessage extends ShareSelection {
  /** JSON text of [turn id, item id]. */
  key: string;
  author: "user" | "agent";
  text: string;
  /** The turn's time in milliseconds, or null without one. */
  time: number | null;
}

export const selectionKey = (turnId: string, itemId: string) => JSON.stringify([turnId, itemId]);

/** A turn's completion (else start) time in ms; below 10^12 it is read as seconds. */
export function turnTimeMs(turn: TurnState): number | null {
  const value = turn.completedAt ?? turn.startedAt;
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return value < 1e12 ? value * 1000 : value;
}

/** The messages of finished turns that can be shared, in conversation order. */
export function selectableMessages(thread: ThreadState): SelectableMessage[] {
  const messages: SelectableMessage[] = [];
  for (const turn of thread.turns) {
    if (turn.status === "inProgress") continue;
    const time = turnTimeMs(turn);
    for (const item of turn.items) {
      if (item.type === "userMessage" && hasVisibleContent(item)) {
        const text = visibleUserText(item).trim();
        messages.push({
          key: selectionKey(turn.id, item.id),
          turnId: turn.id,
          itemId: item.id,
          author: "user",
          text,
          time,
        });
      } else if (item.type === "agentMessage" && isText(item.text) && item.text.trim() !== "") {
        const text = item.text.trim();
        messages.push({
          key: selectionKey(turn.id, item.id),
          turnId: turn.id,
          itemId: item.id,
          author: "agent",
          text,
          time,
        });
      }
    }
  }
  return messages;
}

/**
 * The keys picked when the dialog opens: every selectable message up to and
 * including the initial turn, or all of them when it is absent or unknown.
 */
export function initialSelection(messages: readonly SelectableMessage[], initialTurnId?: string): string[] {
  const last = initialTurnId === undefined ? -1 : messages.map((m) => m.turnId).lastIndexOf(initialTurnId);
  return (last < 0 ? messages : messages.slice(0, last + 1)).map((m) => m.key);
}

function shareUserMessage(item: ThreadItem, kind: AgentKind): ThreadItem {
  const content = Array.isArray(item.content) ? item.content : [];
  const text = shareableUserText(item, kind);
  const rest = content
    .filter((part) => !(isObject(part) && part.type === "text"))
    .map((part) => {
      if (!isObject(part)) return part;
      const { url: _url, path: _path, ...kept } = part;
      return kept;
    });
  return { ...item, content: text === "" ? rest : [{ type: "text", text }, ...rest] };
}

/**
 * The conversation as it is shared: only the picked messages of their turns,
 * attachments without addresses, no working folder. Throws the page's text
 * when nothing is picked.
 */
export function buildShareThread(thread: ThreadState, selections: readonly ShareSelection[]): ThreadState {
  const picked = new Map<string, Set<string>>();
  for (const { turnId, itemId } of selections) {
    if (!picked.has(turnId)) picked.set(turnId, new Set());
    picked.get(turnId)!.add(itemId);
  }
  const kind: AgentKind = thread.provider ?? "codex";
  const turns: TurnState[] = [];
  for (const turn of thread.turns) {
    const ids = picked.get(turn.id);
    if (!ids) continue;
    const items = turn.items
      .filter((item) => ids.has(item.id) && (item.type === "userMessage" || item.type === "agentMessage"))
      .map((item) => (item.type === "userMessage" ? shareUserMessage(item, kind) : item));
    if (items.length > 0) turns.push({ ...turn, error: null, items });
  }
  if (turns.length === 0) throw new Error(NOTHING_SELECTED_TEXT);
  const gitInfo = isObject(thread.gitInfo)
    ? { sha: thread.gitInfo.sha ?? null, branch: thread.gitInfo.branch ?? null, originUrl: null }
    : null;
  return {
    ...thread,
    preview: thread.name || DEFAULT_SHARE_TITLE,
    cwd: "",
    forkedFromId: null,
    gitInfo,
    availableCommands: [],
    status: { type: "idle" },
    turns,
  };
}

/** The title sent with a share: name, else preview, else the default, at most 80 characters. */
export function shareTitleOf(thread: Pick<ThreadState, "name" | "preview">): string {
  const title = thread.name || thread.preview || DEFAULT_SHARE_TITLE;
  return Array.from(title).slice(0, MAX_SHARE_TITLE_CHARS).join("");
}
