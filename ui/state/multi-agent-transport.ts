// Several agent kinds of this desktop presented as one transport: one local
// transport per selected kind, every request and answer routed to its kind,
// the list requests merged over all connected kinds.

import { errorText, isNonBlank, isObject, isText, type JsonObject } from "../lib/json";
import { displayName, isAgentKind, type AgentKind } from "../lib/kinds";
import type { AttachmentUpload, ConnectionStatus, QueueOperation } from "../native/commands";
import { LocalAgentTransport, REMOTE_KIND_MARKER } from "./command-transport";
import { TransportEvents, type MultiKindTransport } from "./transport";

export const NO_AGENT_TEXT = "没有可连接的运行客户端";
export const notConnectedText = (kind: AgentKind) => `${displayName(kind)} 尚未连接`;

type StatusHandler = (kind: AgentKind, status: ConnectionStatus) => void;

/** Makes the transport of one kind; tests replace it. */
export type LocalTransportFactory = (
  codexBinary: string,
  kind: AgentKind,
  providerEnv: Record<string, string>,
) => LocalAgentTransport;

const defaultFactory: LocalTransportFactory = (codexBinary, kind, env) =>
  new LocalAgentTransport(codexBinary, kind, env);

export class MultiAgentTransport extends TransportEvents implements MultiKindTransport {
  readonly kind = "local";
  readonly multiAgent = true;
  readonly transports = new Map<AgentKind, LocalAgentTransport>();
  readonly connected: AgentKind[] = [];
  /** The kind of each conversation and agent request seen, for calls that name no kind. */
  readonly threadKinds = new Map<string, AgentKind>();
  readonly requestKinds = new Map<string, AgentKind>();
  private readonly connectionErrors = new Map<AgentKind, string>();
  private readonly kindStatusHandlers = new Set<{ fn: StatusHandler }>();
  private readonly detachers = new Map<AgentKind, () => void>();
  /** A drop of events is already to be told to the page (see eventsDropped). */
  private dropTold = false;

  constructor(
    public codexBinary: string,
    public kinds: AgentKind[],
    public defaultKind: AgentKind,
    public providerEnv: Record<string, string>,
    private readonly makeTransport: LocalTransportFactory = defaultFactory,
  ) {
    super();
  }

  getConnectedKinds(): AgentKind[] {
    return [...this.connected];
  }

  getConnectionErrors(): Partial<Record<AgentKind, string>> {
    return Object.fromEntries(this.connectionErrors);
  }

  onKindStatus(handler: StatusHandler): () => void {
    const entry = { fn: handler };
    this.kindStatusHandlers.add(entry);
    return () => {
      this.kindStatusHandlers.delete(entry);
    };
  }

  private markConnected(kind: AgentKind, on: boolean): void {
    const at = this.connected.indexOf(kind);
    if (on && at < 0) this.connected.push(kind);
    if (!on && at >= 0) this.connected.splice(at, 1);
  }

  private attach(kind: AgentKind): LocalAgentTransport {
    const transport = this.makeTransport(this.codexBinary, kind, this.providerEnv);
    this.detachers.get(kind)?.();
    this.transports.set(kind, transport);
    const offMessage = transport.onMessage((packet) => {
      this.learnKinds(kind, packet.message);
      this.emitMessage(packet);
    });
    const offQueue = transport.onQueueChanged((snapshot) => this.emitQueue(snapshot));
    const offDropped = transport.onEventsDropped(() => this.eventsDropped());
    const offStatus = transport.onStatus((status) => {
      if (status === "disconnected") this.markConnected(kind, false);
      if (status === "connected") this.markConnected(kind, true);
      for (const entry of [...this.kindStatusHandlers]) entry.fn(kind, status);
      this.emitStatus(this.connected.length > 0 ? "connected" : status);
    });
    this.detachers.set(kind, () => {
      offMessage();
      offQueue();
      offDropped();
      offStatus();
    });
    return transport;
  }

  /**
   * The shell's one notice of dropped events reaches every kind's transport
   * (each reads its own waiting requests again): the page hears of it once,
   * and reads the open conversation and the list once.
   */
  private eventsDropped(): void {
    if (this.dropTold) return;
    this.dropTold = true;
    queueMicrotask(() => {
      this.dropTold = false;
      this.emitEventsDropped();
    });
  }

