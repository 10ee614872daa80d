// Every agent message that reaches the page: notifications become changes of
// the conversations, requests become approvals and questions for the user.
// Streamed deltas are buffered and applied once per animation frame.
//
// Pending requests are keyed by agent kind and request id together: two
// agents may use the same id, and an answer must reach the one that asked.

import { isNonBlank, isObject, isText, paramsOf, textForm, type JsonObject } from "../lib/json";
import { isProviderKind, PROVIDER_MARKER, type ProviderKind } from "../lib/kinds";
import {
  addTurnError,
  applyDelta,
  normaliseItem,
  normaliseThread,
  upsertItem,
  upsertTurn,
  type DeltaKind,
  type StreamDelta,
  type ThreadState,
  type TurnError,
} from "../lib/thread-model";
import { loadSkills, skillsFolder } from "./connection";
import type { PageState } from "./page-state";
import { acknowledgeQueued, markThreadRead } from "./queue";
import { refreshShares } from "./shares";
import {
  matchesPendingCreation,
  readThread,
  refreshThreadList,
  removeThreadLocally,
  updateActiveThread,
  updateThread,
  upsertListEntry,
} from "./threads";

export type ApprovalKind = "command" | "file-change" | "permissions" | "mcp" | "tool";

export interface McpRequest {
  method: string;
  serverName: string;
  mode: string;
  message: string;
  url: string | null;
  elicitationId: string | null;
  meta: unknown;
  requestedSchema: unknown;
  rawParams: JsonObject;
}

export interface Approval {
  /** The agent's request id as received; answered with it unchanged. */
  id: unknown;
  /** The agent that asked; with `id` it names the request. */
  provider?: ProviderKind;
  kind: ApprovalKind;
  threadId: string;
  turnId: string;
  itemId: string;
  title: string;
  reason: unknown;
  command?: unknown;
  cwd?: unknown;
  networkApprovalContext?: { host: string; protocol: string } | null;
  grantRoot?: unknown;
  permissions?: unknown;
  mcpRequest?: McpRequest;
  availableDecisions?: unknown;
  startedAtMs: number;
}

export interface InputRequest {
  id: unknown;
  provider?: ProviderKind;
  threadId: string;
  turnId: string;
  itemId: string;
  questions: unknown[];
}

/** The key of a pending request: the kind that asked and the id as it was sent. */
export function requestKey(provider: ProviderKind | undefined, id: unknown): string {
  return `${provider ?? ""}\u0000${typeof id}\u0000${textForm(id)}`;
}

const sameRequest = (a: { provider?: ProviderKind; id: unknown }, b: { provider?: ProviderKind; id: unknown }) =>
  requestKey(a.provider, a.id) === requestKey(b.provider, b.id);

export function isAutoAcceptable(approval: Approval): boolean {
  if (approval.kind !== "mcp") return true;
  return approval.mcpRequest?.mode === "confirmation" && approval.mcpRequest.requestedSchema == null;
}

// ---------------------------------------------------------------------------
// The handler

function markerOf(params: JsonObject): ProviderKind | undefined {
  const marker = params[PROVIDER_MARKER];
  return isProviderKind(marker) ? marker : undefined;
}

/** The conversation a request belongs to: its thread id, else the one holding its turn or item. */
function requestThread(page: PageState, params: JsonObject): string {
  if (isNonBlank(params.threadId)) return params.threadId;
  const turnId = isText(params.turnId) ? params.turnId : undefined;
  const itemId = isText(params.itemId) ? params.itemId : undefined;
  if (turnId !== undefined || itemId !== undefined) {
    const open = page.state.activeThread;
    const candidates = open ? [open, ...page.state.threads] : page.state.threads;
    for (const thread of candidates) {
      const holds = thread.turns.some(
        (turn) => turn.id === turnId || (itemId !== undefined && turn.items.some((item) => item.id === itemId)),
      );
      if (holds) return thread.id;
    }
  }
  return page.state.activeThread?.id ?? "";
}

const APPROVAL_METHODS: Record<string, ApprovalKind> = {
  "item/commandExecution/requestApproval": "command",
  "item/fileChange/requestApproval": "file-change",
  "item/permissions/requestApproval": "permissions",
  "mcpServer/elicitation/request": "mcp",
};

const DELTA_METHODS: Record<string, { kind: DeltaKind; index?: string }> = {
  "item/agentMessage/delta": { kind: "agentMessage" },
  "item/plan/delta": { kind: "plan" },
  "item/reasoning/summaryTextDelta": { kind: "reasoningSummary", index: "summaryIndex" },
  "item/reasoning/textDelta": { kind: "reasoningContent", index: "contentIndex" },
  "item/commandExecution/outputDelta": { kind: "commandExecution" },
};

