// Agent kinds as the page names them: ids in data, display names in texts.

export const PROVIDER_KINDS = ["codex", "cursor", "grok"] as const;
export type ProviderKind = (typeof PROVIDER_KINDS)[number];

const DISPLAY_NAMES: Record<ProviderKind, string> = { codex: "Codex", cursor: "Cursor", grok: "Grok" };

export function isProviderKind(value: unknown): value is ProviderKind {
  return value === "codex" || value === "cursor" || value === "grok";
}

export function displayName(kind: ProviderKind): string {
  return DISPLAY_NAMES[kind];
}

/** The params member that names the agent a request is for or a message came from. */
export const PROVIDER_MARKER = "__quellmarProvider";
