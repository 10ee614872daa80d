// The page's one way to the agents: a thin wrapper over one transport that
// hands every incoming agent message to the registered packet handlers.

import type { JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import type { AgentMessage, AgentTransport } from "./transport";

type PacketHandler = (message: AgentMessage) => void;

export class AgentClient {
  private readonly handlers = new Set<{ fn: PacketHandler }>();
  private unsubscribe: (() => void) | undefined;

  constructor(readonly transport: AgentTransport) {}

  async connect(): Promise<void> {
    this.unsubscribe?.();
    this.unsubscribe = this.transport.onMessage((message) => {
      for (const entry of [...this.handlers]) entry.fn(message);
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

  request(method: string, params: JsonObject = {}): Promise<unknown> {
    return this.transport.request(method, params);
  }

  /** Answers an agent's request; `provider` names the agent that asked when the page knows it. */
  respond(id: unknown, result: unknown, provider?: AgentKind): Promise<void> {
    return this.transport.respond(id, result, provider);
  }
}