function approvalKindOf(method: string): ApprovalKind | undefined {
  const known = APPROVAL_METHODS[method];
  if (known) return known;
  if (method.startsWith("item/") && method.endsWith("/requestApproval")) return "tool";
  return undefined;
}

export function handleAgentMessage(page: PageState, message: JsonObject): void {
  if (!isText(message.method)) return;
  const method = message.method;
  const params = paramsOf(message);
  const isRequest = "id" in message;
  const threadId = isText(params.threadId) ? params.threadId : undefined;
  const target = threadId ?? page.state.activeThread?.id;

  if (method === "skills/changed") {
    void loadSkills(page, skillsFolder(page));
    return;
  }
  if (method === "quellmar/share/changed") {
    void refreshShares(page);
    return;
  }
  const approvalKind = isRequest ? approvalKindOf(method) : undefined;
  if (approvalKind) {
    addApproval(page, buildApproval(page, approvalKind, message.id, method, params));
    return;
  }
  if (method === "item/tool/requestUserInput" && isRequest) {
    const request: InputRequest = {
      id: message.id,
      provider: markerOf(params),
      threadId: requestThread(page, params),
      turnId: textForm(params.turnId),
      itemId: textForm(params.itemId),
      questions: Array.isArray(params.questions) ? params.questions : [],
    };
    page.set({ inputRequests: [...page.state.inputRequests.filter((r) => !sameRequest(r, request)), request] });
    return;
  }

  switch (method) {
    case "serverRequest/resolved": {
      if (!("requestId" in params)) return;
      const resolved = { provider: markerOf(params), id: params.requestId };
      page.set({
        approvals: page.state.approvals.filter((a) => !sameRequest(a, resolved)),
        inputRequests: page.state.inputRequests.filter((r) => !sameRequest(r, resolved)),
      });
      return;
    }
    case "thread/started":
      threadStarted(page, params);
      return;
    case "thread/archived":
    case "thread/deleted":
      if (threadId) removeThreadLocally(page, threadId, method === "thread/archived");
      return;
    case "thread/unarchived":
      void refreshThreadList(page);
      return;
    case "thread/closed":
      if (threadId) updateThread(page, threadId, (t) => ({ ...t, status: { type: "notLoaded" } }));
      return;
    case "thread/status/changed": {
      if (!threadId) return;
      const status = isObject(params.status) ? params.status : { type: textForm(params.status) };
      updateThread(page, threadId, (t) => ({ ...t, status: status as unknown as ThreadState["status"] }));
      if (status.type !== "active") {
        void readThread(page, threadId);
        page.dispatchQueue(threadId);
      }
      return;
    }
    case "thread/name/updated":
      if (threadId) updateThread(page, threadId, (t) => ({ ...t, name: textForm(params.name) }));
      return;
    case "quellmar/commands/updated":
      commandsUpdated(page, params);
      return;
    case "error":
      if (target) turnErrorReported(page, target, params);
      return;
    case "turn/started":
    case "turn/completed":
      if (target) turnChanged(page, target, method === "turn/completed", params);
      return;
    case "item/started":
    case "item/completed":
      itemChanged(page, method === "item/completed", params);
      return;
  }
  const delta = DELTA_METHODS[method];
  if (delta) {
    const open = page.state.activeThread;
    // Deltas are drawn for the open conversation only; others are read when their turn ends.
    if (!open || (threadId !== undefined && threadId !== open.id)) return;
    const index = delta.index
      ? typeof params[delta.index] === "number"
        ? (params[delta.index] as number)
        : 0
      : undefined;
    queueDelta(page, {
      threadId: open.id,
      turnId: textForm(params.turnId),
      itemId: textForm(params.itemId),
      kind: delta.kind,
      delta: textForm(params.delta),
      ...(index === undefined ? {} : { index }),
    });
  }
}

// ---------------------------------------------------------------------------
// Approvals and questions

const textOr = (value: unknown, fallback: string) => (isText(value) ? value : fallback);

