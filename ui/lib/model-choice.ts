// What the composer's model button shows for a conversation: the entry that
// counts as active, the button's text, the model service's label and the
// reasoning effort in words.

import type { AgentKind } from "./kinds";
import type { ModelEntry } from "./provider-rules";
import type { SupplierConfigs } from "./settings";
import type { ThreadState } from "./thread-model";

export interface ModelChoiceInput {
  thread: Pick<ThreadState, "runtimeSettings" | "modelProvider"> | null;
  kind: AgentKind;
  entries: readonly ModelEntry[];
  configs: Partial<SupplierConfigs>;
  selectedModel: string;
  selectedEffort: string;
}

export interface ModelChoice {
  active: ModelEntry | undefined;
  buttonText: string;
  providerLabel: string;
  /** The effort's value (null when none) and its words. */
  effort: string | null;
  effortLabel: string;
}

const EFFORT_WORDS: Record<string, string> = { low: "低", medium: "中", high: "高", xhigh: "超高" };

export function effortLabel(effort: string | null): string {
  if (effort === null) return "默认";
  return EFFORT_WORDS[effort] ?? effort;
}

const providerOf = (entry: ModelEntry) => (typeof entry.modelProvider === "string" ? entry.modelProvider : "");

export function modelChoice(input: ModelChoiceInput): ModelChoice {
  const { thread, entries } = input;
  const current = thread?.runtimeSettings?.model ?? "";
  const currentProvider = (thread?.modelProvider ?? "").trim();
  const sameProvider = (entry: ModelEntry) =>
    currentProvider === "" || providerOf(entry) === "" || providerOf(entry) === currentProvider;
  const active =
    (current ? entries.find((e) => e.model === current && sameProvider(e)) : undefined) ??
    (current ? entries.find((e) => e.model === current) : undefined) ??
    (input.selectedModel ? entries.find((e) => e.model === input.selectedModel) : undefined) ??
    entries.find((e) => e.isDefault) ??
    entries[0];

  let buttonText: string;
  if (active && current && active.model === current && active.displayName) buttonText = active.displayName;
  else if (current) buttonText = current;
  else buttonText = active?.displayName || "选择模型";

  const supplierId = currentProvider || (active ? providerOf(active) : "");
  const configured = (input.configs[input.kind] ?? []).find((config) => config.id === supplierId);
  const providerLabel = (configured?.name ?? "").trim() || supplierId || (input.kind === "grok" ? "Grok" : "Provider");

  const settings = thread?.runtimeSettings;
  const effort =
    settings && "reasoningEffort" in settings ? (settings.reasoningEffort ?? null) : input.selectedEffort || null;
  return { active, buttonText, providerLabel, effort, effortLabel: effortLabel(effort) };
}
