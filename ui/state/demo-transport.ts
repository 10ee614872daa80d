// The transport of a plain browser without the desktop shell: one finished
// example conversation, canned answers, an in-memory imitation of the prompt
// queue and three Git branches. Nothing is sent anywhere.

import { isText, type JsonObject } from "../lib/json";
import type {
  GitBranch,
  QueueOperation,
  QueueSnapshot,
  QueueSyncResult,
  QueuedMessageRecord,
  StagedAttachment,
} from "../native/commands";
import { TransportEvents, type AgentTransport } from "./transport";

export const DEMO_THREAD_ID = "demo-thread";
export const DEMO_BRANCHES = ["main", "feature/branch-switching", "release"] as const;

function demoThread(now: number) {
  const cwd = "/Users/demo/workspace/quellmar";
  return {
    id: DEMO_THREAD_ID,
    preview: "整理发布前的检查项并修复构建错误",
    name: "发布检查与构建修复",
    cwd,
    ephemeral: false,
    gitInfo: { sha: "demo", branch: "main", originUrl: null as string | null },
    createdAt: now - 3600,
    updatedAt: now - 90,
    modelProvider: "openai",
    status: { type: "idle" },
    turns: [
      {
        id: "demo-turn",
        status: "completed",
        error: null,
        startedAt: now - 240,
        completedAt: now - 95,
        durationMs: 145_000,
        items: [
          {
            type: "userMessage",
            id: "demo-user",
            content: [{ type: "text", text: "检查当前项目的构建状态，把阻塞发布的问题处理掉。" }],
          },
          {
            type: "reasoning",
            id: "demo-reasoning",
            summary: ["先核对构建脚本和类型检查，再定位失败项。"],
            content: [],
          },
          {
            type: "commandExecution",
            id: "demo-command",
            command: "npm run build",
            cwd,
            status: "completed",
            aggregatedOutput: "> quellmar-ui@1.1.0 build\n✓ built in 1.92s",
            exitCode: 0,
            durationMs: 1920,
          },
          {
            type: "agentMessage",
            id: "demo-agent",
            text: "构建已通过。类型检查和生产资源打包都没有阻塞项，当前可以进入平台打包阶段。",
          },
        ],
      },
    ],
  };
}

const DEMO_MODEL = {
  id: "gpt-5.4",
  model: "gpt-5.4",
  displayName: "GPT-5.4",
  description: "Quellmar 演示模型",
  isDefault: true,
  supportedReasoningEfforts: [],
};

export class DemoTransport extends TransportEvents implements AgentTransport {
  readonly kind = "demo";
  readonly now: number;
  readonly thread: ReturnType<typeof demoThread>;
  queueSnapshot: QueueSnapshot = { revision: 0, messages: [], unreadThreadIds: [] };
  readonly queueClaims = new Map<string, QueuedMessageRecord>();

  constructor(nowMs: number = Date.now()) {
    super();
    this.now = Math.floor(nowMs / 1000);
    this.thread = demoThread(this.now);
  }

  async connect(): Promise<void> {
    this.emitStatus("connecting");
    // Subscribers see both states: "connected" follows after the current task.
    queueMicrotask(() => this.emitStatus("connected"));
  }

  async disconnect(): Promise<void> {
    this.emitStatus("disconnected");
  }

  async request(method: string, _params: JsonObject = {}): Promise<unknown> {
    const turn = this.thread.turns[0];
    switch (method) {
      case "thread/list":
        return { data: [this.thread], nextCursor: null };
      case "thread/resume":
      case "thread/read":
      case "thread/start":
        return { thread: this.thread };
      case "turn/start":
        return { turn };
      case "review/start":
        return { reviewThreadId: this.thread.id, turn };
      case "model/list":
        return { data: [DEMO_MODEL] };
      case "skills/list":
        return { data: [{ cwd: this.thread.cwd, skills: [] }] };
      default:
        return {};
    }
  }

  async respond(): Promise<void> {}

  async stageAttachment(): Promise<StagedAttachment> {
    throw new Error("演示模式不支持文件上传");
  }

  async listGitBranches(): Promise<GitBranch[]> {
    return DEMO_BRANCHES.map((name) => ({ name, current: name === this.thread.gitInfo.branch }));
  }

  async switchGitBranch(_cwd: string, branch: string): Promise<GitBranch> {
    if (!(DEMO_BRANCHES as readonly string[]).includes(branch)) throw new Error("分支不存在");
    this.thread.gitInfo.branch = branch;
    return { name: branch, current: true };
  }

