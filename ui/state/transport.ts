// The agent transport: the one object through which the page state sends
// agent requests and answers, and receives agent messages, connection states
// and queue snapshots. Every transport (one local kind, several local kinds,
// a paired desktop, the browser demo) offers this interface.

import type { JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import type {
  AttachmentUpload,
  ConnectionStatus,
  GitBranch,
  QueueOperation,
  QueueSnapshot,
  QueueSyncResult,
  StagedAttachment,
} from "../native/commands";

export type AgentMessage = JsonObject;

/** An agent message and the kind of agent that sent it, as a transport receives it. */
export interface AgentPacket {
  kind: AgentKind;
  message: AgentMessage;
}
type Subscriber<T> = (value: T) => void;

class Subscribers<T> {
  private readonly entries = new Set<{ fn: Subscriber<T> }>();

  add(fn: Subscriber<T>): () => void {
    // One entry per registration: the same function added twice is called twice.
    const entry = { fn };
    this.entries.add(entry);
    return () => {
      this.entries.delete(entry);
    };
  }

  emit(value: T): void {
    for (const entry of [...this.entries]) entry.fn(value);
  }
}

/** The three ordered subscriber sets every transport has. */
export class TransportEvents {
  private readonly messages = new Subscribers<AgentPacket>();
  private readonly statuses = new Subscribers<ConnectionStatus>();
  private readonly queues = new Subscribers<QueueSnapshot>();
  private readonly drops = new Subscribers<void>();

  onMessage(handler: Subscriber<AgentPacket>): () => void {
    return this.messages.add(handler);
  }
  onStatus(handler: Subscriber<ConnectionStatus>): () => void {
    return this.statuses.add(handler);
  }
  onQueueChanged(handler: Subscriber<QueueSnapshot>): () => void {
    return this.queues.add(handler);
  }
  emitMessage(packet: AgentPacket): void {
    this.messages.emit(packet);
  }
  emitStatus(status: ConnectionStatus): void {
    this.statuses.emit(status);
  }
  emitQueue(snapshot: QueueSnapshot): void {
    this.queues.emit(snapshot);
  }
  /** Messages were lost on the way: what they told must be read again. */
  onEventsDropped(handler: Subscriber<void>): () => void {
    return this.drops.add(handler);
  }
  emitEventsDropped(): void {
    this.drops.emit();
  }
}

/** The per-kind face of a transport that drives several agent kinds (the desktop's). */
export interface MultiKindTransport extends AgentTransport {
  /** True when the transport really drives several kinds. */
  readonly multiAgent: boolean;
  providerEnv: Record<string, string>;
  getConnectedKinds(): AgentKind[];
  getConnectionErrors(): Partial<Record<AgentKind, string>>;
  onKindStatus(handler: (kind: AgentKind, status: ConnectionStatus) => void): () => void;
  updateKindSelection(
    kinds: AgentKind[],
    defaultKind: AgentKind,
    codexBinary?: string,
    providerEnv?: Record<string, string>,
  ): Promise<void>;
  /** Connects a selected kind again alone after its agent went away; "unselected" when it is no longer wanted. */
  reconnectKind(kind: AgentKind): Promise<"connected" | "failed" | "unselected">;
}

export function isMultiKind(transport: AgentTransport): transport is MultiKindTransport {
  return (transport as { multiAgent?: unknown }).multiAgent === true;
}

export interface AgentTransport {
  readonly kind: "local" | "remote" | "demo";
  connect(): Promise<void>;
  disconnect(): Promise<void>;
  /** Sends a request to the agent of `kind`; without one, to the transport's default kind. */
  request(method: string, params?: JsonObject, kind?: AgentKind): Promise<unknown>;
  /** Answers the request `id` of the agent of `kind` (the kind its packet came with). */
  respond(id: unknown, result: unknown, kind?: AgentKind): Promise<void>;
  stageAttachment(upload: AttachmentUpload): Promise<StagedAttachment>;
  syncQueue(operation: QueueOperation): Promise<QueueSyncResult>;
  listGitBranches(cwd: string): Promise<GitBranch[]>;
  switchGitBranch(cwd: string, branch: string): Promise<GitBranch>;
  onMessage(handler: (packet: AgentPacket) => void): () => void;
  onStatus(handler: (status: ConnectionStatus) => void): () => void;
  onQueueChanged(handler: (snapshot: QueueSnapshot) => void): () => void;
  /** Messages were lost on the way (transports that can lose them). */
  onEventsDropped?(handler: () => void): () => void;
}
