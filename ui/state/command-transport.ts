// Transports over the native commands: one agent kind of this desktop
// (`LocalAgentTransport`), or a paired desktop reached through its gateway
// (`RemoteDesktopTransport`, the phone run mode).

import { isObject, isText, type JsonObject } from "../lib/json";
import { isAgentKind, AGENT_KINDS, PROVIDER_MARKER, type AgentKind } from "../lib/kinds";
import {
  QUEUE_CHANGED,
  gitListBranches,
  gitSwitchBranch,
  messageEvent,
  PHONE_METHODS,
  providerConnect,
  providerDisconnect,
  providerPendingRequests,
  providerRequest,
  providerRespond,
  providerStageAttachment,
  providerSyncQueue,
  statusEvent,
  type AttachmentUpload,
  type ConnectionStatus,
  type ProviderConnectConfig,
  type QueueOperation,
  type QueueSnapshot,
} from "../native/commands";
import { listen, type UnlistenFn } from "../native/shell";
import { TransportEvents, type AgentMessage, type AgentTransport } from "./transport";

/** A copy of a message with the routing marker of `kind` in its params; messages without a method pass unchanged. */
export function withProviderMarker(message: AgentMessage, kind: AgentKind): AgentMessage {
  if (!("method" in message)) return message;
  const params = isObject(message.params) ? message.params : {};
  return { ...message, params: { ...params, [PROVIDER_MARKER]: kind } };
}

export function withoutProviderMarker(params: JsonObject): JsonObject {
  if (!(PROVIDER_MARKER in params)) return params;
  const copy = { ...params };
  delete copy[PROVIDER_MARKER];
  return copy;
}

export const isAgentRequest = (message: AgentMessage) => "id" in message && "method" in message;

export abstract class CommandTransport extends TransportEvents implements AgentTransport {
  abstract readonly kind: "local" | "remote";
  protected preserveProviderMarker = false;
  private messageListeners: UnlistenFn[] = [];
  private queueListener: UnlistenFn | undefined;
  private statusListener: UnlistenFn | undefined;
  /** Which kind sent each agent request still waiting for an answer (id as text). */
  readonly requestProviders = new Map<string, AgentKind>();

  constructor(readonly provider: AgentKind) {
    super();
  }

  abstract connect(): Promise<void>;

  protected async connectProvider(config: ProviderConnectConfig): Promise<void> {
    this.emitStatus("connecting");
    try {
      const kinds = config.listenAllProviders ? AGENT_KINDS : [this.provider];
      for (const kind of kinds) {
        this.messageListeners.push(
          await listen<AgentMessage>(messageEvent(kind), (message) => this.receive(message, kind)),
        );
      }
      this.queueListener = await listen<QueueSnapshot>(QUEUE_CHANGED, (snapshot) => this.emitQueue(snapshot));
      this.statusListener = await listen<ConnectionStatus>(statusEvent(this.provider), (status) =>
        this.emitStatus(status),
      );
      await providerConnect(config);
    } catch (error) {
      this.removeListeners();
      this.emitStatus("disconnected");
      throw error;
    }
    if (!config.remoteConnectionId) {
      // Approvals and questions that were waiting before the page connected.
      const pending = await providerPendingRequests(this.provider).catch(() => []);
      for (const message of Array.isArray(pending) ? pending : []) {
        if (isObject(message)) this.receive(message, this.provider);
      }
    }
    this.emitStatus("connected");
  }

  protected receive(message: unknown, kind: AgentKind): void {
    if (!isObject(message)) return;
    if (isAgentRequest(message)) this.requestProviders.set(String(message.id), kind);
    this.emitMessage(withProviderMarker(message, kind));
  }

  /** Stops listening to the native side without telling it anything (a transport being replaced). */
  release(): void {
    this.removeListeners();
  }

  private removeListeners(): void {
    for (const unlisten of this.messageListeners) unlisten();
    this.messageListeners = [];
    this.queueListener?.();
    this.statusListener?.();
    this.queueListener = this.statusListener = undefined;
  }

  async disconnect(): Promise<void> {
    this.removeListeners();
    await providerDisconnect(this.provider).catch(() => undefined);
    this.emitStatus("disconnected");
  }

  async request(method: string, params: JsonObject = {}): Promise<unknown> {
    const marker = params[PROVIDER_MARKER];
    const kind = isAgentKind(marker) ? marker : this.provider;
    const sent = this.preserveProviderMarker ? params : withoutProviderMarker(params);
    return providerRequest(kind, method, sent);
  }

  async respond(id: unknown, result: unknown, provider?: AgentKind): Promise<void> {
    const key = String(id);
    const kind = provider ?? this.requestProviders.get(key) ?? this.provider;
    await providerRespond(kind, id, result);
    // Only a delivered answer forgets the request, so a failed one can be retried.
    if (this.requestProviders.get(key) === kind) this.requestProviders.delete(key);
  }

