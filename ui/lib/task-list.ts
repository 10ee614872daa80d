// The task list's rules: status badges, relative times, projects and groups,
// and the visible list under search and filters.

import { isObject, isText } from "./json";
import { displayName, isAgentKind, type AgentKind } from "./kinds";
import { lastTurn, recencyOf, type ThreadState } from "./thread-model";

export type BadgeKind = "waiting" | "running" | "error" | "warning" | "success";

export interface TaskStatusBadge {
  kind: BadgeKind;
  label: string;
  loading: boolean;
  dotOnly: boolean;
}

export interface BadgeInputs {
  queued: boolean;
  approval: boolean;
  inputRequest: boolean;
  unread: boolean;
  /** The turn a Stop was pressed for and that has not ended yet, if any. */
  stoppingTurnId?: string;
}

const WORK_TYPES = new Set(["agentMessage", "commandExecution", "fileChange", "mcpToolCall", "plan", "webSearch"]);
const NETWORK =
  /network|offline|disconnect|connection|connect|timeout|timed out|socket|fetch|http\s*\d|网络|连接|超时/i;

function errorText(error: unknown): string {
  if (!isObject(error)) return "";
  const info = error.codexErrorInfo;
  const infoText = info === undefined || info === null ? "" : isText(info) ? info : JSON.stringify(info);
  return [error.message, error.additionalDetails, infoText].filter((p) => isText(p) && p !== "").join(" ");
}

export function taskStatusBadge(thread: ThreadState, inputs: BadgeInputs): TaskStatusBadge | null {
  const flags = thread.status?.activeFlags ?? [];
  const turn = lastTurn(thread);
  const badge = (kind: BadgeKind, label: string, loading = false, dotOnly = false) => ({
    kind,
    label,
    loading,
    dotOnly,
  });
  if (inputs.inputRequest || flags.includes("waitingOnUserInput")) return badge("waiting", "待回答");
  if (inputs.approval || flags.includes("waitingOnApproval")) return badge("waiting", "待审批");
  if (inputs.queued) return badge("running", "排队中", true);
  if (turn?.status === "inProgress" || thread.status?.type === "active") {
    // A list entry may not hold the turn yet under the id its Stop names.
    const stopping =
      inputs.stoppingTurnId !== undefined &&
      !thread.turns.some((t) => t.id === inputs.stoppingTurnId && t.status !== "inProgress");
    if (stopping) return badge("running", "停止中", true);
    const items = turn?.items ?? [];
    const thinking = items[items.length - 1]?.type === "reasoning" || !items.some((i) => WORK_TYPES.has(i.type));
    return badge("running", thinking ? "思考中" : "执行中", true);
  }
  if (turn?.status === "failed" || (turn?.status === "interrupted" && turn.error && turn.error.willRetry !== true)) {
    return badge("error", NETWORK.test(errorText(turn.error)) ? "网络异常" : "AI 异常");
  }
  if (thread.status?.type === "systemError") return badge("error", "AI 异常");
  if (turn?.status === "interrupted") return badge("warning", "已中断");
  if (turn?.status === "completed" && inputs.unread) return badge("success", "已完成");
  if (inputs.unread) return badge("success", "有新结果", false, true);
  return null;
}