  /** Remembers the kind of an agent request's id and of the conversation a message is about. */
  private learnKinds(kind: AgentKind, message: JsonObject): void {
    if (!("method" in message)) return;
    if ("id" in message) this.requestKinds.set(String(message.id), kind);
    const params = isObject(message.params) ? message.params : {};
    if (isText(params.threadId)) {
      if (params.threadId !== "") this.threadKinds.set(params.threadId, kind);
    } else if (isObject(params.thread) && isText(params.thread.id)) {
      this.threadKinds.set(params.thread.id, kind);
    }
  }

  private forget(kind: AgentKind): void {
    this.detachers.get(kind)?.();
    this.detachers.delete(kind);
    this.transports.delete(kind);
    this.connectionErrors.delete(kind);
    for (const map of [this.threadKinds, this.requestKinds]) {
      for (const [key, value] of map) if (value === kind) map.delete(key);
    }
  }

  async connect(): Promise<void> {
    this.emitStatus("connecting");
    this.connectionErrors.clear();
    const failures = new Map<AgentKind, unknown>();
    await Promise.all(
      this.kinds.map(async (kind) => {
        const transport = this.attach(kind);
        try {
          await transport.connect();
          this.markConnected(kind, true);
        } catch (error) {
          this.connectionErrors.set(kind, `连接失败：${errorText(error)}`);
          failures.set(kind, error);
        }
      }),
    );
    if (this.connected.length === 0) {
      const first = this.kinds.find((kind) => failures.has(kind));
      throw first ? failures.get(first) : new Error(NO_AGENT_TEXT);
    }
    this.emitStatus("connected");
  }

  async disconnect(): Promise<void> {
    await Promise.all([...this.transports.values()].map((transport) => transport.disconnect().catch(() => undefined)));
    for (const kind of [...this.detachers.keys()]) this.detachers.get(kind)?.();
    this.detachers.clear();
    this.connected.length = 0;
    this.transports.clear();
    this.threadKinds.clear();
    this.requestKinds.clear();
    this.emitStatus("disconnected");
  }

  async connectKind(kind: AgentKind): Promise<boolean> {
    if (this.connected.includes(kind)) return true;
    if (this.transports.has(kind)) return this.connected.includes(kind);
    const transport = this.attach(kind);
    try {
      await transport.connect();
      if (this.transports.get(kind) !== transport || !this.kinds.includes(kind)) {
        // Deselected while it connected: the agent it started goes again.
        await transport.disconnect().catch(() => undefined);
        return false;
      }
      this.markConnected(kind, true);
      return true;
    } catch (error) {
      this.connectionErrors.set(kind, `连接失败：${errorText(error)}`);
      this.detachers.get(kind)?.();
      this.detachers.delete(kind);
      this.transports.delete(kind);
      return false;
    }
  }

  /**
   * Connects a selected kind again after its agent went away, replacing its
   * dead transport; the other kinds are left as they are.
   */
  async reconnectKind(kind: AgentKind): Promise<"connected" | "failed" | "unselected"> {
    if (!this.kinds.includes(kind)) return "unselected";
    if (this.connected.includes(kind)) return "connected";
    this.transports.get(kind)?.release();
    this.detachers.get(kind)?.();
    this.detachers.delete(kind);
    this.transports.delete(kind);
    this.connectionErrors.delete(kind);
    return (await this.connectKind(kind)) ? "connected" : "failed";
  }

  async disconnectKind(kind: AgentKind): Promise<void> {
    const transport = this.transports.get(kind);
    try {
      if (transport) await transport.disconnect();
    } finally {
      this.markConnected(kind, false);
      this.forget(kind);
    }
  }

  async updateKindSelection(
    kinds: AgentKind[],
    defaultKind: AgentKind,
    codexBinary = this.codexBinary,
    providerEnv = this.providerEnv,
  ): Promise<void> {
    const previous = this.kinds;
    this.kinds = [...kinds];
    this.defaultKind = defaultKind;
    this.codexBinary = codexBinary;
    this.providerEnv = providerEnv;
    for (const kind of kinds.filter((k) => !previous.includes(k))) await this.connectKind(kind);
    for (const kind of previous.filter((k) => !kinds.includes(k))) {
      await this.disconnectKind(kind).catch(() => undefined);
    }
  }

  /** The default connected kind: the default when connected, else the first connected, else the default. */
  private defaultConnectedKind(): AgentKind {
    if (this.connected.includes(this.defaultKind)) return this.defaultKind;
    return this.connected[0] ?? this.defaultKind;
  }

  private connectedTransport(kind: AgentKind): LocalAgentTransport {
    const transport = this.transports.get(kind);
    if (!transport || !this.connected.includes(kind)) throw new Error(notConnectedText(kind));
    return transport;
  }

