// A scripted agent transport for tests of the page state and the views:
// answers by method (values, functions, failures or held promises), records
// every request, answer and queue operation, and lets a test play agent
// messages and connection changes. With `multiAgent` it also offers the
// per-kind face of the desktop's multi-agent transport.

import { isObject, type JsonObject } from "../../lib/json";
import type { AgentKind } from "../../lib/kinds";
import type {
  AttachmentUpload,
  ConnectionStatus,
  GitBranch,
  QueueOperation,
  QueueSnapshot,
  QueueSyncResult,
  StagedAttachment,
} from "../../native/commands";
import type { TransportChoice } from "../environment";
import { TransportEvents, type AgentMessage, type MultiKindTransport } from "../transport";

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface RecordedRequest {
  method: string;
  params: JsonObject;
  /** The kind it was sent to, when the page named one. */
  kind?: AgentKind;
}

export interface RecordedAnswer {
  id: unknown;
  result: unknown;
  kind?: AgentKind;
}

type Answer = (params: JsonObject) => unknown;

const DEFAULT_ANSWERS: Record<string, Answer> = {
  "thread/list": () => ({ data: [], nextCursor: null }),
  "model/list": () => ({ data: [] }),
  "skills/list": () => ({ data: [] }),
};

export class FakeTransport extends TransportEvents implements MultiKindTransport {
  kind: "local" | "remote" | "demo" = "local";
  readonly requests: RecordedRequest[] = [];
  readonly answers: RecordedAnswer[] = [];
  readonly queueOperations: QueueOperation[] = [];
  readonly choice: TransportChoice | undefined;
  connects = 0;
  disconnects = 0;
  queueSnapshot: QueueSnapshot = { revision: 0, messages: [], unreadThreadIds: [] };
  branches: GitBranch[] = [];
  /** What `connect` does; by default it connects every selected kind. */
  connectWith: () => Promise<void> = () => this.connectKinds();
  /** Answers `respond` calls; throw to fail one. */
  respondWith: (answer: RecordedAnswer) => void | Promise<void> = () => undefined;
  /** Answers queue operations; by default the snapshot as it is, nothing claimed. */
  queueWith: (operation: QueueOperation) => QueueSyncResult | Promise<QueueSyncResult> = () => ({
    snapshot: this.queueSnapshot,
    claimed: null,
  });
  private readonly handlers = new Map<string, Answer>();
  private readonly held = new Map<string, Deferred<unknown>[]>();

  // The multi-agent face; the page uses it only when the choice is the desktop's.
  readonly multiAgent: boolean;
  kinds: AgentKind[];
  defaultKind: AgentKind;
  providerEnv: Record<string, string>;
  readonly connected: AgentKind[] = [];
  readonly failingKinds = new Map<AgentKind, string>();
  private readonly connectionErrors = new Map<AgentKind, string>();
  private readonly kindHandlers = new Set<(kind: AgentKind, status: ConnectionStatus) => void>();
  readonly selectionUpdates: { kinds: AgentKind[]; defaultKind: AgentKind }[] = [];

  constructor(choice?: TransportChoice) {
    super();
    this.choice = choice;
    this.multiAgent = choice?.mode === "desktop";
    this.kind = choice?.mode === "mobile" ? "remote" : choice?.mode === "demo" ? "demo" : "local";
    this.kinds =
      choice?.mode === "desktop" ? [...choice.providers] : choice?.mode === "mobile" ? [choice.provider] : ["codex"];
    this.defaultKind = choice?.mode === "desktop" || choice?.mode === "mobile" ? choice.provider : "codex";
    this.providerEnv = choice?.mode === "desktop" ? choice.providerEnv : {};
  }

  // -- Scripting ------------------------------------------------------------

  /** Answers `method` with a value, or with what a function returns (it may throw or return a promise). */
  answer(method: string, value: unknown): this {
    this.handlers.set(method, typeof value === "function" ? (value as Answer) : () => structuredClone(value));
    return this;
  }

  fail(method: string, text: string): this {
    return this.answer(method, () => {
      throw new Error(text);
    });
  }

  /** The next call of `method` waits until the test settles the returned promise. */
  hold(method: string): Deferred<unknown> {
    const gate = deferred<unknown>();
    const list = this.held.get(method) ?? [];
    list.push(gate);
    this.held.set(method, list);
    return gate;
  }

  requestsOf(method: string): JsonObject[] {
    return this.requests.filter((r) => r.method === method).map((r) => r.params);
  }

  /** The kinds the requests of `method` were sent to, in order. */
  kindsOf(method: string): (AgentKind | undefined)[] {
    return this.requests.filter((r) => r.method === method).map((r) => r.kind);
  }

  /** Plays a message as the agent of `kind` sent it. */
  agent(kind: AgentKind, message: AgentMessage): void {
    this.emitMessage({ kind, message: structuredClone(message) });
  }

  /** Publishes a queue snapshot as the native "queue-changed" event does. */
  publishQueue(snapshot: QueueSnapshot): void {
    this.queueSnapshot = snapshot;
    this.emitQueue(snapshot);
  }

  /** An agent of one kind goes away (its process exits). */
  drop(kind: AgentKind): void {
    const at = this.connected.indexOf(kind);
    if (at >= 0) this.connected.splice(at, 1);
    for (const handler of [...this.kindHandlers]) handler(kind, "disconnected");
    this.emitStatus(this.connected.length > 0 ? "connected" : "disconnected");
  }

