// What the fork dialog offers: the model services of an agent kind, the
// models of a service, and the defaults of a new fork.

import type { AgentKind } from "./kinds";
import { mergeProviderModels, type ModelEntry } from "./provider-rules";
import type { AppSettings, SupplierConfigs } from "./settings";
import type { ThreadState } from "./thread-model";

export interface Service {
  id: string;
  name: string;
}

export interface ForkDraft {
  provider: AgentKind;
  modelProvider: string;
  model: string;
}

export function forkServices(configs: SupplierConfigs, kind: AgentKind): Service[] {
  const byId = new Map<string, string>();
  for (const config of configs[kind] ?? []) {
    if (kind === "codex" && config.protocol !== "openai-responses") continue;
    if (!config.id.trim()) continue;
    byId.set(config.id, config.name.trim() || config.id);
  }
  return [...byId]
    .map(([id, name]) => ({ id, name }))
    .sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
}

export function forkModels(
  models: readonly ModelEntry[],
  configs: SupplierConfigs,
  kind: AgentKind,
  service: string,
): ModelEntry[] {
  const merged = mergeProviderModels(models, configs, kind);
  const wanted = service.trim();
  if (!wanted) return merged;
  return merged.filter((m) => ((m.modelProvider ?? "").trim() || "openai") === wanted);
}

export function chooseForkModel(list: readonly ModelEntry[], preferred: string): string {
  const given = preferred.trim();
  if (given && list.some((m) => m.model === given)) return given;
  const chosen = list.find((m) => m.isDefault) ?? list[0];
  return chosen?.model ?? given;
}

export function defaultForkDraft(
  thread: ThreadState,
  kind: AgentKind,
  settings: AppSettings,
  models: readonly ModelEntry[],
): ForkDraft {
  const services = forkServices(settings.providerConfigs, kind);
  const own = (thread.modelProvider ?? "").trim();
  const isDefaultKind = kind === settings.provider;
  const service = services.some((s) => s.id === own)
    ? own
    : isDefaultKind && services.some((s) => s.id === settings.modelProvider)
      ? settings.modelProvider
      : (services[0]?.id ?? own);
  const preferred =
    (thread.runtimeSettings?.model ?? "").trim() ||
    (isDefaultKind && (own === "" || own === settings.modelProvider) ? settings.model : "");
  return {
    provider: kind,
    modelProvider: service,
    model: chooseForkModel(forkModels(models, settings.providerConfigs, kind, service), preferred),
  };
}
