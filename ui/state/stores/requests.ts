// The agents' open requests to the person: approvals and questions, keyed by
// the kind that asked and the request id together, and the turns whose
// approvals are accepted without asking.

import type { JsonObject } from "../../lib/json";
import type { AgentKind } from "../../lib/kinds";
import { Store } from "./store";

export type ApprovalKind = "command" | "file-change" | "permissions" | "mcp" | "tool";

export interface McpRequest {
  method: string;
  serverName: string;
  mode: string;
  message: string;
  url: string | null;
  elicitationId: string | null;
  meta: unknown;
  requestedSchema: unknown;
  rawParams: JsonObject;
}

export interface Approval {
  /** The agent's request id as received; answered with it unchanged. */
  id: unknown;
  /** The agent that asked; with `id` it names the request. */
  provider?: AgentKind;
  kind: ApprovalKind;
  threadId: string;
  turnId: string;
  itemId: string;
  title: string;
  reason: unknown;
  command?: unknown;
  cwd?: unknown;
  networkApprovalContext?: { host: string; protocol: string } | null;
  grantRoot?: unknown;
  permissions?: unknown;
  mcpRequest?: McpRequest;
  availableDecisions?: unknown;
  startedAtMs: number;
}

export interface InputRequest {
  id: unknown;
  provider?: AgentKind;
  threadId: string;
  turnId: string;
  itemId: string;
  questions: unknown[];
}

export interface RequestsFields {
  approvals: Approval[];
  sessionAutoApproveTurnIds: string[];
  inputRequests: InputRequest[];
}

export class RequestsStore extends Store<RequestsFields> {
  readonly autoApproveTurnIds = new Set<string>();

  constructor() {
    super({ approvals: [], sessionAutoApproveTurnIds: [], inputRequests: [] });
  }
}