  /**
   * The kind a request without one goes to: the kind marked in its params,
   * else its conversation's, else Codex for the account and configuration
   * (they exist for Codex only), else the default connected kind.
   */
  private kindFor(method: string, params: JsonObject): AgentKind {
    const marked = params[REMOTE_KIND_MARKER];
    if (isAgentKind(marked)) return marked;
    if (isNonBlank(params.threadId)) {
      const known = this.threadKinds.get(params.threadId);
      if (known) return known;
    }
    if (method.startsWith("account/") || method.startsWith("config/")) return "codex";
    return this.defaultConnectedKind();
  }

  async request(method: string, params: JsonObject = {}, kind?: AgentKind): Promise<unknown> {
    if (method === "thread/list") return this.mergedThreadList(params);
    if (method === "model/list" || method === "skills/list") return this.mergedList(method, params);
    const target = kind ?? this.kindFor(method, params);
    const sent: JsonObject = { ...params };
    delete sent[REMOTE_KIND_MARKER];
    const result = await this.connectedTransport(target).request(method, sent, target);
    if (isObject(result) && isObject(result.thread)) {
      if (isText(result.thread.id)) this.threadKinds.set(result.thread.id, target);
      return { ...result, thread: { ...result.thread, provider: target } };
    }
    return result;
  }

  async respond(id: unknown, result: unknown, kind?: AgentKind): Promise<void> {
    const target = kind ?? this.requestKinds.get(String(id)) ?? this.defaultConnectedKind();
    await this.connectedTransport(target).respond(id, result, target);
    this.requestKinds.delete(String(id));
  }

  private defaultTransport(): LocalAgentTransport {
    return this.connectedTransport(this.defaultConnectedKind());
  }

  async stageAttachment(upload: AttachmentUpload) {
    return this.defaultTransport().stageAttachment(upload);
  }
  async syncQueue(operation: QueueOperation) {
    return this.defaultTransport().syncQueue(operation);
  }
  async listGitBranches(cwd: string) {
    return this.defaultTransport().listGitBranches(cwd);
  }
  async switchGitBranch(cwd: string, branch: string) {
    return this.defaultTransport().switchGitBranch(cwd, branch);
  }

  private connectedPairs(): [AgentKind, LocalAgentTransport][] {
    return this.connected.flatMap((kind) => {
      const transport = this.transports.get(kind);
      return transport ? [[kind, transport] as [AgentKind, LocalAgentTransport]] : [];
    });
  }

  private async mergedList(method: string, params: JsonObject): Promise<{ data: unknown[] }> {
    const data: unknown[] = [];
    // Entries follow the order in which the kinds' answers arrive.
    await Promise.all(
      this.connectedPairs().map(async ([kind, transport]) => {
        let answer: unknown;
        try {
          answer = await transport.request(method, params, kind);
        } catch {
          return;
        }
        const entries = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
        for (const entry of entries) {
          data.push(method === "model/list" && isObject(entry) ? { ...entry, provider: kind } : entry);
        }
      }),
    );
    return { data };
  }

  /**
   * Every connected kind's conversations. `unlistedKinds` names the selected
   * kinds whose whole list is not in it (not connected, or their list
   * failed): what is known of their conversations still holds.
   */
  private async mergedThreadList(
    params: JsonObject,
  ): Promise<{ data: JsonObject[]; nextCursor: null; unlistedKinds: AgentKind[] }> {
    const data: JsonObject[] = [];
    const listed = new Set<AgentKind>();
    await Promise.all(
      this.connectedPairs().map(async ([kind, transport]) => {
        const seen = new Set<string>();
        let page: JsonObject = params;
        for (;;) {
          let answer: unknown;
          try {
            answer = await transport.request("thread/list", page, kind);
          } catch (error) {
            // A kind whose agent went away meanwhile, and was perhaps
            // connected again, shows that, not the list it could not give.
            if (this.transports.get(kind) === transport && this.connected.includes(kind)) {
              this.connectionErrors.set(kind, `读取会话列表失败：${errorText(error)}`);
            }
            return;
          }
          const entries = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
          for (const entry of entries) {
            if (!isObject(entry)) continue;
            if (isText(entry.id)) this.threadKinds.set(entry.id, kind);
            data.push({ ...entry, provider: kind });
          }
          const next = isObject(answer) ? answer.nextCursor : undefined;
          if (next === undefined || next === null || seen.has(String(next))) {
            listed.add(kind);
            return;
          }
          seen.add(String(next));
          page = { ...params, cursor: next };
        }
      }),
    );
    return { data, nextCursor: null, unlistedKinds: this.kinds.filter((kind) => !listed.has(kind)) };
  }
}