function buildApproval(page: PageState, kind: ApprovalKind, id: unknown, method: string, params: JsonObject): Approval {
  const base = {
    id,
    provider: markerOf(params),
    kind,
    threadId: requestThread(page, params),
    startedAtMs: typeof params.startedAtMs === "number" ? params.startedAtMs : page.env.now(),
  };
  switch (kind) {
    case "command": {
      const context = isObject(params.networkApprovalContext)
        ? {
            host: textOr(params.networkApprovalContext.host, ""),
            protocol: textOr(params.networkApprovalContext.protocol, ""),
          }
        : null;
      return {
        ...base,
        title: context && context.host !== "" ? "允许网络访问" : "允许执行命令",
        turnId: textForm(params.turnId),
        itemId: textForm(params.itemId),
        reason: params.reason,
        command: params.command,
        cwd: params.cwd,
        networkApprovalContext: context,
        availableDecisions: params.availableDecisions,
      };
    }
    case "file-change":
      return {
        ...base,
        title: "允许修改文件",
        turnId: textForm(params.turnId),
        itemId: textForm(params.itemId),
        reason: params.reason,
        grantRoot: params.grantRoot,
      };
    case "permissions":
      return {
        ...base,
        title: "允许额外权限",
        turnId: textForm(params.turnId),
        itemId: textForm(params.itemId),
        reason: params.reason,
        cwd: params.cwd,
        permissions: params.permissions,
      };
    case "mcp": {
      const server = isNonBlank(params.serverName) ? params.serverName : "MCP";
      const mode = textOr(params.mode, "confirmation");
      const text = isText(params.message)
        ? params.message
        : isText(params.reason)
          ? params.reason
          : `${server} 请求你的确认`;
      const elicitationId = isText(params.elicitationId) ? params.elicitationId : null;
      return {
        ...base,
        title: isNonBlank(params.title) ? params.title : `${server} 请求确认`,
        turnId: textOr(params.turnId, ""),
        itemId: isText(params.itemId) ? params.itemId : (elicitationId ?? `mcp-${textForm(id)}`),
        reason: text,
        mcpRequest: {
          method,
          serverName: server,
          mode,
          message: text,
          url: isText(params.url) ? params.url : null,
          elicitationId,
          meta: params._meta ?? null,
          requestedSchema: params.requestedSchema ?? null,
          rawParams: params,
        },
      };
    }
    case "tool": {
      const tool = isText(params.toolName) ? params.toolName : isText(params.tool) ? params.tool : undefined;
      return {
        ...base,
        title: isText(params.title)
          ? params.title
          : tool === "browser"
            ? "允许访问网页"
            : tool !== undefined
              ? `允许使用 ${tool}`
              : "允许使用工具",
        turnId: textOr(params.turnId, ""),
        itemId: isText(params.itemId) ? params.itemId : (tool ?? "tool"),
        reason: isText(params.reason) ? params.reason : null,
        availableDecisions: params.availableDecisions,
      };
    }
  }
}

function removeApproval(page: PageState, approval: Approval): void {
  page.set({ approvals: page.state.approvals.filter((a) => !sameRequest(a, approval)) });
}

export function addApproval(page: PageState, approval: Approval): void {
  const client = page.currentClient;
  if (client && page.autoApproveTurnIds.has(approval.turnId) && isAutoAcceptable(approval)) {
    answerApproval(page, approval, "accept").catch((failure) => {
      page.showError(failure);
      page.set({ approvals: [...page.state.approvals.filter((a) => !sameRequest(a, approval)), approval] });
    });
    return;
  }
  page.set({ approvals: [...page.state.approvals.filter((a) => !sameRequest(a, approval)), approval] });
}

/** Sends the answer of an approval to the agent that asked. */
export function answerApproval(
  page: PageState,
  approval: Approval,
  decision: string,
  content?: unknown,
): Promise<void> {
  const client = page.currentClient;
  if (!client) return Promise.reject(new Error("Quellmar 尚未连接 Provider"));
  const declined = decision === "decline";
  let result: JsonObject;
  if (approval.kind === "mcp") {
    result = {
      action: declined ? "decline" : "accept",
      content: declined || approval.mcpRequest?.mode === "url" ? null : (content ?? {}),
      _meta: null,
    };
  } else if (approval.kind === "permissions") {
    result = { permissions: declined ? {} : (approval.permissions ?? {}), scope: "turn" };
  } else {
    result = { decision };
  }
  return client.respond(approval.id, result, approval.provider);
}

export function setAutoApproveTurn(page: PageState, turnId: string, on: boolean): void {
  if (on) page.autoApproveTurnIds.add(turnId);
  else page.autoApproveTurnIds.delete(turnId);
  page.set({ sessionAutoApproveTurnIds: [...page.autoApproveTurnIds] });
}