export function relativeTime(recencySeconds: number, nowMs: number): string {
  const d = Math.max(0, nowMs - recencySeconds * 1000);
  if (d < 60_000) return "刚刚";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} 小时`;
  return new Date(recencySeconds * 1000).toLocaleDateString("zh-CN", { month: "numeric", day: "numeric" });
}

export const TEMPORARY_KEY = "__temporary__";
export const TEMPORARY_NAME = "临时会话";

export const normalisedPath = (cwd: unknown) => (isText(cwd) ? cwd.trim().replace(/[/\\]+$/, "") : "");

export const isTemporaryThread = (thread: ThreadState) =>
  thread.unassociatedProject === true || thread.ephemeral === true || normalisedPath(thread.cwd) === "";

export const groupKey = (thread: ThreadState) =>
  isTemporaryThread(thread) ? TEMPORARY_KEY : normalisedPath(thread.cwd);

export function projectName(thread: ThreadState): string {
  if (isTemporaryThread(thread)) return TEMPORARY_NAME;
  const segments = normalisedPath(thread.cwd).split(/[/\\]/).filter(Boolean);
  return segments[segments.length - 1] ?? "默认项目";
}

export const threadKind = (thread: ThreadState, fallback: AgentKind): AgentKind =>
  isAgentKind(thread.provider) ? thread.provider : fallback;

export interface ProjectGroup {
  kind: "project" | "temporary";
  key: string;
  path: string;
  name: string;
  threads: ThreadState[];
  recencyAt: number;
}

/** The visible list: searched (name, preview, folder, supplier, agent), newest first. */
export function visibleThreads(
  threads: readonly ThreadState[],
  search: string,
  fallbackKind: AgentKind,
  projects: ReadonlySet<string> = new Set(),
): ThreadState[] {
  const needle = search.trim().toLocaleLowerCase();
  return threads
    .filter((t) => projects.size === 0 || projects.has(groupKey(t)))
    .filter((t) => {
      if (!needle) return true;
      const text = [
        t.name ?? "",
        t.preview ?? "",
        t.cwd ?? "",
        t.modelProvider ?? "",
        displayName(threadKind(t, fallbackKind)),
      ]
        .join(" ")
        .toLocaleLowerCase();
      return text.includes(needle);
    })
    .sort((a, b) => recencyOf(b) - recencyOf(a) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

export function projectGroups(visible: readonly ThreadState[]): ProjectGroup[] {
  const groups = new Map<string, ProjectGroup>();
  for (const thread of visible) {
    const key = groupKey(thread);
    let group = groups.get(key);
    if (!group) {
      const temporary = key === TEMPORARY_KEY;
      group = {
        kind: temporary ? "temporary" : "project",
        key,
        path: temporary ? "" : key,
        name: projectName(thread),
        threads: [],
        recencyAt: recencyOf(thread),
      };
      groups.set(key, group);
    }
    group.threads.push(thread);
    group.recencyAt = Math.max(group.recencyAt, recencyOf(thread));
  }
  return [...groups.values()].sort(
    (a, b) =>
      Number(a.kind === "temporary") - Number(b.kind === "temporary") ||
      b.recencyAt - a.recencyAt ||
      a.name.localeCompare(b.name),
  );
}

/** Where a menu or form of this size opens near a point, kept 8 px inside the window. */
export function placeWithin(
  x: number,
  y: number,
  width: number,
  height: number,
  windowWidth: number,
  windowHeight: number,
): { x: number; y: number } {
  return {
    x: Math.max(8, Math.min(x, windowWidth - width - 8)),
    y: Math.max(8, Math.min(y, windowHeight - height - 8)),
  };
}

export interface FilterOption {
  key: string;
  name: string;
  count: number;
  path?: string;
}

export const providerKey = (thread: ThreadState, fallback: AgentKind) =>
  `${threadKind(thread, fallback)}\u0000${(thread.modelProvider ?? "").trim()}`;

/** One option per agent kind and model supplier, named after the supplier's configuration. */
export function providerOptions(
  threads: readonly ThreadState[],
  fallback: AgentKind,
  supplierName: (kind: AgentKind, id: string) => string | undefined,
  severalKinds: boolean,
): FilterOption[] {
  const options = new Map<string, FilterOption & { kind: AgentKind }>();
  for (const thread of threads) {
    const key = providerKey(thread, fallback);
    const known = options.get(key);
    if (known) {
      known.count += 1;
      continue;
    }
    const kind = threadKind(thread, fallback);
    const id = (thread.modelProvider ?? "").trim();
    let name = displayName(kind);
    if (id) {
      const configured = supplierName(kind, id)?.trim() || id;
      name = severalKinds ? `${displayName(kind)} · ${configured}` : configured;
    }
    options.set(key, { key, name, count: 1, kind });
  }
  return [...options.values()]
    .sort(
      (a, b) =>
        displayName(a.kind).localeCompare(displayName(b.kind)) ||
        a.name.localeCompare(b.name) ||
        a.key.localeCompare(b.key),
    )
    .map(({ key, name, count }) => ({ key, name, count }));
}

/** One option per project folder, and one for the temporary conversations; projects first. */
export function projectOptions(threads: readonly ThreadState[]): FilterOption[] {
  const options = new Map<string, FilterOption>();
  for (const thread of threads) {
    const key = groupKey(thread);
    const known = options.get(key);
    if (known) known.count += 1;
    else
      options.set(key, {
        key,
        name: projectName(thread),
        count: 1,
        ...(key === TEMPORARY_KEY ? {} : { path: key }),
      });
  }
  return [...options.values()].sort(
    (a, b) =>
      Number(a.key === TEMPORARY_KEY) - Number(b.key === TEMPORARY_KEY) ||
      a.name.localeCompare(b.name) ||
      (a.path ?? "").localeCompare(b.path ?? ""),
  );
}

/** Conversations that pass both filters (an empty selection passes all). */
export function filterThreads(
  threads: readonly ThreadState[],
  fallback: AgentKind,
  providers: ReadonlySet<string>,
  projects: ReadonlySet<string>,
): ThreadState[] {
  return threads.filter(
    (t) =>
      (providers.size === 0 || providers.has(providerKey(t, fallback))) &&
      (projects.size === 0 || projects.has(groupKey(t))),
  );
}