  /** Kinds connected again alone, in order. */
  readonly reconnectedKinds: AgentKind[] = [];

  async reconnectKind(kind: AgentKind): Promise<"connected" | "failed" | "unselected"> {
    if (!this.kinds.includes(kind)) return "unselected";
    this.reconnectedKinds.push(kind);
    const failure = this.failingKinds.get(kind);
    if (failure !== undefined) {
      this.connectionErrors.set(kind, `连接失败：${failure}`);
      return "failed";
    }
    this.connectionErrors.delete(kind);
    if (!this.connected.includes(kind)) this.connected.push(kind);
    for (const handler of [...this.kindHandlers]) handler(kind, "connected");
    this.emitStatus("connected");
    return "connected";
  }

  // -- The transport --------------------------------------------------------

  private async connectKinds(): Promise<void> {
    this.emitStatus("connecting");
    let first: string | undefined;
    for (const kind of this.kinds) {
      const failure = this.failingKinds.get(kind);
      if (failure !== undefined) {
        this.connectionErrors.set(kind, `连接失败：${failure}`);
        first ??= failure;
        continue;
      }
      if (!this.connected.includes(kind)) this.connected.push(kind);
      for (const handler of [...this.kindHandlers]) handler(kind, "connected");
    }
    if (this.connected.length === 0) throw new Error(first ?? "没有可连接的运行客户端");
    this.emitStatus("connected");
  }

  async connect(): Promise<void> {
    this.connects += 1;
    await this.connectWith();
  }

  async disconnect(): Promise<void> {
    this.disconnects += 1;
    this.connected.length = 0;
    this.emitStatus("disconnected");
  }

  async request(method: string, params: JsonObject = {}, kind?: AgentKind): Promise<unknown> {
    this.requests.push({ method, params: structuredClone(params), ...(kind ? { kind } : {}) });
    const gate = this.held.get(method)?.shift();
    if (gate) await gate.promise;
    const handler = this.handlers.get(method) ?? DEFAULT_ANSWERS[method];
    if (!handler) throw new Error(`no answer for ${method}`);
    if (method !== "thread/turns/list") return handler(params);
    return newestFirst(await handler(params), params);
  }

  async respond(id: unknown, result: unknown, kind?: AgentKind): Promise<void> {
    const answer = { id, result: structuredClone(result), ...(kind ? { kind } : {}) };
    await this.respondWith(answer);
    this.answers.push(answer);
  }

  async stageAttachment(upload: AttachmentUpload): Promise<StagedAttachment> {
    return { name: upload.name, mimeType: upload.mimeType, size: upload.size, path: `/staged/${upload.name}` };
  }

  async syncQueue(operation: QueueOperation): Promise<QueueSyncResult> {
    this.queueOperations.push(structuredClone(operation));
    return this.queueWith(operation);
  }

  async listGitBranches(_cwd: string): Promise<GitBranch[]> {
    return this.branches;
  }

  async switchGitBranch(_cwd: string, branch: string): Promise<GitBranch> {
    return { name: branch, current: true };
  }

  // -- The multi-agent face -------------------------------------------------

  getConnectedKinds(): AgentKind[] {
    return [...this.connected];
  }

  getConnectionErrors(): Partial<Record<AgentKind, string>> {
    return Object.fromEntries(this.connectionErrors);
  }

  onKindStatus(handler: (kind: AgentKind, status: ConnectionStatus) => void): () => void {
    this.kindHandlers.add(handler);
    return () => {
      this.kindHandlers.delete(handler);
    };
  }

  async updateKindSelection(
    kinds: AgentKind[],
    defaultKind: AgentKind,
    _codexBinary?: string,
    providerEnv?: Record<string, string>,
  ): Promise<void> {
    this.selectionUpdates.push({ kinds: [...kinds], defaultKind });
    const previous = this.kinds;
    this.kinds = [...kinds];
    this.defaultKind = defaultKind;
    if (providerEnv) this.providerEnv = providerEnv;
    for (const kind of kinds.filter((k) => !previous.includes(k))) {
      const failure = this.failingKinds.get(kind);
      if (failure !== undefined) {
        this.connectionErrors.set(kind, `连接失败：${failure}`);
      } else {
        this.connected.push(kind);
        for (const handler of [...this.kindHandlers]) handler(kind, "connected");
      }
    }
    for (const kind of previous.filter((k) => !kinds.includes(k))) {
      const at = this.connected.indexOf(kind);
      if (at >= 0) this.connected.splice(at, 1);
      this.connectionErrors.delete(kind);
    }
  }
}

/**
 * A whole turn list answered by a test, paged as the agent pages it when
 * asked for the newest turns first: `limit` turns, newest first, from the
 * cursor on (an offset from the newest).
 */
function newestFirst(answer: unknown, params: JsonObject): unknown {
  if (params.sortDirection !== "desc" || !isObject(answer) || !Array.isArray(answer.data)) return answer;
  if (answer.nextCursor !== undefined && answer.nextCursor !== null) return answer;
  const from = typeof params.cursor === "string" ? Number(params.cursor) : 0;
  const limit = typeof params.limit === "number" ? params.limit : answer.data.length;
  const data = [...answer.data].reverse().slice(from, from + limit);
  const end = from + data.length;
  return { ...answer, data, nextCursor: end < answer.data.length ? String(end) : null };
}
