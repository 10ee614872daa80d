// Transports over the native commands: one agent kind of this desktop
// (`LocalAgentTransport`), or a paired desktop reached through its gateway
// (`RemoteDesktopTransport`, the phone run mode).

import { isObject, isText, type JsonObject } from "../lib/json";
import { AGENT_KINDS, isAgentKind, type AgentKind } from "../lib/kinds";
import {
  EVENTS_DROPPED,
  QUEUE_CHANGED,
  gitListBranches,
  gitSwitchBranch,
  messageEvent,
  nextRequestOrder,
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

/**
 * The params member by which a paired desktop's gateway routes a phone's
 * request to one of its agent kinds. It exists only on that wire: inside the
 * page the kind travels beside the message.
 */
export const REMOTE_KIND_MARKER = "__quellmarProvider";

const withKindMarker = (params: JsonObject, kind: AgentKind): JsonObject => ({ ...params, [REMOTE_KIND_MARKER]: kind });

export abstract class CommandTransport extends TransportEvents implements AgentTransport {
  abstract readonly kind: "local" | "remote";
  private messageListeners: UnlistenFn[] = [];
  private queueListener: UnlistenFn | undefined;
  private statusListener: UnlistenFn | undefined;
  private droppedListener: UnlistenFn | undefined;
  constructor(readonly agentKind: AgentKind) {
    super();
  }

  abstract connect(): Promise<void>;

  protected async connectNative(config: ProviderConnectConfig): Promise<void> {
    this.emitStatus("connecting");
    try {
      const kinds = config.listenAllProviders ? AGENT_KINDS : [this.agentKind];
      for (const kind of kinds) {
        this.messageListeners.push(
          await listen<AgentMessage>(messageEvent(kind), (message) => this.receive(message, kind)),
        );
      }
      this.queueListener = await listen<QueueSnapshot>(QUEUE_CHANGED, (snapshot) => this.emitQueue(snapshot));
      this.statusListener = await listen<ConnectionStatus>(statusEvent(this.agentKind), (status) =>
        this.emitStatus(status),
      );
      this.droppedListener = await listen(EVENTS_DROPPED, () => {
        if (!config.remoteConnectionId) void this.receivePending();
        this.emitEventsDropped();
      });
      await providerConnect(config);
    } catch (error) {
      this.removeListeners();
      this.emitStatus("disconnected");
      throw error;
    }
    // Approvals and questions that were waiting before the page connected.
    if (!config.remoteConnectionId) await this.receivePending();
    this.emitStatus("connected");
  }

  /** The kind's waiting approvals and questions, received again. */
  private async receivePending(): Promise<void> {
    const pending = await providerPendingRequests(this.agentKind).catch(() => []);
    for (const message of Array.isArray(pending) ? pending : []) {
      if (isObject(message)) this.receive(message, this.agentKind);
    }
  }

  /** Every message of an agent enters the page here, with the kind it came from. */
  protected receive(message: unknown, kind: AgentKind): void {
    if (isObject(message)) this.emitMessage({ kind, message });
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
    this.droppedListener?.();
    this.queueListener = this.statusListener = this.droppedListener = undefined;
  }

  async disconnect(): Promise<void> {
    // The agent's work ends with it: the messages saying so (its turns ended,
    // its approvals resolved) come before the answer and are still taken in;
    // its status is reported once, below.
    this.statusListener?.();
    this.statusListener = undefined;
    await providerDisconnect(this.agentKind).catch(() => undefined);
    this.removeListeners();
    this.emitStatus("disconnected");
  }

  async request(method: string, params: JsonObject = {}, kind: AgentKind = this.agentKind): Promise<unknown> {
    return providerRequest(kind, method, params, nextRequestOrder());
  }

  async respond(id: unknown, result: unknown, kind: AgentKind = this.agentKind): Promise<void> {
    await providerRespond(kind, id, result);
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
    agentKind: AgentKind,
    readonly providerEnv: Record<string, string>,
  ) {
    super(agentKind);
  }

  connect(): Promise<void> {
    return this.connectNative({
      provider: this.agentKind,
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
  connectedKinds: AgentKind[] = [];

  constructor(
    readonly connectionId: string,
    agentKind: AgentKind,
  ) {
    super(agentKind);
  }

  async connect(): Promise<void> {
    await this.connectNative({
      provider: this.agentKind,
      codexBinary: null,
      remoteConnectionId: this.connectionId || null,
      providerEnv: {},
      listenAllProviders: true,
    });
    await Promise.all(
      AGENT_KINDS.map(async (kind) => {
        const answer = await this.request(PHONE_METHODS.provider_pending_requests, { provider: kind }, kind).catch(
          () => ({ requests: [] }),
        );
        const requests = isObject(answer) && Array.isArray(answer.requests) ? answer.requests : [];
        for (const message of requests) this.receive(message, kind);
      }),
    );
    const status = await this.request("quellmar/provider/status", {}).catch(() => undefined);
    const listed = isObject(status) && Array.isArray(status.connectedProviders) ? status.connectedProviders : undefined;
    this.connectedKinds = listed ? listed.filter(isAgentKind) : [this.agentKind];
  }

  async request(method: string, params: JsonObject = {}, kind: AgentKind = this.agentKind): Promise<unknown> {
    if (method === "thread/list") return this.mergedThreadList(params);
    if (method === "model/list" || method === "skills/list") return this.mergedList(method, params);
    return this.requestOf(kind, method, params);
  }

  /** One request to one kind; its marker goes along, the desktop's gateway routes by it. */
  private async requestOf(kind: AgentKind, method: string, params: JsonObject): Promise<unknown> {
    const result = await super.request(method, withKindMarker(params, kind), kind);
    if (isObject(result) && isObject(result.thread)) return { ...result, thread: { ...result.thread, provider: kind } };
    return result;
  }

  private async mergedList(method: string, params: JsonObject): Promise<ListAnswer> {
    const answers = await Promise.all(
      AGENT_KINDS.map((kind) => this.requestOf(kind, method, params).catch(() => undefined)),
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
    const perKind = await Promise.all(
      AGENT_KINDS.map(async (kind) => {
        const entries: JsonObject[] = [];
        const seen = new Set<string>();
        let cursor: string | undefined;
        for (;;) {
          const page: JsonObject = { ...base };
          if (cursor !== undefined) page.cursor = cursor;
          let answer: unknown;
          try {
            answer = await this.requestOf(kind, "thread/list", page);
          } catch {
            break; // a failing kind keeps what it already added
          }
          const data = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
          for (const entry of data) {
            if (!isObject(entry) || !isText(entry.id)) continue;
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