async function autoApprovePending(page: PageState, turnId: string, except?: Approval): Promise<void> {
  const pending = page.state.approvals.filter(
    (a) => a.turnId === turnId && isAutoAcceptable(a) && !(except && sameRequest(a, except)),
  );
  await Promise.all(
    pending.map((approval) =>
      answerApproval(page, approval, "accept").then(
        () => removeApproval(page, approval),
        (failure) => page.showError(failure),
      ),
    ),
  );
}

export async function decideApproval(
  page: PageState,
  approval: Approval,
  decision: string,
  content?: unknown,
): Promise<void> {
  if (!page.currentClient) return;
  const auto = decision === "acceptAndAutoApprove";
  if (auto) setAutoApproveTurn(page, approval.turnId, true);
  try {
    await answerApproval(page, approval, auto ? "accept" : decision, content);
  } catch (failure) {
    if (auto) setAutoApproveTurn(page, approval.turnId, false);
    page.showError(failure);
    return;
  }
  removeApproval(page, approval);
  if (auto) await autoApprovePending(page, approval.turnId, approval);
}

export async function setSessionAutoApprove(page: PageState, turnId: string, enabled: boolean): Promise<void> {
  setAutoApproveTurn(page, turnId, enabled);
  if (enabled && page.currentClient) await autoApprovePending(page, turnId);
}

export async function answerInputRequest(
  page: PageState,
  request: InputRequest,
  answers: Record<string, string[]>,
): Promise<void> {
  const client = page.currentClient;
  if (!client) return;
  const result = {
    answers: Object.fromEntries(Object.entries(answers).map(([id, list]) => [id, { answers: list }])),
  };
  try {
    await client.respond(request.id, result, request.provider);
  } catch (failure) {
    page.showError(failure);
    return;
  }
  page.set({ inputRequests: page.state.inputRequests.filter((r) => !sameRequest(r, request)) });
}

/** Drops the approvals and questions of one turn (interrupt, rollback). */
export function dropTurnRequests(page: PageState, turnId: string): void {
  page.set({
    approvals: page.state.approvals.filter((a) => a.turnId !== turnId),
    inputRequests: page.state.inputRequests.filter((r) => r.turnId !== turnId),
  });
}

// ---------------------------------------------------------------------------
// Conversations

function threadStarted(page: PageState, params: JsonObject): void {
  if (!isObject(params.thread) || !isText(params.thread.id)) return;
  let thread = normaliseThread(params.thread);
  const marker = markerOf(params);
  if (!thread.provider && marker) thread = { ...thread, provider: marker };
  const creation = page.pendingCreation;
  if (creation && matchesPendingCreation(creation, thread, page.env.now())) {
    if (thread.id !== creation.canonicalId) {
      creation.candidateIds.add(thread.id);
      page.localThreadIds.delete(thread.id);
      return;
    }
  } else {
    page.localThreadIds.add(thread.id);
  }
  upsertListEntry(page, thread, true);
}

function commandsUpdated(page: PageState, params: JsonObject): void {
  const threadId = params.threadId;
  const provider = params.provider;
  if (!isText(threadId) || (provider !== "cursor" && provider !== "grok") || !Array.isArray(params.commands)) return;
  const commands = params.commands
    .filter((entry): entry is JsonObject => isObject(entry) && isNonBlank(entry.name))
    .map((entry) => ({
      name: (entry.name as string).trim().replace(/^\/+/, ""),
      description: textOr(entry.description, ""),
      inputHint: isText(entry.inputHint) ? entry.inputHint : null,
    }));
  const kindOf = (thread: ThreadState) => thread.provider ?? page.state.settings.provider;
  updateThread(page, threadId, (thread) =>
    kindOf(thread) === provider ? { ...thread, availableCommands: commands } : thread,
  );
}

function turnErrorReported(page: PageState, target: string, params: JsonObject): void {
  const conversation =
    page.state.activeThread?.id === target ? page.state.activeThread : page.state.threads.find((t) => t.id === target);
  const explicit = isText(params.turnId) ? params.turnId.trim() : "";
  const turnId = explicit !== "" ? explicit : conversation?.turns[conversation.turns.length - 1]?.id;
  if (!turnId) return;
  const raw = isObject(params.error) ? params.error : {};
  const error: TurnError = {
    message: raw.message === undefined || raw.message === null ? "Provider 返回了未知错误" : textForm(raw.message),
    codexErrorInfo: raw.codexErrorInfo,
    additionalDetails: isText(raw.additionalDetails) ? raw.additionalDetails : null,
    willRetry: params.willRetry === true,
  };
  updateThread(page, target, (thread) => addTurnError(thread, turnId, error));
}

