// The application's own native commands as the page calls them: the records
// they take and answer, one typed wrapper per command (generated from the
// declaration in src/shell/page_commands.txt), and the names of their events.

import type { AgentKind } from "../lib/kinds";
import type { RequestOrder } from "./command-types";

export * from "./command-types";
export * from "./command-wrappers";

export const THREAD_SHARES_CHANGED = "thread-shares-changed";
export const messageEvent = (kind: AgentKind) => `provider-message-${kind}`;
export const statusEvent = (kind: AgentKind) => `provider-status-${kind}`;
export const QUEUE_CHANGED = "queue-changed";
/** Events the native side shed because the page could not keep up. */
export const EVENTS_DROPPED = "quellmar-events-dropped";

// The native side runs each command on a thread of its own, so two requests
// about one conversation (a prompt and the Stop pressed right after it) may
// reach the agents in another order than the page sent them. Each request
// carries the order it was sent in: a number counted in this page run, whose
// name is new each time the page loads.
const pageRun = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(36)).join("");
let requestsSent = 0;

/** The order of the request the page is sending now: after every request sent before it. */
export function nextRequestOrder(): RequestOrder {
  requestsSent += 1;
  return { run: pageRun, number: requestsSent };
}
