// Saving the model suppliers from the provider settings dialog, and the
// environment the agents are connected with.

import type { AgentKind } from "../lib/kinds";
import {
  CodexProviderConfigurationError,
  codexProviderEdits,
  effectiveCredentialMode,
  hasGrokApiKey,
  supplierDefaultModel,
  usableCodexSuppliers,
} from "../lib/provider-rules";
import type { AppSettings, SupplierConfigs } from "../lib/settings";
import { providerApplyEnv, providerFetchModels, providerReadLocalConfigs } from "../native/commands";
import { connectEnvironment } from "./agent-environment";
import { connectSelected } from "./connection";
import type { Page } from "./page";
import type { AgentClient } from "./agent-client";
import { saveProviderConfigs, saveSettings } from "./settings-store";

export async function writeCodexProviders(
  client: AgentClient,
  settings: AppSettings,
  supplierId: string,
  removedIds: readonly string[],
): Promise<void> {
  const edits = codexProviderEdits(settings.providerConfigs, supplierId, removedIds);
  await client.request("config/batchWrite", { edits }, "codex");
}

export interface SaveTarget {
  kind: AgentKind;
  supplierGroupId?: string;
  supplierId: string;
}

export async function saveProviderSettings(
  page: Page,
  providerConfigs: SupplierConfigs,
  target: SaveTarget,
): Promise<void> {
  const kind = target.kind;
  const supplier = providerConfigs[kind].find((config) => config.id === target.supplierId);
  if (!supplier) throw new Error("请选择要生效的供应商");
  const current = page.settings.state.settings;
  const next: AppSettings = {
    ...current,
    providerConfigs,
    modelProvider: target.supplierId,
    model: supplierDefaultModel(supplier),
  };

  if (kind === "codex") {
    const tokenMode = effectiveCredentialMode(supplier) === "token";
    if (tokenMode && !supplier.token && !supplier.hasToken) throw new Error("请填写要写入 Codex 的 Token");
    const client = page.connection.client;
    if (client) {
      try {
        if (tokenMode && supplier.token) {
          await client.request("account/login/start", { type: "apiKey", apiKey: supplier.token }, "codex");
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
  page.settings.set({ settings: next });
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
export const readLocalSupplierConfigs = (kind: AgentKind): Promise<unknown> => providerReadLocalConfigs(kind);
