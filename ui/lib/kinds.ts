// Agent kinds as the page names them: ids in data, display names in texts.

export const AGENT_KINDS = ["codex", "cursor", "grok"] as const;
export type AgentKind = (typeof AGENT_KINDS)[number];

const DISPLAY_NAMES: Record<AgentKind, string> = { codex: "Codex", cursor: "Cursor", grok: "Grok" };

export function isAgentKind(value: unknown): value is AgentKind {
  return value === "codex" || value === "cursor" || value === "grok";
}

export function displayName(kind: AgentKind): string {
  return DISPLAY_NAMES[kind];
}