const KEY_ERROR_WORDS = ["api key", "xai_api_key", "incorrect api", "invalid api"];

function checkKeyError(page: PageState, turn: JsonObject): void {
  const error = isObject(turn.error) ? turn.error : undefined;
  const message = isText(error?.message) ? error.message.trim() : "";
  if (message === "") return;
  const lower = message.toLowerCase();
  if (!KEY_ERROR_WORDS.some((word) => lower.includes(word))) return;
  page.set({
    error: message.includes("Provider → Grok")
      ? message
      : `${message}。请检查 Provider → Grok 中注入的 XAI_API_KEY 后重连`,
  });
}

function turnChanged(page: PageState, target: string, completed: boolean, params: JsonObject): void {
  const turn = isObject(params.turn) ? params.turn : undefined;
  const turnId = turn && isText(turn.id) ? turn.id : undefined;
  const isOpen = page.state.activeThread?.id === target;
  if (isOpen && completed) void markThreadRead(page, target);
  if (turn && turnId !== undefined) {
    if (completed) {
      // Text that streamed in before the end arrived is shown, not dropped:
      // the end may come within the same frame as the last deltas.
      if (isOpen) flushDeltas(page);
      page.liveTurnIds.delete(turnId);
      dropDeltas(page, target, turnId);
      setAutoApproveTurn(page, turnId, false);
      checkKeyError(page, turn);
    } else if (isOpen) {
      page.liveTurnIds.add(turnId);
    }
    updateThread(page, target, (thread) =>
      upsertTurn(completed ? thread : { ...thread, status: { ...thread.status, type: "active" } }, turn),
    );
    void refreshThreadList(page);
    if (completed) void readThread(page, target);
  }
  if (completed && (turn || !isOpen)) page.dispatchQueue(target);
}

function itemChanged(page: PageState, completed: boolean, params: JsonObject): void {
  const open = page.state.activeThread;
  if (!open || (isText(params.threadId) && params.threadId !== open.id)) return;
  const item = normaliseItem(params.item, 0);
  const turnId = textForm(params.turnId);
  // Buffered text goes in first, so items keep the order the agent sent
  // them in, also when a new item starts within the frame of the last delta.
  flushDeltas(page);
  if (completed) dropDeltas(page, open.id, turnId, item.id);
  if (item.type === "userMessage" && isText(item.clientId)) void acknowledgeQueued(page, item.clientId);
  updateActiveThread(page, (thread) => upsertItem(thread, turnId, item));
}

// ---------------------------------------------------------------------------
// Streamed deltas

export function queueDelta(page: PageState, delta: StreamDelta): void {
  page.liveTurnIds.add(delta.turnId);
  page.deltaBuffer.push(delta);
  if (page.pendingFrame === undefined) {
    page.pendingFrame = page.env.requestFrame(() => {
      page.pendingFrame = undefined;
      flushDeltas(page);
    });
  }
}

const deltaKey = (d: StreamDelta) => [d.threadId, d.turnId, d.itemId, d.kind, d.index ?? 0].join("\u0000");

/** Applies everything buffered: one joined delta per item and kind, one change of the open conversation. */
export function flushDeltas(page: PageState): void {
  const buffer = page.deltaBuffer;
  if (buffer.length === 0) return;
  page.deltaBuffer = [];
  const joined = new Map<string, StreamDelta>();
  const parts = new Map<string, string[]>();
  for (const delta of buffer) {
    const key = deltaKey(delta);
    if (!joined.has(key)) joined.set(key, delta);
    let list = parts.get(key);
    if (!list) parts.set(key, (list = []));
    list.push(delta.delta);
  }
  const open = page.state.activeThread;
  if (!open) return;
  let thread = open;
  for (const [key, delta] of joined) thread = applyDelta(thread, { ...delta, delta: parts.get(key)!.join("") });
  if (thread !== open) updateActiveThread(page, () => thread);
}

export function dropDeltas(page: PageState, threadId: string, turnId: string, itemId?: string): void {
  page.deltaBuffer = page.deltaBuffer.filter(
    (d) => !(d.threadId === threadId && d.turnId === turnId && (itemId === undefined || d.itemId === itemId)),
  );
}

export function cancelFrame(page: PageState): void {
  if (page.pendingFrame !== undefined) page.env.cancelFrame(page.pendingFrame);
  page.pendingFrame = undefined;
}
