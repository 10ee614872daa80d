// The page's one way to the agents: a thin wrapper over one transport that
// hands every incoming agent message to the registered packet handlers.

import type { JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import type { AgentPacket, AgentTransport } from "./transport";

type PacketHandler = (packet: AgentPacket) => void;

export class AgentClient {
  private readonly handlers = new Set<{ fn: PacketHandler }>();
  private unsubscribe: (() => void) | undefined;

  constructor(readonly transport: AgentTransport) {}

  async connect(): Promise<void> {
    this.unsubscribe?.();
    this.unsubscribe = this.transport.onMessage((packet) => {
      for (const entry of [...this.handlers]) entry.fn(packet);
    });
    await this.transport.connect();
  }

  async disconnect(): Promise<void> {
    this.unsubscribe?.();
    this.unsubscribe = undefined;
    await this.transport.disconnect();
  }

  onPacket(handler: PacketHandler): () => void {
    const entry = { fn: handler };
    this.handlers.add(entry);
    return () => {
      this.handlers.delete(entry);
    };
  }

  /** Sends a request to the agent of `kind`; without one, to the transport's default kind. */
  request(method: string, params: JsonObject = {}, kind?: AgentKind): Promise<unknown> {
    return this.transport.request(method, params, kind);
  }

  /** Answers the request `id` of the agent of `kind`, the kind whose packet asked. */
  respond(id: unknown, result: unknown, kind?: AgentKind): Promise<void> {
    return this.transport.respond(id, result, kind);
  }
}
