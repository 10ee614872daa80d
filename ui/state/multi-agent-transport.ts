// Several agent kinds of this desktop presented as one transport: one local
// transport per selected kind, every request and answer routed to its kind,
// the list requests merged over all connected kinds.

import { errorText, isNonBlank, isObject, isText, type JsonObject } from "../lib/json";
import { displayName, isProviderKind, PROVIDER_MARKER, type ProviderKind } from "../lib/kinds";
import type { AttachmentUpload, ConnectionStatus, QueueOperation } from "../native/commands";
import { isAgentRequest, LocalAgentTransport, withoutProviderMarker } from "./command-transport";
import { TransportEvents, type MultiKindTransport } from "./transport";

export const NO_PROVIDER_TEXT = "没有可连接的运行客户端";
export const notConnectedText = (kind: ProviderKind) => `${displayName(kind)} 尚未连接`;

type StatusHandler = (kind: ProviderKind, status: ConnectionStatus) => void;

/** Makes the transport of one kind; tests replace it. */
export type LocalTransportFactory = (
  codexBinary: string,
  kind: ProviderKind,
  providerEnv: Record<string, string>,
) => LocalAgentTransport;

const defaultFactory: LocalTransportFactory = (codexBinary, kind, env) =>
  new LocalAgentTransport(codexBinary, kind, env);

export class MultiAgentTransport extends TransportEvents implements MultiKindTransport {
  readonly kind = "local";
  readonly multiAgent = true;
  readonly transports = new Map<ProviderKind, LocalAgentTransport>();
  readonly connected: ProviderKind[] = [];
  readonly threadProviders = new Map<string, ProviderKind>();
  readonly requestProviders = new Map<string, ProviderKind>();
  private readonly connectionErrors = new Map<ProviderKind, string>();
  private readonly providerStatusHandlers = new Set<{ fn: StatusHandler }>();
  private readonly detachers = new Map<ProviderKind, () => void>();

  constructor(
    public codexBinary: string,
    public providers: ProviderKind[],
    public defaultProvider: ProviderKind,
    public providerEnv: Record<string, string>,
    private readonly makeTransport: LocalTransportFactory = defaultFactory,
  ) {
    super();
  }

  getConnectedProviders(): ProviderKind[] {
    return [...this.connected];
  }

  getConnectionErrors(): Partial<Record<ProviderKind, string>> {
    return Object.fromEntries(this.connectionErrors);
  }

  onProviderStatus(handler: StatusHandler): () => void {
    const entry = { fn: handler };
    this.providerStatusHandlers.add(entry);
    return () => {
      this.providerStatusHandlers.delete(entry);
    };
  }

  private markConnected(kind: ProviderKind, on: boolean): void {
    const at = this.connected.indexOf(kind);
    if (on && at < 0) this.connected.push(kind);
    if (!on && at >= 0) this.connected.splice(at, 1);
  }

  private attach(kind: ProviderKind): LocalAgentTransport {
    const transport = this.makeTransport(this.codexBinary, kind, this.providerEnv);
    this.detachers.get(kind)?.();
    this.transports.set(kind, transport);
    const offMessage = transport.onMessage((message) => {
      if (isAgentRequest(message)) this.requestProviders.set(String(message.id), kind);
      if ("method" in message) {
        const params = isObject(message.params) ? message.params : {};
        if (isText(params.threadId)) {
          if (params.threadId !== "") this.threadProviders.set(params.threadId, kind);
        } else if (isObject(params.thread) && isText(params.thread.id)) {
          this.threadProviders.set(params.thread.id, kind);
        }
      }
      this.emitMessage(message);
    });
    const offQueue = transport.onQueueChanged((snapshot) => this.emitQueue(snapshot));
    const offStatus = transport.onStatus((status) => {
      if (status === "disconnected") this.markConnected(kind, false);
      if (status === "connected") this.markConnected(kind, true);
      for (const entry of [...this.providerStatusHandlers]) entry.fn(kind, status);
      this.emitStatus(this.connected.length > 0 ? "connected" : status);
    });
    this.detachers.set(kind, () => {
      offMessage();
      offQueue();
      offStatus();
    });
    return transport;
  }

  private forget(kind: ProviderKind): void {
    this.detachers.get(kind)?.();
    this.detachers.delete(kind);
    this.transports.delete(kind);
    this.connectionErrors.delete(kind);
    for (const map of [this.threadProviders, this.requestProviders]) {
      for (const [key, value] of map) if (value === kind) map.delete(key);
    }
  }

