// Saving the model suppliers from the provider settings dialog, and the
// environment the agents are connected with.

import { PROVIDER_MARKER, type ProviderKind } from "../lib/kinds";
import {
  CodexProviderConfigurationError,
  codexProviderEdits,
  effectiveCredentialMode,
  hasGrokApiKey,
  providerEnvironment,
  supplierDefaultModel,
  usableCodexSuppliers,
  type EnvironmentMap,
} from "../lib/provider-rules";
import type { AppSettings, ProviderConfigs } from "../lib/settings";
import { providerApplyEnv, providerFetchModels, providerReadLocalConfigs } from "../native/commands";
import { connectSelected } from "./connection";
import type { PageState } from "./page-state";
import type { ProviderClient } from "./provider-client";
import { loadProviderConfigs, saveProviderConfigs, saveSettings } from "./settings-store";

const hasKey = (env: EnvironmentMap) => (env.XAI_API_KEY ?? "").trim() !== "";

/** The agents' environment for a connection; a conflict fails the attempt with its text. */
export async function connectEnvironment(settings: AppSettings): Promise<EnvironmentMap> {
  const env = providerEnvironment(settings.providerConfigs);
  const grokInvolved =
    settings.connectedProviders.includes("grok") ||
    settings.provider === "grok" ||
    settings.providerConfigs.grok.length > 0;
  if (hasKey(env) || !grokInvolved) return env;
  // The key may be in the stored configuration only (the page keeps no secret it did not need).
  try {
    return providerEnvironment(await loadProviderConfigs(false));
  } catch {
    return env;
  }
}

export async function writeCodexProviders(
  client: ProviderClient,
  settings: AppSettings,
  supplierId: string,
  removedIds: readonly string[],
): Promise<void> {
  const edits = codexProviderEdits(settings.providerConfigs, supplierId, removedIds);
  await client.request("config/batchWrite", { edits, [PROVIDER_MARKER]: "codex" });
}

export interface SaveTarget {
  client: ProviderKind;
  providerId?: string;
  supplierId: string;
}

export async function saveProviderSettings(
  page: PageState,
  providerConfigs: ProviderConfigs,
  target: SaveTarget,
): Promise<void> {
  const kind = target.client;
  const supplier = providerConfigs[kind].find((config) => config.id === target.supplierId);
  if (!supplier) throw new Error("请选择要生效的供应商");
  const current = page.state.settings;
  const next: AppSettings = {
    ...current,
    providerConfigs,
    modelProvider: target.supplierId,
    model: supplierDefaultModel(supplier),
  };

  if (kind === "codex") {
    const tokenMode = effectiveCredentialMode(supplier) === "token";
    if (tokenMode && !supplier.token && !supplier.hasToken) throw new Error("请填写要写入 Codex 的 Token");
    const client = page.currentClient;
    if (client) {
      try {
        if (tokenMode && supplier.token) {
          await client.request("account/login/start", {
            type: "apiKey",
            apiKey: supplier.token,
            [PROVIDER_MARKER]: "codex",
          });
        }
        const usableNow = new Set(usableCodexSuppliers(providerConfigs).map((config) => config.id));
        const removed = usableCodexSuppliers(current.providerConfigs)
          .map((config) => config.id)
          .filter((id) => !usableNow.has(id));
        await writeCodexProviders(client, next, target.supplierId, removed);
      } catch (failure) {
        // A configuration that cannot be written fails the save; an agent
        // that cannot be reached (not connected) does not.
        if (failure instanceof CodexProviderConfigurationError) throw failure;
      }
    }
  }
  if (kind === "grok" && !hasGrokApiKey(next)) {
    throw new Error("Grok 需要 API Key：请注入环境变量 XAI_API_KEY，或改用 Token 模式填写后保存");
  }

  await saveProviderConfigs(providerConfigs);
  const env = await connectEnvironment({ ...current, provider: kind, providerConfigs });
  if (page.inShell) await providerApplyEnv(env);
  page.set({ settings: next });
  saveSettings(next);

  if (page.inShell && !page.isMobile) {
    // Only this connection uses the saved kind; the stored selection stays as it was.
    const connectedProviders = next.connectedProviders.includes(kind)
      ? next.connectedProviders
      : [...next.connectedProviders, kind];
    await connectSelected(page, { ...next, provider: kind, connectedProviders });
  }
}

/** Asks a supplier's service for its models (the answer as the service gives it). */
export const fetchSupplierModels = (supplier: Record<string, unknown>): Promise<unknown> =>
  providerFetchModels(supplier);

/** The supplier configurations an agent kind keeps in its own files on this machine. */
export const readLocalSupplierConfigs = (kind: ProviderKind): Promise<unknown> => providerReadLocalConfigs(kind);
