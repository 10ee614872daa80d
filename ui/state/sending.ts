// Sending prompts: the three deliveries of a new prompt (a turn at once, the
// queue, or now — steering or interrupting the running turn), the dispatch
// loop of the queue (claim → "turn/start" → complete), and the immediate send
// of a queued prompt. The queue itself lives on the native side; the page
// never starts a queued prompt without holding its claim.

import { isObject, isText, type JsonObject } from "../lib/json";
import { isAgentKind, type AgentKind } from "../lib/kinds";
import {
  addPendingTurn,
  appendToRunningTurn,
  isRunning,
  lastTurn,
  pendingTurnId,
  replacePendingTurn,
  sameUserMessage,
  messageItem,
  type ThreadState,
} from "../lib/thread-model";
import { buildTurnInput, type PreparedAttachment, type QueuedMessage, type SkillRef } from "../lib/turn-input";
import type { QueuedMessageRecord } from "../native/commands";
import { dropTurnRequests } from "./approvals";
import { dropDeltas } from "./deltas";
import type { Page } from "./page";
import type { AgentClient } from "./agent-client";
import { notConnectedText } from "./multi-agent-transport";
import { NOT_CONNECTED_TEXT, syncQueue } from "./queue";
import { stopEnded, turnNamed } from "./stopping";
import { chooseModel, createThread, startThread } from "./thread-operations";
import { heldThread, readThread, refreshThreadList, updateThread } from "./threads";
import { isMultiKind } from "./transport";

export const ATTACHMENT_LIMIT_TEXT = "附件总大小不能超过 5 MB，且单个文件不能超过 5 MB";
export const unreadableFileText = (name: string) => `无法读取文件 ${name}`;
export const QUEUE_BUSY_TEXT = "队列正在发送，请稍后重试";
export const PLAN_WAITS_TEXT = "计划模式任务需要等待当前任务完成后执行";
export const CLAIMED_ELSEWHERE_TEXT = "队列任务已被另一端处理，请刷新后重试";
export const UNREADABLE_THREAD_TEXT = "无法读取当前会话";
export const EMPTY_QUEUED_TEXT = "队列任务内容不能为空";

/** An empty claim is retried after the native claim (30 s) has surely expired. */
export const CLAIM_RETRY_MS = 31_000;
const MAX_FILES = 5;
const MAX_BYTES = 5 * 1024 * 1024;
const IMAGE_TYPES = new Set(["image/png", "image/jpeg", "image/webp", "image/gif"]);

export interface SendOptions {
  skill?: SkillRef;
  collaborationMode?: "plan";
  delivery?: "now";
  /**
   * Called when a prompt the send took could not start its turn after all
   * and nothing keeps it (neither the conversation nor the queue), while its
   * conversation is still open: what was typed may go back where it was typed.
   */
  onNotStarted?: () => void;
}

/** A file as the composer hands it over: picked in the page (`file`) or already staged natively. */
export interface AttachmentSource {
  name: string;
  mimeType?: string;
  size: number;
  file?: Blob;
  path?: string;
  dataUrl?: string;
  previewDataUrl?: string;
}