  async syncQueue(operation: QueueOperation): Promise<QueueSyncResult> {
    const { changed, claimed } = this.apply(operation);
    if (changed) {
      this.queueSnapshot = { ...this.queueSnapshot, revision: this.queueSnapshot.revision + 1 };
      this.emitQueue(this.queueSnapshot);
    }
    return { snapshot: this.queueSnapshot, claimed };
  }

  /** Applies one operation to the snapshot in place; says whether it is published and what was claimed. */
  private apply(operation: QueueOperation): { changed: boolean; claimed: QueuedMessageRecord | null } {
    const snapshot = this.queueSnapshot;
    const messages = snapshot.messages;
    const unread = snapshot.unreadThreadIds ?? [];
    const threadId = isText(operation.threadId) ? operation.threadId : "";
    const messageId = isText(operation.messageId) ? operation.messageId : "";
    const ids = Array.isArray(operation.messageIds) ? operation.messageIds.filter(isText) : [];
    const claimedMessage = (id: string) => [...this.queueClaims.values()].some((m) => m.id === id);
    const set = (next: Partial<QueueSnapshot>) => {
      this.queueSnapshot = { ...snapshot, ...next };
    };
    const none = { changed: false, claimed: null };

    switch (operation.type) {
      case "enqueue": {
        const message = operation.message as QueuedMessageRecord | undefined;
        if (!message || messages.some((m) => m.id === message.id)) return none;
        set({ messages: [...messages, message] });
        return { changed: true, claimed: null };
      }
      case "update": {
        if (claimedMessage(messageId)) throw new Error("队列任务正在发送，无法编辑");
        set({
          messages: messages.map((m) => {
            if (m.id !== messageId) return m;
            const next: QueuedMessageRecord = { ...m, text: operation.text as string };
            if (operation.attachments !== undefined) next.attachments = operation.attachments;
            for (const key of ["skill", "collaborationMode"] as const) {
              const value = operation[key];
              if (value === undefined) continue;
              if (value === null || value === "") delete next[key];
              else next[key] = value;
            }
            return next;
          }),
        });
        return { changed: true, claimed: null };
      }
      case "reorder": {
        if (this.queueClaims.has(threadId)) throw new Error("队列正在发送，请稍后重试");
        const own = messages.filter((m) => m.threadId === threadId);
        const byId = new Map(own.map((m) => [m.id, m]));
        if (own.length !== ids.length || ids.some((id) => !byId.has(id)) || new Set(ids).size !== ids.length) {
          throw new Error("队列已变化，请重新排序");
        }
        let next = 0;
        set({ messages: messages.map((m) => (m.threadId === threadId ? byId.get(ids[next++])! : m)) });
        return { changed: true, claimed: null };
      }
      case "remove": {
        if (claimedMessage(messageId)) return none;
        set({ messages: messages.filter((m) => m.id !== messageId) });
        return { changed: true, claimed: null };
      }
      case "removeMany":
      case "acknowledge":
        set({ messages: messages.filter((m) => !ids.includes(m.id)) });
        return { changed: true, claimed: null };
      case "removeThread":
        this.queueClaims.delete(threadId);
        set({
          messages: messages.filter((m) => m.threadId !== threadId),
          unreadThreadIds: unread.filter((id) => id !== threadId),
        });
        return { changed: true, claimed: null };
      case "markThreadRead":
        if (!unread.includes(threadId)) return none;
        set({ unreadThreadIds: unread.filter((id) => id !== threadId) });
        return { changed: true, claimed: null };
      case "claim":
      case "claimMessage": {
        if (this.queueClaims.has(threadId)) return none;
        const message = messages.find(
          (m) => m.threadId === threadId && (operation.type === "claim" || m.id === messageId),
        );
        if (!message) return none;
        this.queueClaims.set(threadId, message);
        return { changed: false, claimed: message };
      }
      case "completeClaim": {
        if (this.queueClaims.get(threadId)?.id !== messageId) return none;
        this.queueClaims.delete(threadId);
        set({ messages: messages.filter((m) => m.id !== messageId) });
        return { changed: true, claimed: null };
      }
      case "restoreClaim":
        if (this.queueClaims.get(threadId)?.id === messageId) this.queueClaims.delete(threadId);
        return none;
      default:
        return none;
    }
  }
}
