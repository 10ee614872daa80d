// Every agent message that reaches the page, handed to the handler of its
// method: notifications become changes of the conversations, requests become
// approvals and questions for the person. The message is read once at the
// door (its params, the conversation it is about, the kind that sent it);
// handlers take that record.

import { isNonBlank, isObject, isText, paramsOf, textForm, type JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import {
  addTurnError,
  normaliseItem,
  normaliseThread,
  upsertItem,
  upsertTurn,
  type DeltaKind,
  type ThreadState,
  type TurnError,
  type TurnState,
} from "../lib/thread-model";
import {
  addApproval,
  addInputRequest,
  requestResolved,
  setAutoApproveTurn,
  type Approval,
  type ApprovalKind,
} from "./approvals";
import { dropDeltas, flushDeltas, queueDelta } from "./deltas";
import type { Page } from "./page";
import type { AgentPacket } from "./transport";
import { acknowledgeQueued, markThreadRead } from "./queue";
import { refreshShares, removeDeletedThreadShares } from "./shares";
import { loadSkills, skillsFolder } from "./skills";
import { stopEnded, turnStarted, unnamedTurnEnded } from "./stopping";
import {
  heldThread,
  matchesPendingCreation,
  readThread,
  refreshThreadList,
  removeThreadLocally,
  updateActiveThread,
  updateThread,
  upsertListEntry,
} from "./threads";

/** An agent message as the handlers read it. */
interface Incoming {
  method: string;
  params: JsonObject;
  /** The request id, for requests. */
  id: unknown;
  /** The kind of agent that sent it. */
  kind: AgentKind;
  /** `params.threadId` when it is text. */
  threadId: string | undefined;
  /** The conversation it is about: its thread id, else the open one. */
  target: string | undefined;
}

type Handler = (page: Page, message: Incoming) => void;

function read(page: Page, kind: AgentKind, message: JsonObject & { method: string }): Incoming {
  const params = paramsOf(message);
  const threadId = isText(params.threadId) ? params.threadId : undefined;
  return {
    method: message.method,
    params,
    id: message.id,
    kind,
    threadId,
    target: threadId ?? page.threads.state.activeThread?.id,
  };
}

/** The conversation a request belongs to: its thread id, else the one holding its turn or item. */
function requestThread(page: Page, params: JsonObject): string {
  if (isNonBlank(params.threadId)) return params.threadId;
  const turnId = isText(params.turnId) ? params.turnId : undefined;
  const itemId = isText(params.itemId) ? params.itemId : undefined;
  if (turnId !== undefined || itemId !== undefined) {
    const open = page.threads.state.activeThread;
    const candidates = open ? [open, ...page.threads.state.threads] : page.threads.state.threads;
    for (const thread of candidates) {
      const holds = thread.turns.some(
        (turn) => turn.id === turnId || (itemId !== undefined && turn.items.some((item) => item.id === itemId)),
      );
      if (holds) return thread.id;
    }
  }
  return page.threads.state.activeThread?.id ?? "";
}

// ---------------------------------------------------------------------------
// The tables

const approvalRequest =
  (kind: ApprovalKind): Handler =>
  (page, message) =>
    addApproval(page, buildApproval(page, kind, message));

/** Agent requests (messages with an id) by method. */
const REQUESTS: Record<string, Handler> = {
  "item/commandExecution/requestApproval": approvalRequest("command"),
  "item/fileChange/requestApproval": approvalRequest("file-change"),
  "item/permissions/requestApproval": approvalRequest("permissions"),
  "mcpServer/elicitation/request": approvalRequest("mcp"),
  "item/tool/requestUserInput": (page, { id, kind, params }) =>
    addInputRequest(page, {
      id,
      provider: kind,
      threadId: requestThread(page, params),
      turnId: textForm(params.turnId),
      itemId: textForm(params.itemId),
      questions: Array.isArray(params.questions) ? params.questions : [],
    }),
};

/** Any other tool's approval ("item/<tool>/requestApproval"). */
const toolApproval = approvalRequest("tool");
const isToolApproval = (method: string) => method.startsWith("item/") && method.endsWith("/requestApproval");

const streamed =
  (kind: DeltaKind, indexMember?: string): Handler =>
  (page, { threadId, params }) => {
    const open = page.threads.state.activeThread;
    // Deltas are drawn for the open conversation only; others are read when their turn ends.
    if (!open || (threadId !== undefined && threadId !== open.id)) return;
    const index = indexMember
      ? typeof params[indexMember] === "number"
        ? (params[indexMember] as number)
        : 0
      : undefined;
    queueDelta(page, {
      threadId: open.id,
      turnId: textForm(params.turnId),
      itemId: textForm(params.itemId),
      kind,
      delta: textForm(params.delta),
      ...(index === undefined ? {} : { index }),
    });
  };

/** Notifications by method; a request whose method is not a request's is handled here too. */
const NOTIFICATIONS: Record<string, Handler> = {
  "skills/changed": (page) => void loadSkills(page, skillsFolder(page)),
  "quellmar/share/changed": (page) => void refreshShares(page),
  "serverRequest/resolved": (page, { params, kind }) => {
    if ("requestId" in params) requestResolved(page, { provider: kind, id: params.requestId });
  },
  "thread/started": threadStarted,
  "thread/archived": (page, { threadId }) => {
    if (threadId) removeThreadLocally(page, threadId, true);
  },
  "thread/deleted": (page, { threadId }) => {
    if (!threadId) return;
    removeThreadLocally(page, threadId, false);
    void removeDeletedThreadShares(page, threadId);
  },
  "thread/unarchived": (page) => void refreshThreadList(page),
  "thread/closed": (page, { threadId }) => {
    if (threadId) updateThread(page, threadId, (t) => ({ ...t, status: { type: "notLoaded" } }));
  },
  "thread/status/changed": statusChanged,
  "thread/name/updated": (page, { threadId, params }) => {
    if (threadId) updateThread(page, threadId, (t) => ({ ...t, name: textForm(params.name) }));
  },
  "quellmar/commands/updated": commandsUpdated,
  error: turnErrorReported,
  "turn/started": (page, message) => turnChanged(page, false, message),
  "turn/completed": (page, message) => turnChanged(page, true, message),
  "item/started": (page, message) => itemChanged(page, false, message),
  "item/completed": (page, message) => itemChanged(page, true, message),
  "item/agentMessage/delta": streamed("agentMessage"),
  "item/plan/delta": streamed("plan"),
  "item/reasoning/summaryTextDelta": streamed("reasoningSummary", "summaryIndex"),
  "item/reasoning/textDelta": streamed("reasoningContent", "contentIndex"),
  "item/commandExecution/outputDelta": streamed("commandExecution"),
};

function handlerOf(method: string, isRequest: boolean): Handler | undefined {
  if (isRequest) {
    const handler = Object.hasOwn(REQUESTS, method)
      ? REQUESTS[method]
      : isToolApproval(method)
        ? toolApproval
        : undefined;
    if (handler) return handler;
  }
  return Object.hasOwn(NOTIFICATIONS, method) ? NOTIFICATIONS[method] : undefined;
}

export function handleAgentMessage(page: Page, { kind, message }: AgentPacket): void {
  if (!isText(message.method)) return;
  const handler = handlerOf(message.method, "id" in message);
  handler?.(page, read(page, kind, message as JsonObject & { method: string }));
}

// ---------------------------------------------------------------------------
// Approvals and questions

const textOr = (value: unknown, fallback: string) => (isText(value) ? value : fallback);

function buildApproval(page: Page, kind: ApprovalKind, message: Incoming): Approval {
  const { id, method, params } = message;
  const base = {
    id,
    provider: message.kind,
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

// ---------------------------------------------------------------------------
// Conversations

function statusChanged(page: Page, { threadId, params }: Incoming): void {
  if (!threadId) return;
  const status = isObject(params.status) ? params.status : { type: textForm(params.status) };
  updateThread(page, threadId, (t) => ({ ...t, status: status as unknown as ThreadState["status"] }));
  if (status.type !== "active") {
    void readThread(page, threadId);
    page.queue.dispatch(threadId);
  }
}

function threadStarted(page: Page, { params, kind }: Incoming): void {
  if (!isObject(params.thread) || !isText(params.thread.id)) return;
  let thread = normaliseThread(params.thread);
  if (!thread.provider) thread = { ...thread, provider: kind };
  const creation = page.threads.pendingCreation;
  if (creation && matchesPendingCreation(creation, thread, page.env.now())) {
    if (thread.id !== creation.canonicalId) {
      creation.candidateIds.add(thread.id);
      page.threads.localThreadIds.delete(thread.id);
      return;
    }
  } else {
    page.threads.localThreadIds.add(thread.id);
  }
  upsertListEntry(page, thread, true);
}

function commandsUpdated(page: Page, { params }: Incoming): void {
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
  const kindOf = (thread: ThreadState) => thread.provider ?? page.settings.state.settings.provider;
  updateThread(page, threadId, (thread) =>
    kindOf(thread) === provider ? { ...thread, availableCommands: commands } : thread,
  );
}

function turnErrorReported(page: Page, { target, params }: Incoming): void {
  if (!target) return;
  const conversation =
    page.threads.state.activeThread?.id === target
      ? page.threads.state.activeThread
      : page.threads.state.threads.find((t) => t.id === target);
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

/** The advice names Grok's key: another agent's failure keeps its own words. */
function checkKeyError(page: Page, kind: AgentKind, turn: JsonObject): void {
  if (kind !== "grok") return;
  const error = isObject(turn.error) ? turn.error : undefined;
  const message = isText(error?.message) ? error.message.trim() : "";
  if (message === "") return;
  const lower = message.toLowerCase();
  if (!KEY_ERROR_WORDS.some((word) => lower.includes(word))) return;
  page.banner.set({
    error: message.includes("Provider → Grok")
      ? message
      : `${message}。请检查 Provider → Grok 中注入的 XAI_API_KEY 后重连`,
  });
}

function turnChanged(page: Page, completed: boolean, { target, params, kind }: Incoming): void {
  if (!target) return;
  const turn = isObject(params.turn) ? params.turn : undefined;
  const turnId = turn && isText(turn.id) ? turn.id : undefined;
  const isOpen = page.threads.state.activeThread?.id === target;
  if (isOpen && completed) void markThreadRead(page, target);
  if (turn && turnId !== undefined) {
    const present = turnOf(page, target, turnId);
    // The start of a turn that has ended here came late: the end stands, and
    // the conversation does not turn busy again for it.
    if (!completed && present !== undefined && present.status !== "inProgress") return;
    if (completed) {
      // Text that streamed in before the end arrived is shown, not dropped:
      // the end may come within the same frame as the last deltas.
      if (isOpen) flushDeltas(page);
      page.threads.liveTurnIds.delete(turnId);
      dropDeltas(page, target, turnId);
      setAutoApproveTurn(page, turnId, false);
      page.threads.startedTurnIds.delete(turnId);
      if (present === undefined) unnamedTurnEnded(page, target);
      else stopEnded(page, target, turnId);
      checkKeyError(page, kind, turn);
    } else if (isOpen) {
      page.threads.liveTurnIds.add(turnId);
    }
    updateThread(page, target, (thread) => {
      if (!completed) return upsertTurn({ ...thread, status: { ...thread.status, type: "active" } }, turn);
      // The end of the last running turn is the end of the work: the
      // conversation is idle now, not once a read says so.
      const ended = upsertTurn(thread, turn);
      return ended.turns.some((t) => t.status === "inProgress") ? ended : { ...ended, status: { type: "idle" } };
    });
    if (!completed) turnStarted(page, target, turnId, present === undefined);
    void refreshThreadList(page);
    if (completed) void readThread(page, target);
  }
  if (completed && (turn || !isOpen)) page.queue.dispatch(target);
}

function turnOf(page: Page, threadId: string, turnId: string): TurnState | undefined {
  return heldThread(page, threadId)?.turns.find((t) => t.id === turnId);
}

function itemChanged(page: Page, completed: boolean, { params }: Incoming): void {
  const open = page.threads.state.activeThread;
  if (!open || (isText(params.threadId) && params.threadId !== open.id)) return;
  const item = normaliseItem(params.item, 0);
  const turnId = textForm(params.turnId);
  page.threads.liveEventAt = page.env.now();
  // Buffered text goes in first, so items keep the order the agent sent
  // them in, also when a new item starts within the frame of the last delta.
  flushDeltas(page);
  if (completed) dropDeltas(page, open.id, turnId, item.id);
  if (item.type === "userMessage" && isText(item.clientId)) void acknowledgeQueued(page, item.clientId);
  updateActiveThread(page, (thread) => upsertItem(thread, turnId, item));
}