export function newMessageId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `quellmar-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

const kindOf = (page: Page, thread: ThreadState | null | undefined): AgentKind =>
  thread && isAgentKind(thread.provider) ? thread.provider : page.settings.state.settings.provider;

function requireClient(page: Page): AgentClient {
  const client = page.connection.client;
  if (!client) throw new Error(NOT_CONNECTED_TEXT);
  return client;
}

// ---------------------------------------------------------------------------
// Attachments

function readDataUrl(file: Blob, name: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error()));
    reader.onerror = () => reject(new Error(unreadableFileText(name)));
    reader.readAsDataURL(file);
  }).catch(() => {
    throw new Error(unreadableFileText(name));
  }) as Promise<string>;
}

export async function prepareAttachments(
  client: AgentClient,
  files: readonly AttachmentSource[],
): Promise<PreparedAttachment[]> {
  const total = files.reduce((sum, f) => sum + (Number.isFinite(f.size) ? f.size : 0), 0);
  if (files.length > MAX_FILES || files.some((f) => f.size > MAX_BYTES) || total > MAX_BYTES) {
    throw new Error(ATTACHMENT_LIMIT_TEXT);
  }
  const prepared: PreparedAttachment[] = [];
  for (const source of files) {
    const mimeType = source.mimeType || "application/octet-stream";
    if (!source.file) {
      const url = source.dataUrl ?? source.previewDataUrl;
      prepared.push({
        id: newMessageId(),
        name: source.name,
        mimeType,
        size: source.size,
        kind: IMAGE_TYPES.has(mimeType) ? "image" : "file",
        ...(source.path ? { path: source.path } : {}),
        ...(url ? { url } : {}),
      });
      continue;
    }
    const dataUrl = await readDataUrl(source.file, source.name);
    if (IMAGE_TYPES.has(mimeType)) {
      prepared.push({
        id: newMessageId(),
        name: source.name,
        mimeType,
        size: source.size,
        kind: "image",
        url: dataUrl,
      });
      continue;
    }
    const staged = await client.transport.stageAttachment({ name: source.name, mimeType, size: source.size, dataUrl });
    prepared.push({
      id: newMessageId(),
      name: source.name,
      mimeType: staged.mimeType,
      size: staged.size,
      kind: "file",
      path: staged.path,
    });
  }
  return prepared;
}

// ---------------------------------------------------------------------------
// Showing a prompt before the agent confirms it

function showPending(page: Page, message: QueuedMessage): void {
  updateThread(page, message.threadId, (thread) => addPendingTurn(thread, message, Math.floor(page.env.now() / 1000)));
}

/** A turn start that failed leaves no trace of the prompt: its pending turn and any copy of it go. */
function removePending(page: Page, message: QueuedMessage): void {
  const item = messageItem(message);
  updateThread(page, message.threadId, (thread) => {
    const turns = thread.turns
      .filter((turn) => turn.id !== pendingTurnId(message.id))
      .map((turn) => {
        const items = turn.items.filter(
          (i) => !(i.type === "userMessage" && (i.clientId === message.id || sameUserMessage(i, item))),
        );
        return items.length === turn.items.length ? turn : { ...turn, items };
      });
    const changed = turns.length !== thread.turns.length || turns.some((t, i) => t !== thread.turns[i]);
    if (!changed) return thread;
    const last = turns[turns.length - 1];
    const running = last?.status === "inProgress";
    return { ...thread, turns, status: running ? thread.status : { ...thread.status, type: "idle" } };
  });
}

// ---------------------------------------------------------------------------
// Turn start

/**
 * Starts the turn of `message`, shown in its pending turn. When the start
 * fails, `refused` learns before the failure is thrown whether a Stop was
 * held for that turn (the person let the prompt go).
 */
export async function startTurn(
  page: Page,
  message: QueuedMessage,
  refused?: (stopped: boolean) => void,
): Promise<void> {
  const client = requireClient(page);
  const settings = page.settings.state.settings;
  const thread = heldThread(page, message.threadId);
  const kind = thread && isAgentKind(thread.provider) ? thread.provider : message.provider;
  const supplierId = (thread?.modelProvider ?? "").trim() || settings.modelProvider;
  const explicit = (thread?.runtimeSettings?.model ?? "").trim();
  const model = chooseModel(settings, page.modelsFor(kind), supplierId, explicit, kind);
  const params: JsonObject = {
    threadId: message.threadId,
    clientUserMessageId: message.id,
    input: buildTurnInput(message) as unknown as JsonObject[],
    model: model || null,
    effort: settings.effort,
    approvalPolicy: settings.approvalPolicy,
  };
  if (message.collaborationMode === "plan" && model) {
    params.collaborationMode = {
      mode: "plan",
      settings: { model, reasoning_effort: settings.effort || null, developer_instructions: null },
    };
  }
  try {
    const answer = await client.request("turn/start", params, kind);
    if (!page.isCurrent(client)) return;
    const turn = isObject(answer) && isObject(answer.turn) ? answer.turn : undefined;
    if (!turn || !isText(turn.id)) return;
    const turnId = turn.id;
    updateThread(page, message.threadId, (current) => ({
      ...replacePendingTurn(current, message, turn, Math.floor(page.env.now() / 1000)),
      runtimeSettings: {
        ...current.runtimeSettings,
        ...(model ? { model } : {}),
        approvalPolicy: settings.approvalPolicy,
        reasoningEffort: settings.effort || null,
      },
    }));
    // The answer may come after the turn's own end: only a turn still running
    // is live. (Of a conversation not open, the end has dropped a held Stop.)
    const open = page.threads.state.activeThread;
    const shown = open?.id === message.threadId;
    const running = !shown || open.turns.some((t) => t.id === turnId && t.status === "inProgress");
    if (shown && running) page.threads.liveTurnIds.add(turnId);
    turnNamed(page, message.threadId, pendingTurnId(message.id), turnId, running);
  } catch (failure) {
    const stopped = page.threads.state.stoppingTurns[message.threadId] === pendingTurnId(message.id);
    if (page.isCurrent(client)) removePending(page, message);
    stopEnded(page, message.threadId, pendingTurnId(message.id));
    refused?.(stopped);
    throw failure;
  }
}

// ---------------------------------------------------------------------------
// The queue's dispatch loop

function toMessage(record: QueuedMessageRecord, fallback: AgentKind): QueuedMessage {
  return {
    id: record.id,
    threadId: record.threadId,
    provider: isAgentKind(record.provider) ? record.provider : fallback,
    text: typeof record.text === "string" ? record.text : "",
    createdAt: typeof record.createdAt === "number" ? record.createdAt : 0,
    attachments: Array.isArray(record.attachments) ? (record.attachments as PreparedAttachment[]) : [],
    ...(isObject(record.skill) ? { skill: record.skill as unknown as SkillRef } : {}),
    ...(record.collaborationMode === "plan" ? { collaborationMode: "plan" as const } : {}),
  };
}

function cancelRetry(page: Page, threadId: string): void {
  const timer = page.queue.claimRetryTimers.get(threadId);
  if (timer === undefined) return;
  clearTimeout(timer);
  page.queue.claimRetryTimers.delete(threadId);
}

function scheduleRetry(page: Page, threadId: string): void {
  if (page.queue.claimRetryTimers.has(threadId)) return;
  const timer = setTimeout(() => {
    page.queue.claimRetryTimers.delete(threadId);
    if (!page.connection.tornDown) void dispatchQueue(page, threadId);
  }, CLAIM_RETRY_MS);
  page.queue.claimRetryTimers.set(threadId, timer);
}

export async function dispatchQueue(page: Page, threadId: string): Promise<void> {
  const client = page.connection.client;
  if (!client || page.queue.sendingThreadIds.has(threadId)) return;
  if (!page.queue.mirror.some((m) => m.threadId === threadId)) return;
  page.queue.sendingThreadIds.add(threadId);
  let claimed: QueuedMessageRecord | null = null;
  try {
    const open = page.threads.state.activeThread;
    const thread = open?.id === threadId ? open : await readThread(page, threadId);
    if (!thread || isRunning(thread)) return;
    const result = await syncQueue(page, { type: "claim", threadId });
    claimed = result?.claimed ?? null;
    if (!claimed) {
      scheduleRetry(page, threadId);
      return;
    }
    cancelRetry(page, threadId);
    await startTurn(page, toMessage(claimed, kindOf(page, thread)));
    await syncQueue(page, { type: "completeClaim", threadId, messageId: claimed.id });
  } catch (failure) {
    if (!page.isCurrent(client)) return;
    const fresh = await readThread(page, threadId);
    const running = isRunning(fresh);
    if (claimed) {
      const type = running ? "completeClaim" : "restoreClaim";
      await syncQueue(page, { type, threadId, messageId: claimed.id }).catch(() => undefined);
    }
    if (!running) page.showError(failure);
  } finally {
    page.queue.sendingThreadIds.delete(threadId);
  }
}

// ---------------------------------------------------------------------------
// A queued prompt sent at once

async function steer(client: AgentClient, message: QueuedMessage, turnId: string, kind: AgentKind): Promise<void> {
  const input = buildTurnInput(message) as unknown as JsonObject[];
  await client.request("turn/steer", { threadId: message.threadId, input, expectedTurnId: turnId }, kind);
}

export async function sendQueuedMessageNow(page: Page, messageId: string): Promise<boolean> {
  const client = page.connection.client;
  const record = page.queue.mirror.find((m) => m.id === messageId);
  if (!client || !record) return false;
  const threadId = record.threadId;
  if (page.queue.sendingThreadIds.has(threadId)) {
    page.showError(QUEUE_BUSY_TEXT);
    return false;
  }
  page.queue.sendingThreadIds.add(threadId);
  let claimed = false;
  let started = false;
  try {
    const result = await syncQueue(page, { type: "claimMessage", threadId, messageId });
    if (!result?.claimed) throw new Error(CLAIMED_ELSEWHERE_TEXT);
    claimed = true;
    const open = page.threads.state.activeThread;
    const thread = open?.id === threadId ? open : await readThread(page, threadId);
    if (!thread) throw new Error(UNREADABLE_THREAD_TEXT);
    const kind = kindOf(page, thread);
    const message = toMessage(result.claimed, kind);
    const running = lastTurn(thread);
    if (running?.status === "inProgress") {
      if (message.collaborationMode === "plan") throw new Error(PLAN_WAITS_TEXT);
      try {
        await steer(client, message, running.id, kind);
      } catch (failure) {
        const fresh = await readThread(page, threadId);
        if (lastTurn(fresh)?.status === "inProgress") throw failure;
        await startTurn(page, message);
      }
    } else {
      await startTurn(page, message);
    }
    started = true;
    await syncQueue(page, { type: "completeClaim", threadId, messageId });
    return true;
  } catch (failure) {
    if (claimed) {
      const type = started ? "completeClaim" : "restoreClaim";
      const restored = await syncQueue(page, { type, threadId, messageId }).then(
        () => true,
        () => false,
      );
      if (started && restored) return true;
    }
    page.showError(failure);
    return false;
  } finally {
    page.queue.sendingThreadIds.delete(threadId);
  }
}

// ---------------------------------------------------------------------------
// Sending a new prompt

async function enqueue(page: Page, message: QueuedMessage): Promise<void> {
  await syncQueue(page, { type: "enqueue", message: message as unknown as JsonObject });
}

async function sendNow(page: Page, client: AgentClient, thread: ThreadState, message: QueuedMessage): Promise<boolean> {
  const threadId = thread.id;
  if (page.queue.sendingThreadIds.has(threadId)) throw new Error(QUEUE_BUSY_TEXT);
  if (isRunning(thread) && message.collaborationMode === "plan") throw new Error(PLAN_WAITS_TEXT);
  page.queue.sendingThreadIds.add(threadId);
  try {
    const last = lastTurn(thread);
    const kind = kindOf(page, thread);
    const steering = page.connection.state.agentCatalog.find((p) => p.id === kind)?.capabilities?.steering === true;
    if (isRunning(thread) && last?.status === "inProgress" && steering) {
      updateThread(page, threadId, (t) => appendToRunningTurn(t, message, Math.floor(page.env.now() / 1000)));
      try {
        await steer(client, message, last.id, kind);
      } catch (failure) {
        const fresh = await readThread(page, threadId);
        if (lastTurn(fresh)?.status === "inProgress") {
          removePending(page, message);
          throw failure;
        }
        showPending(page, message);
        await startTurn(page, message);
      }
      void readThread(page, threadId);
      return true;
    }
    if (last?.status === "inProgress") {
      await client.request("turn/interrupt", { threadId, turnId: last.id }, kind);
      page.threads.liveTurnIds.delete(last.id);
      dropDeltas(page, threadId, last.id);
      dropTurnRequests(page, last.id);
      await readThread(page, threadId);
    }
    showPending(page, message);
    await startTurn(page, message);
    return true;
  } finally {
    page.queue.sendingThreadIds.delete(threadId);
  }
}

export async function sendMessage(
  page: Page,
  text: string,
  attachments: readonly AttachmentSource[] = [],
  options: SendOptions = {},
): Promise<boolean> {
  const client = page.connection.client;
  const trimmed = text.trim();
  if (!client || (trimmed === "" && attachments.length === 0 && !options.skill)) return false;
  let prepared: PreparedAttachment[];
  try {
    prepared = await prepareAttachments(client, attachments);
  } catch (failure) {
    page.showError(failure);
    return false;
  }
  const id = newMessageId();
  let thread = page.threads.state.activeThread;
  if (!thread) {
    const draft = page.threads.state.newThreadDraft ?? createThread(page);
    if (!draft) return false;
    const shown = addPendingTurn(
      draft,
      {
        id,
        provider: kindOf(page, draft),
        threadId: draft.id,
        text: trimmed,
        createdAt: page.env.now(),
        attachments: prepared,
        ...(options.skill ? { skill: options.skill } : {}),
        ...(options.collaborationMode ? { collaborationMode: options.collaborationMode } : {}),
      },
      Math.floor(page.env.now() / 1000),
    );
    page.threads.set({ newThreadDraft: shown });
    const started = await startThread(
      page,
      draft.cwd,
      draft.modelProvider,
      kindOf(page, draft),
      draft.runtimeSettings?.model,
    );
    if (!started) {
      if (page.threads.state.newThreadDraft?.id === draft.id) {
        page.threads.set({ newThreadDraft: { ...draft, turns: draft.turns, status: { type: "idle" } } });
      }
      return false;
    }
    thread = page.threads.state.activeThread ?? started;
  } else if (isMultiKind(client.transport) && !page.connection.state.connectedKinds.includes(kindOf(page, thread))) {
    // Its agent is (re)starting: the send is refused before anything is
    // shown or sent, and what was typed stays in the composer.
    page.showError(notConnectedText(kindOf(page, thread)));
    return false;
  }
  page.clearError();
  const message: QueuedMessage = {
    id,
    provider: kindOf(page, thread),
    threadId: thread.id,
    text: trimmed,
    createdAt: page.env.now(),
    attachments: prepared,
    ...(options.skill ? { skill: options.skill } : {}),
    ...(options.collaborationMode ? { collaborationMode: options.collaborationMode } : {}),
  };
  if (options.delivery === "now") {
    try {
      return await sendNow(page, client, thread, message);
    } catch (failure) {
      page.showError(failure);
      return false;
    }
  }
  const running = isRunning(thread);
  if (
    running ||
    page.queue.mirror.some((m) => m.threadId === thread.id) ||
    page.queue.sendingThreadIds.has(thread.id)
  ) {
    try {
      await enqueue(page, message);
    } catch (failure) {
      page.showError(failure);
      return false;
    }
    if (!running) void dispatchQueue(page, thread.id);
    return true;
  }
  showPending(page, message);
  // The composer was emptied when the send was taken: a prompt whose turn
  // cannot start goes back to it, unless a Stop let it go or the queue keeps it.
  let stopped = false;
  const giveBack = () => {
    if (!stopped && page.threads.state.activeThread?.id === message.threadId) options.onNotStarted?.();
  };
  void startTurn(page, message, (held) => (stopped = held)).catch(async (failure) => {
    if (!page.isCurrent(client)) {
      giveBack();
      return;
    }
    const fresh = await readThread(page, message.threadId);
    if (lastTurn(fresh)?.status === "inProgress" || fresh?.status?.type === "active") {
      await enqueue(page, message).catch((queued) => {
        page.showError(queued);
        giveBack();
      });
    } else {
      page.showError(failure);
      giveBack();
    }
  });
  void refreshThreadList(page);
  return true;
}

// ---------------------------------------------------------------------------
// The queued-prompt list's operations

export async function removeQueuedMessage(page: Page, messageId: string): Promise<boolean> {
  return runOperation(page, { type: "remove", messageId });
}

export async function reorderQueuedMessages(page: Page, threadId: string, messageIds: string[]): Promise<boolean> {
  return runOperation(page, { type: "reorder", threadId, messageIds });
}

export async function updateQueuedMessage(
  page: Page,
  messageId: string,
  text: string,
  attachments: readonly AttachmentSource[] = [],
  options: { skill?: SkillRef; collaborationMode?: "plan" } = {},
): Promise<boolean> {
  if (!page.queue.mirror.some((m) => m.id === messageId)) return false;
  if (text.trim() === "" && attachments.length === 0 && !options.skill) {
    page.showError(EMPTY_QUEUED_TEXT);
    return false;
  }
  const client = page.connection.client;
  if (!client) return false;
  try {
    const prepared = await prepareAttachments(client, attachments);
    await syncQueue(page, {
      type: "update",
      messageId,
      text: text.trim(),
      attachments: prepared as unknown as JsonObject[],
      skill: (options.skill as unknown as JsonObject) ?? null,
      collaborationMode: options.collaborationMode ?? null,
    });
    return true;
  } catch (failure) {
    page.showError(failure);
    return false;
  }
}

async function runOperation(page: Page, operation: { type: string; [key: string]: unknown }): Promise<boolean> {
  try {
    await syncQueue(page, operation);
    return true;
  } catch (failure) {
    page.showError(failure);
    return false;
  }
}
