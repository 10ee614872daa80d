// The agents' approvals and questions: adding them (or accepting at once in a
// turn the person chose to auto-approve), answering them to the kind that
// asked, and dropping them with their turn.
//
// Pending requests are keyed by agent kind and request id together: two
// agents may use the same id, and an answer must reach the one that asked.

import { textForm, type JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import type { Page } from "./page";
import type { Approval, InputRequest } from "./stores/requests";

export type { Approval, ApprovalKind, InputRequest, McpRequest } from "./stores/requests";

/** The key of a pending request: the kind that asked and the id as it was sent. */
export function requestKey(provider: AgentKind | undefined, id: unknown): string {
  return `${provider ?? ""}\u0000${typeof id}\u0000${textForm(id)}`;
}

const sameRequest = (a: { provider?: AgentKind; id: unknown }, b: { provider?: AgentKind; id: unknown }) =>
  requestKey(a.provider, a.id) === requestKey(b.provider, b.id);

export function isAutoAcceptable(approval: Approval): boolean {
  if (approval.kind !== "mcp") return true;
  return approval.mcpRequest?.mode === "confirmation" && approval.mcpRequest.requestedSchema == null;
}

function removeApproval(page: Page, approval: Approval): void {
  page.requests.set({ approvals: page.requests.state.approvals.filter((a) => !sameRequest(a, approval)) });
}

export function addApproval(page: Page, approval: Approval): void {
  const client = page.connection.client;
  if (client && page.requests.autoApproveTurnIds.has(approval.turnId) && isAutoAcceptable(approval)) {
    answerApproval(page, approval, "accept").catch((failure) => {
      page.showError(failure);
      page.requests.set({
        approvals: [...page.requests.state.approvals.filter((a) => !sameRequest(a, approval)), approval],
      });
    });
    return;
  }
  page.requests.set({
    approvals: [...page.requests.state.approvals.filter((a) => !sameRequest(a, approval)), approval],
  });
}

/** Sends the answer of an approval to the agent that asked. */
export function answerApproval(page: Page, approval: Approval, decision: string, content?: unknown): Promise<void> {
  const client = page.connection.client;
  if (!client) return Promise.reject(new Error("Quellmar 尚未连接 Provider"));
  const declined = decision === "decline";
  let result: JsonObject;
  if (approval.kind === "mcp") {
    result = {
      action: declined ? "decline" : "accept",
      content: declined || approval.mcpRequest?.mode === "url" ? null : (content ?? {}),
      _meta: null,
    };
  } else if (approval.kind === "permissions") {
    result = { permissions: declined ? {} : (approval.permissions ?? {}), scope: "turn" };
  } else {
    result = { decision };
  }
  return client.respond(approval.id, result, approval.provider);
}

export function setAutoApproveTurn(page: Page, turnId: string, on: boolean): void {
  if (on) page.requests.autoApproveTurnIds.add(turnId);
  else page.requests.autoApproveTurnIds.delete(turnId);
  page.requests.set({ sessionAutoApproveTurnIds: [...page.requests.autoApproveTurnIds] });
}

async function autoApprovePending(page: Page, turnId: string, except?: Approval): Promise<void> {
  const pending = page.requests.state.approvals.filter(
    (a) => a.turnId === turnId && isAutoAcceptable(a) && !(except && sameRequest(a, except)),
  );
  await Promise.all(
    pending.map((approval) =>
      answerApproval(page, approval, "accept").then(
        () => removeApproval(page, approval),
        (failure) => page.showError(failure),
      ),
    ),
  );
}

export async function decideApproval(
  page: Page,
  approval: Approval,
  decision: string,
  content?: unknown,
): Promise<void> {
  if (!page.connection.client) return;
  const auto = decision === "acceptAndAutoApprove";
  if (auto) setAutoApproveTurn(page, approval.turnId, true);
  try {
    await answerApproval(page, approval, auto ? "accept" : decision, content);
  } catch (failure) {
    if (auto) setAutoApproveTurn(page, approval.turnId, false);
    page.showError(failure);
    return;
  }
  removeApproval(page, approval);
  if (auto) await autoApprovePending(page, approval.turnId, approval);
}

export async function setSessionAutoApprove(page: Page, turnId: string, enabled: boolean): Promise<void> {
  setAutoApproveTurn(page, turnId, enabled);
  if (enabled && page.connection.client) await autoApprovePending(page, turnId);
}

export async function answerInputRequest(
  page: Page,
  request: InputRequest,
  answers: Record<string, string[]>,
): Promise<void> {
  const client = page.connection.client;
  if (!client) return;
  const result = {
    answers: Object.fromEntries(Object.entries(answers).map(([id, list]) => [id, { answers: list }])),
  };
  try {
    await client.respond(request.id, result, request.provider);
  } catch (failure) {
    page.showError(failure);
    return;
  }
  page.requests.set({ inputRequests: page.requests.state.inputRequests.filter((r) => !sameRequest(r, request)) });
}

/** Drops the approvals and questions of one turn (interrupt, rollback). */
export function dropTurnRequests(page: Page, turnId: string): void {
  page.requests.set({
    approvals: page.requests.state.approvals.filter((a) => a.turnId !== turnId),
    inputRequests: page.requests.state.inputRequests.filter((r) => r.turnId !== turnId),
  });
}

/** Shows a question; one with the same kind and id is replaced. */
export function addInputRequest(page: Page, request: InputRequest): void {
  page.requests.set({
    inputRequests: [...page.requests.state.inputRequests.filter((r) => !sameRequest(r, request)), request],
  });
}

/** The agent settled a request elsewhere: its approval or question goes. */
export function requestResolved(page: Page, resolved: { provider?: AgentKind; id: unknown }): void {
  page.requests.set({
    approvals: page.requests.state.approvals.filter((a) => !sameRequest(a, resolved)),
    inputRequests: page.requests.state.inputRequests.filter((r) => !sameRequest(r, resolved)),
  });
}

/** Drops the approvals and questions of one conversation (deleted, archived). */
export function dropThreadRequests(page: Page, threadId: string): void {
  page.requests.set({
    approvals: page.requests.state.approvals.filter((a) => a.threadId !== threadId),
    inputRequests: page.requests.state.inputRequests.filter((r) => r.threadId !== threadId),
  });
}
