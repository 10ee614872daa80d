// The activity pane's outline of a conversation: one group per visible user
// prompt, the last prompt of a turn carrying that turn's open questions and
// finished actions; questions no prompt carries are orphans.

import { isObject, isText } from "./json";
import type { ThreadItem, ThreadState, TurnState } from "./thread-model";
import { hasVisibleContent } from "./user-message";

export interface OutlineRequest {
  threadId: string;
  turnId: string;
}

export interface OutlineGroup<R extends OutlineRequest> {
  key: string;
  item: ThreadItem;
  turnId: string;
  previousTurnId: string | null;
  requests: R[];
  activity: ThreadItem[];
}

const ACTION_TYPES = new Set(["commandExecution", "fileChange", "mcpToolCall"]);
const FINISHED = new Set(["completed", "failed", "declined", "canceled", "cancelled"]);
export const ORPHAN_KEY = "__orphan__";

// The groups of a turn without its questions, kept while the turn (and the
// turn before it) stay the same records: an answer streaming in the last turn
// reads that turn again, not the whole conversation.
const turnGroups = new WeakMap<TurnState, { previousTurnId: string | null; groups: OutlineGroup<never>[] }>();
const NO_REQUESTS: never[] = [];

function groupsOfTurn(turn: TurnState, previousTurnId: string | null): OutlineGroup<never>[] {
  const known = turnGroups.get(turn);
  if (known && known.previousTurnId === previousTurnId) return known.groups;
  const prompts = turn.items.filter((item) => item.type === "userMessage" && hasVisibleContent(item));
  const groups = prompts.map((item, at) => ({
    key: `${turn.id}-${item.id}`,
    item,
    turnId: turn.id,
    previousTurnId,
    requests: NO_REQUESTS,
    activity:
      at === prompts.length - 1
        ? turn.items.filter((i) => ACTION_TYPES.has(i.type) && isText(i.status) && FINISHED.has(i.status))
        : [],
  }));
  turnGroups.set(turn, { previousTurnId, groups });
  return groups;
}

export function activityOutline<R extends OutlineRequest>(
  thread: ThreadState | null,
  requests: readonly R[],
): { groups: OutlineGroup<R>[]; orphans: R[] } {
  const pending = thread ? requests.filter((r) => r.threadId === thread.id) : [...requests];
  const byTurn = new Map<string, R[]>();
  for (const request of pending) {
    const list = byTurn.get(request.turnId);
    if (list) list.push(request);
    else byTurn.set(request.turnId, [request]);
  }
  const groups: OutlineGroup<R>[] = [];
  const carried = new Set<R>();
  const turns = thread?.turns ?? [];
  turns.forEach((turn, index) => {
    const own = groupsOfTurn(turn, index > 0 ? turns[index - 1].id : null);
    const asked = byTurn.get(turn.id);
    if (!asked || own.length === 0) {
      for (const group of own) groups.push(group);
      return;
    }
    // The last prompt of the turn carries its questions.
    for (let i = 0; i < own.length - 1; i++) groups.push(own[i]);
    asked.forEach((r) => carried.add(r));
    groups.push({ ...own[own.length - 1], requests: asked });
  });
  return { groups, orphans: pending.filter((r) => !carried.has(r)) };
}

export function activityStatusLabel(type: string, status: unknown): string {
  switch (status) {
    case "inProgress":
      return "进行中";
    case "completed":
      return type === "commandExecution" ? "已执行" : "已完成";
    case "failed":
      return "失败";
    case "declined":
    case "canceled":
    case "cancelled":
      return "已取消";
    default:
      return isText(status) ? status : "";
  }
}

const CHANGE_KINDS: Record<string, string> = { add: "新增", update: "修改", delete: "删除", move: "移动" };

export function changeKindLabel(kind: unknown): string {
  const text = isObject(kind) && isText(kind.type) ? kind.type : isText(kind) ? kind : "";
  return CHANGE_KINDS[text] ?? text;
}

export function diffLineClass(line: string): string {
  if (line.startsWith("+++") || line.startsWith("---")) return "is-meta";
  if (line.startsWith("+")) return "is-addition";
  if (line.startsWith("-")) return "is-deletion";
  if (line.startsWith("@@")) return "is-hunk";
  if (line.startsWith("diff --git") || line.startsWith("index ")) return "is-meta";
  return "";
}

const POLICIES: Record<string, string> = {
  "on-request": "按需审批",
  untrusted: "可信命令",
  never: "不审批",
  granular: "细分审批",
};
const SANDBOXES: Record<string, string> = {
  "read-only": "只读",
  "workspace-write": "工作区",
  "danger-full-access": "完全访问",
};

export const policyLabel = (policy: unknown) => (isText(policy) && policy ? (POLICIES[policy] ?? policy) : "默认");
export const sandboxLabel = (sandbox: unknown) =>
  isText(sandbox) && sandbox ? (SANDBOXES[sandbox] ?? sandbox) : "默认";