  stageAttachment(upload: AttachmentUpload) {
    return providerStageAttachment(upload);
  }
  syncQueue(operation: QueueOperation) {
    return providerSyncQueue(operation);
  }
  listGitBranches(cwd: string) {
    return gitListBranches(cwd);
  }
  switchGitBranch(cwd: string, branch: string) {
    return gitSwitchBranch(cwd, branch);
  }
}

export class LocalAgentTransport extends CommandTransport {
  readonly kind = "local";

  constructor(
    readonly codexBinary: string,
    provider: AgentKind,
    readonly providerEnv: Record<string, string>,
  ) {
    super(provider);
  }

  connect(): Promise<void> {
    return this.connectProvider({
      provider: this.provider,
      codexBinary: this.codexBinary === "" ? null : this.codexBinary,
      providerEnv: this.providerEnv,
    });
  }
}

interface ListAnswer {
  data: JsonObject[];
  nextCursor: null;
}

export class RemoteDesktopTransport extends CommandTransport {
  readonly kind = "remote";
  readonly threadProviders = new Map<string, AgentKind>();
  connectedProviders: AgentKind[] = [];

  constructor(
    readonly connectionId: string,
    provider: AgentKind,
  ) {
    super(provider);
    this.preserveProviderMarker = true;
  }

  async connect(): Promise<void> {
    await this.connectProvider({
      provider: this.provider,
      codexBinary: null,
      remoteConnectionId: this.connectionId || null,
      providerEnv: {},
      listenAllProviders: true,
    });
    await Promise.all(
      AGENT_KINDS.map(async (kind) => {
        const answer = await super
          .request(PHONE_METHODS.provider_pending_requests, { provider: kind, [PROVIDER_MARKER]: kind })
          .catch(() => ({ requests: [] }));
        const requests = isObject(answer) && Array.isArray(answer.requests) ? answer.requests : [];
        for (const message of requests) this.receive(message, kind);
      }),
    );
    const status = await super
      .request("quellmar/provider/status", { [PROVIDER_MARKER]: this.provider })
      .catch(() => undefined);
    const listed = isObject(status) && Array.isArray(status.connectedProviders) ? status.connectedProviders : undefined;
    this.connectedProviders = listed ? listed.filter(isAgentKind) : [this.provider];
  }

  async request(method: string, params: JsonObject = {}): Promise<unknown> {
    if (method === "thread/list") return this.mergedThreadList(params);
    if (method === "model/list" || method === "skills/list") return this.mergedList(method, params);
    const marker = params[PROVIDER_MARKER];
    const kind = isAgentKind(marker)
      ? marker
      : ((isText(params.threadId) ? this.threadProviders.get(params.threadId) : undefined) ?? this.provider);
    // The marker stays in the params: the desktop's gateway routes by it.
    const result = await super.request(method, { ...params, [PROVIDER_MARKER]: kind });
    if (isObject(result) && isObject(result.thread)) return { ...result, thread: { ...result.thread, provider: kind } };
    return result;
  }

  private async mergedList(method: string, params: JsonObject): Promise<ListAnswer> {
    const answers = await Promise.all(
      AGENT_KINDS.map((kind) => super.request(method, { ...params, [PROVIDER_MARKER]: kind }).catch(() => undefined)),
    );
    const data: JsonObject[] = [];
    for (const answer of answers) {
      if (isObject(answer) && Array.isArray(answer.data)) data.push(...answer.data);
    }
    return { data, nextCursor: null };
  }

  private async mergedThreadList(params: JsonObject): Promise<ListAnswer> {
    const base = { ...params };
    delete base.cursor;
    delete base[PROVIDER_MARKER];
    const perKind = await Promise.all(
      AGENT_KINDS.map(async (kind) => {
        const entries: JsonObject[] = [];
        const seen = new Set<string>();
        let cursor: string | undefined;
        for (;;) {
          const page: JsonObject = { ...base, [PROVIDER_MARKER]: kind };
          if (cursor !== undefined) page.cursor = cursor;
          let answer: unknown;
          try {
            answer = await super.request("thread/list", page);
          } catch {
            break; // a failing kind keeps what it already added
          }
          const data = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
          for (const entry of data) {
            if (!isObject(entry) || !isText(entry.id)) continue;
            this.threadProviders.set(entry.id, kind);
            entries.push({ ...entry, provider: kind });
          }
          const next = isObject(answer) ? answer.nextCursor : undefined;
          if (next === undefined || next === null || seen.has(String(next))) break;
          seen.add(String(next));
          cursor = String(next);
        }
        return entries;
      }),
    );
    return { data: perKind.flat(), nextCursor: null };
  }
}