  async connect(): Promise<void> {
    this.emitStatus("connecting");
    this.connectionErrors.clear();
    const failures = new Map<ProviderKind, unknown>();
    await Promise.all(
      this.providers.map(async (kind) => {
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
      const first = this.providers.find((kind) => failures.has(kind));
      throw first ? failures.get(first) : new Error(NO_PROVIDER_TEXT);
    }
    this.emitStatus("connected");
  }

  async disconnect(): Promise<void> {
    await Promise.all([...this.transports.values()].map((transport) => transport.disconnect().catch(() => undefined)));
    for (const kind of [...this.detachers.keys()]) this.detachers.get(kind)?.();
    this.detachers.clear();
    this.connected.length = 0;
    this.transports.clear();
    this.threadProviders.clear();
    this.requestProviders.clear();
    this.emitStatus("disconnected");
  }

  async connectProvider(kind: ProviderKind): Promise<boolean> {
    if (this.connected.includes(kind)) return true;
    if (this.transports.has(kind)) return this.connected.includes(kind);
    const transport = this.attach(kind);
    try {
      await transport.connect();
      if (this.transports.get(kind) !== transport || !this.providers.includes(kind)) {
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
  async reconnectProvider(kind: ProviderKind): Promise<"connected" | "failed" | "unselected"> {
    if (!this.providers.includes(kind)) return "unselected";
    if (this.connected.includes(kind)) return "connected";
    this.transports.get(kind)?.release();
    this.detachers.get(kind)?.();
    this.detachers.delete(kind);
    this.transports.delete(kind);
    this.connectionErrors.delete(kind);
    return (await this.connectProvider(kind)) ? "connected" : "failed";
  }

  async disconnectProvider(kind: ProviderKind): Promise<void> {
    const transport = this.transports.get(kind);
    try {
      if (transport) await transport.disconnect();
    } finally {
      this.markConnected(kind, false);
      this.forget(kind);
    }
  }

  async updateProviderSelection(
    providers: ProviderKind[],
    defaultProvider: ProviderKind,
    codexBinary = this.codexBinary,
    providerEnv = this.providerEnv,
  ): Promise<void> {
    const previous = this.providers;
    this.providers = [...providers];
    this.defaultProvider = defaultProvider;
    this.codexBinary = codexBinary;
    this.providerEnv = providerEnv;
    for (const kind of providers.filter((k) => !previous.includes(k))) await this.connectProvider(kind);
    for (const kind of previous.filter((k) => !providers.includes(k))) {
      await this.disconnectProvider(kind).catch(() => undefined);
    }
  }

  /** The default connected kind: the default when connected, else the first connected, else the default. */
  private defaultKind(): ProviderKind {
    if (this.connected.includes(this.defaultProvider)) return this.defaultProvider;
    return this.connected[0] ?? this.defaultProvider;
  }

  private connectedTransport(kind: ProviderKind): LocalAgentTransport {
    const transport = this.transports.get(kind);
    if (!transport || !this.connected.includes(kind)) throw new Error(notConnectedText(kind));
    return transport;
  }

  private kindOf(method: string, params: JsonObject): ProviderKind {
    const marker = params[PROVIDER_MARKER];
    if (isProviderKind(marker)) return marker;
    if (isNonBlank(params.threadId)) {
      const known = this.threadProviders.get(params.threadId);
      if (known) return known;
    }
    // These exist for Codex only.
    if (method.startsWith("account/") || method.startsWith("config/")) return "codex";
    return this.defaultKind();
  }

  async request(method: string, params: JsonObject = {}): Promise<unknown> {
    if (method === "thread/list") return this.mergedThreadList(params);
    if (method === "model/list" || method === "skills/list") return this.mergedList(method, params);
    const kind = this.kindOf(method, params);
    const transport = this.connectedTransport(kind);
    const result = await transport.request(method, withoutProviderMarker(params));
    if (isObject(result) && isObject(result.thread)) {
      if (isText(result.thread.id)) this.threadProviders.set(result.thread.id, kind);
      return { ...result, thread: { ...result.thread, provider: kind } };
    }
    return result;
  }

  async respond(id: unknown, result: unknown, provider?: ProviderKind): Promise<void> {
    const key = String(id);
    const kind = provider ?? this.requestProviders.get(key) ?? this.defaultKind();
    await this.connectedTransport(kind).respond(id, result, kind);
    if (this.requestProviders.get(key) === kind) this.requestProviders.delete(key);
  }

  private defaultTransport(): LocalAgentTransport {
    return this.connectedTransport(this.defaultKind());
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

  private connectedPairs(): [ProviderKind, LocalAgentTransport][] {
    return this.connected.flatMap((kind) => {
      const transport = this.transports.get(kind);
      return transport ? [[kind, transport] as [ProviderKind, LocalAgentTransport]] : [];
    });
  }

  private async mergedList(method: string, params: JsonObject): Promise<{ data: unknown[] }> {
    const data: unknown[] = [];
    // Entries follow the order in which the kinds' answers arrive.
    await Promise.all(
      this.connectedPairs().map(async ([kind, transport]) => {
        let answer: unknown;
        try {
          answer = await transport.request(method, withoutProviderMarker(params));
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
   * Every connected kind's conversations. `unlistedProviders` names the
   * selected kinds whose whole list is not in it (not connected, or their
   * list failed): what is known of their conversations still holds.
   */
  private async mergedThreadList(
    params: JsonObject,
  ): Promise<{ data: JsonObject[]; nextCursor: null; unlistedProviders: ProviderKind[] }> {
    const data: JsonObject[] = [];
    const listed = new Set<ProviderKind>();
    const base = withoutProviderMarker(params);
    await Promise.all(
      this.connectedPairs().map(async ([kind, transport]) => {
        const seen = new Set<string>();
        let page: JsonObject = base;
        for (;;) {
          let answer: unknown;
          try {
            answer = await transport.request("thread/list", page);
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
            if (isText(entry.id)) this.threadProviders.set(entry.id, kind);
            data.push({ ...entry, provider: kind });
          }
          const next = isObject(answer) ? answer.nextCursor : undefined;
          if (next === undefined || next === null || seen.has(String(next))) {
            listed.add(kind);
            return;
          }
          seen.add(String(next));
          page = { ...base, cursor: next };
        }
      }),
    );
    return { data, nextCursor: null, unlistedProviders: this.providers.filter((kind) => !listed.has(kind)) };
  }
}
