// The application's own native commands as the page calls them: the records
// they take and answer, one typed wrapper per command (generated from the
// declaration in src/shell/page_commands.txt), and the names of their events.

import type { AgentKind } from "../lib/kinds";

export * from "./command-types";
export * from "./command-wrappers";

export const THREAD_SHARES_CHANGED = "thread-shares-changed";
export const messageEvent = (kind: AgentKind) => `provider-message-${kind}`;
export const statusEvent = (kind: AgentKind) => `provider-status-${kind}`;
export const QUEUE_CHANGED = "queue-changed";
/** Events the native side shed because the page could not keep up. */
export const EVENTS_DROPPED = "quellmar-events-dropped";
