// The settings dialog's edits of the working copy, apart from React: the
// agent cards, the shortcut capture with its conflict check, the model
// choice, and the working copy brought onto settings written meanwhile.

import type { AgentKind } from "./kinds";
import type { ModelEntry } from "./provider-rules";
import type { AppSettings, KeyboardShortcuts } from "./settings";
import { DEFAULT_SHORTCUTS, normalizeShortcut, shortcutFromEvent, type ShortcutEvent } from "./shortcuts";

export type SettingsDraft = Omit<AppSettings, "providerConfigs">;

/**
 * The working copy after the settings were written while it had edits of its
 * own: every setting the user changed since `base` (the settings the copy was
 * made from) keeps the user's value, every other one takes the written value.
 * Replacing the copy whole would drop edits that were not applied yet.
 */
export function rebaseDraft<T extends object>(base: T, draft: T, written: T): T {
  const result = { ...written };
  const edited = (value: unknown, before: unknown) => JSON.stringify(value) !== JSON.stringify(before);
  for (const key of Object.keys(draft) as (keyof T)[]) {
    if (edited(draft[key], base[key])) result[key] = draft[key];
  }
  return result;
}

/** Desktop agent card: adds or removes a kind; the last selected kind stays. */
export function toggleConnectedKind<T extends SettingsDraft>(draft: T, kind: AgentKind): T {
  const selected = draft.connectedProviders.includes(kind);
  if (selected && draft.connectedProviders.length === 1) return draft;
  const list = selected ? draft.connectedProviders.filter((k) => k !== kind) : [...draft.connectedProviders, kind];
  const provider = list.includes(draft.provider) ? draft.provider : (list[0] ?? "codex");
  if (provider === draft.provider) return { ...draft, connectedProviders: list };
  return { ...draft, connectedProviders: list, provider, model: "", modelProvider: "openai" };
}

/** Phone agent card: that kind alone. */
export function selectOnlyKind<T extends SettingsDraft>(draft: T, kind: AgentKind): T {
  return { ...draft, connectedProviders: [kind], provider: kind, model: "", modelProvider: "openai" };
}

/** The models the "模型" select offers: those of the default agent, or of no agent. */
export function modelsForDraft(models: readonly ModelEntry[], provider: AgentKind): ModelEntry[] {
  return models.filter((entry) => !entry.provider || entry.provider === provider);
}

/**
 * The models of the draft's agent, each name once: where several suppliers
 * offer the same model, the entry of the draft's own supplier.
 */
function modelsByName(
  models: readonly ModelEntry[],
  draft: Pick<SettingsDraft, "provider" | "modelProvider">,
): Map<string, ModelEntry> {
  const byModel = new Map<string, ModelEntry>();
  for (const entry of modelsForDraft(models, draft.provider)) {
    const known = byModel.get(entry.model);
    if (!known || (known.modelProvider !== draft.modelProvider && entry.modelProvider === draft.modelProvider)) {
      byModel.set(entry.model, entry);
    }
  }
  return byModel;
}

/**
 * Options of the "模型" select: the agent's default, the agent's models, and
 * the configured model even when no list names it, so that the select always
 * shows the current value.
 */
export function modelOptionsForDraft(
  models: readonly ModelEntry[],
  draft: Pick<SettingsDraft, "provider" | "model" | "modelProvider">,
): { value: string; label: string }[] {
  const byModel = modelsByName(models, draft);
  const options = [{ value: "", label: "Provider 默认" }];
  for (const [model, entry] of byModel) options.push({ value: model, label: entry.displayName || model });
  const configured = draft.model.trim();
  if (configured && !byModel.has(configured)) options.push({ value: configured, label: configured });
  return options;
}

/** The draft with `model` chosen and its supplier: the entry's, the configured one for the configured model, else "openai". */
export function chooseModel<T extends SettingsDraft>(draft: T, models: readonly ModelEntry[], model: string): T {
  const entry = model === "" ? undefined : modelsByName(models, draft).get(model);
  const kept = model !== "" && !entry && model === draft.model.trim() ? draft.modelProvider : "";
  return { ...draft, model, modelProvider: entry?.modelProvider || kept || "openai" };
}

export type ShortcutAction = keyof KeyboardShortcuts;

export const SHORTCUT_ACTIONS: readonly { action: ShortcutAction; title: string; description: string }[] = [
  { action: "focusComposer", title: "聚焦输入框", description: "把光标快速放到对话输入框" },
  { action: "sendNow", title: "立即发送", description: "任务进行中时直接发送追问，不进入队列" },
];

export const currentShortcut = (draft: SettingsDraft, action: ShortcutAction): string =>
  normalizeShortcut(draft.keyboardShortcuts?.[action]) ?? DEFAULT_SHORTCUTS[action];

/** The other action already using `shortcut`, if any. */
export function shortcutConflict(
  draft: SettingsDraft,
  action: ShortcutAction,
  shortcut: string,
): ShortcutAction | null {
  const wanted = normalizeShortcut(shortcut);
  for (const { action: other } of SHORTCUT_ACTIONS) {
    if (other !== action && currentShortcut(draft, other) === wanted) return other;
  }
  return null;
}

export function withShortcut<T extends SettingsDraft>(draft: T, action: ShortcutAction, shortcut: string): T {
  return { ...draft, keyboardShortcuts: { ...DEFAULT_SHORTCUTS, ...draft.keyboardShortcuts, [action]: shortcut } };
}

export type CaptureOutcome =
  | { kind: "stop" }
  | { kind: "ignore" }
  | { kind: "conflict"; shortcut: string; other: ShortcutAction }
  | { kind: "set"; shortcut: string };

/**
 * One key press while capturing: Escape stops, a modifier alone is let
 * through, a shortcut of the other action is refused (capturing goes on),
 * anything else becomes the action's shortcut.
 */
export function captureKey(draft: SettingsDraft, action: ShortcutAction, event: ShortcutEvent): CaptureOutcome {
  if (event.key === "Escape") return { kind: "stop" };
  const shortcut = shortcutFromEvent(event);
  if (!shortcut) return { kind: "ignore" };
  const other = shortcutConflict(draft, action, shortcut);
  if (other) return { kind: "conflict", shortcut, other };
  return { kind: "set", shortcut };
}
