// The connection to the agents: the platform, the client of the current
// attempt and its generation, the kinds connected, the catalogue, models and
// skills, and the reconnect bookkeeping.

import type { AgentKind } from "../../lib/kinds";
import type { ModelEntry } from "../../lib/provider-rules";
import type { ConnectionStatus, PlatformInfo, AgentDescriptor } from "../../native/commands";
import type { AgentClient } from "../agent-client";
import { Store } from "./store";

export interface Skill {
  name: string;
  path: string;
  description: string;
  scope: unknown;
  displayName?: string;
  shortDescription?: string;
  defaultPrompt?: string;
}

export interface ConnectionFields {
  platform: PlatformInfo | null;
  connection: ConnectionStatus;
  connectedKinds: AgentKind[];
  connectionErrorsByKind: Partial<Record<AgentKind, string>>;
  models: ModelEntry[];
  agentCatalog: AgentDescriptor[];
  skills: Skill[];
}

const allCapabilities = {
  threads: true,
  models: true,
  skills: true,
  approvals: true,
  userInput: true,
  steering: true,
  review: true,
  compact: true,
};
const acpCapabilities = {
  ...allCapabilities,
  models: false,
  skills: false,
  steering: false,
  review: false,
  compact: false,
};

/** The agent catalogue used until the native one answers, and when it fails. */
export const BUILT_IN_CATALOG: AgentDescriptor[] = [
  { id: "codex", name: "Codex", available: true, capabilities: allCapabilities },
  { id: "cursor", name: "Cursor", available: true, capabilities: acpCapabilities },
  { id: "grok", name: "Grok", available: true, capabilities: acpCapabilities },
];

/** The page's timers and window listeners. */
export class Background {
  intervals: ReturnType<typeof setInterval>[] = [];
  reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  reconnectRunning = false;
  windowListeners: (() => void)[] = [];

  stopIntervals(): void {
    for (const interval of this.intervals) clearInterval(interval);
    this.intervals = [];
  }

  clearReconnectTimer(): void {
    if (this.reconnectTimer !== undefined) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = undefined;
  }

  stopAll(): void {
    this.stopIntervals();
    this.clearReconnectTimer();
    for (const remove of this.windowListeners) remove();
    this.windowListeners = [];
  }
}

export class ConnectionStore extends Store<ConnectionFields> {
  /** The client of the current attempt; results of any other are dropped. */
  client: AgentClient | undefined;
  generation = 0;
  /** The generation whose attempt reached "connected"; status reports of others wait for it. */
  connectedGeneration = -1;
  unexpectedDrop = false;
  reconnectAttempts = 0;
  nextReconnectAt = 0;
  /** Timers, window listeners and the pending reconnect wait. */
  readonly background = new Background();
  tornDown = false;
  /**
   * The exit's clean-up has begun (it stops the shared Codex daemon, and a
   * reconnect now would start another that outlives the application): no
   * agent is connected again until the exit is given up.
   */
  exiting = false;
  /** Single-kind reconnects that came due while exiting, run when the exit is given up. */
  heldReconnects: (() => void)[] = [];

  constructor() {
    super({
      platform: null,
      connection: "disconnected",
      connectedKinds: [],
      connectionErrorsByKind: {},
      models: [],
      agentCatalog: BUILT_IN_CATALOG,
      skills: [],
    });
  }

  isCurrent(client: AgentClient | undefined): boolean {
    return client !== undefined && this.client === client;
  }
}
