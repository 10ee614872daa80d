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

/** The questions of `requests` that belong to `thread`, by turn. */
function pendingOf<R extends OutlineRequest>(thread: ThreadState | null, requests: readonly R[]) {
  const pending = thread ? requests.filter((r) => r.threadId === thread.id) : [...requests];
  const byTurn = new Map<string, R[]>();
  for (const request of pending) {
    const list = byTurn.get(request.turnId);
    if (list) list.push(request);
    else byTurn.set(request.turnId, [request]);
  }
  return { pending, byTurn };
}

export function activityOutline<R extends OutlineRequest>(
  thread: ThreadState | null,
  requests: readonly R[],
): { groups: OutlineGroup<R>[]; orphans: R[] } {
  const { pending, byTurn } = pendingOf(thread, requests);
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

const sameGroup = (a: OutlineGroup<never>, b: OutlineGroup<never>) =>
  a.key === b.key &&
  a.item === b.item &&
  a.previousTurnId === b.previousTurnId &&
  a.activity.length === b.activity.length &&
  a.activity.every((item, i) => item === b.activity[i]);

/**
 * `activityOutline` for a conversation that changes at its ends: the groups
 * of the turns before the last are kept while those stay the same records,
 * older turns read in above cost only their own groups, and while the last
 * turn streams an answer (no prompt or finished action changes) the groups
 * stay the very same list.
 */
export function incrementalActivityOutline<R extends OutlineRequest>(): (
  thread: ThreadState | null,
  requests: readonly R[],
) => { groups: OutlineGroup<R>[]; orphans: R[] } {
  /** The groups of the turns before the last. */
  let kept: { threadId: string; turns: readonly TurnState[]; groups: OutlineGroup<never>[] } | undefined;
  /** The list given out: the kept groups it was made of, the last turn's, and the whole. */
  let shown = {
    kept: [] as OutlineGroup<never>[],
    last: [] as OutlineGroup<never>[],
    groups: [] as OutlineGroup<never>[],
  };
  let answered: { groups: OutlineGroup<never>[]; requests: readonly R[]; threadId: string | undefined } | undefined;
  let answer: { groups: OutlineGroup<R>[]; orphans: R[] } = { groups: [], orphans: [] };
  const groupsOf = (turns: readonly TurnState[], from: number, to: number) => {
    const groups: OutlineGroup<never>[] = [];
    for (let i = from; i < to; i++) groups.push(...groupsOfTurn(turns[i], i > 0 ? turns[i - 1].id : null));
    return groups;
  };
  return (thread, requests) => {
    const turns = thread?.turns ?? [];
    const head = Math.max(0, turns.length - 1);
    // Where the kept turns now lie: all of them, in a row, before the last turn.
    let at = -1;
    if (thread && kept?.threadId === thread.id && kept.turns.length > 0 && kept.turns.length <= head) {
      const keptTurns = kept.turns;
      const from = keptTurns[0] === turns[0] ? 0 : turns.indexOf(keptTurns[0]);
      if (from >= 0 && from + keptTurns.length <= head && keptTurns.every((turn, i) => turn === turns[from + i]))
        at = from;
    }
    if (!kept || at !== 0 || kept.turns.length !== head) {
      let groups: OutlineGroup<never>[];
      if (kept && at >= 0) {
        // Turns read in above: the first kept turn follows another now, so its groups are made again.
        const firstTurn = kept.turns[0];
        let skip = 0;
        while (skip < kept.groups.length && kept.groups[skip].turnId === firstTurn.id) skip += 1;
        groups = at > 0 ? groupsOf(turns, 0, at + 1).concat(kept.groups.slice(skip)) : kept.groups;
        const end = at + kept.turns.length;
        if (end < head) groups = groups.concat(groupsOf(turns, end, head));
      } else {
        groups = groupsOf(turns, 0, head);
      }
      kept = { threadId: thread?.id ?? "", turns: turns.slice(0, head), groups };
    }
    const last = turns.length > 0 ? groupsOfTurn(turns[head], head > 0 ? turns[head - 1].id : null) : [];
    // An answer streaming in the last turn changes none of its groups: the list stays the same.
    const same =
      shown.kept === kept.groups &&
      shown.last.length === last.length &&
      last.every((group, i) => sameGroup(group, shown.last[i]));
    if (!same) shown = { kept: kept.groups, last, groups: kept.groups.concat(last) };

    if (answered?.groups === shown.groups && answered.requests === requests && answered.threadId === thread?.id)
      return answer;
    answered = { groups: shown.groups, requests, threadId: thread?.id };
    const { pending, byTurn } = pendingOf(thread, requests);
    if (pending.length === 0) {
      answer = { groups: shown.groups, orphans: [] };
      return answer;
    }
    // The last prompt of a turn carries its questions: looked for from the end, where questions are asked.
    const groups: OutlineGroup<R>[] = shown.groups.slice();
    const carried = new Set<R>();
    for (const [turnId, list] of byTurn) {
      for (let i = groups.length - 1; i >= 0; i--) {
        if (groups[i].turnId !== turnId) continue;
        groups[i] = { ...groups[i], requests: list };
        list.forEach((r) => carried.add(r));
        break;
      }
    }
    answer = { groups, orphans: pending.filter((r) => !carried.has(r)) };
    return answer;
  };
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
