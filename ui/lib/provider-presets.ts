// The provider settings dialog's rules, apart from React: the ready-made
// supplier presets, the three kinds, supplier groups, merging the
// suppliers read from an agent's own files into a draft, the selection
// rules, a new supplier from a preset, fetched model lists and the masked
// form of a secret.

import type { AgentKind } from "./kinds";
import { isObject, isText } from "./json";
import type { CredentialMode, SupplierConfig, SupplierConfigs, SupplierProtocol } from "./settings";

export interface SupplierPreset {
  id: string;
  displayName: string;
  description: string;
  baseUrl: string;
  protocol: SupplierProtocol;
}

export const SUPPLIER_PRESETS: readonly SupplierPreset[] = [
  {
    id: "openai",
    displayName: "OpenAI",
    description: "GPT 系列与 OpenAI Responses API",
    baseUrl: "https://api.openai.com/v1",
    protocol: "openai-responses",
  },
  {
    id: "anthropic",
    displayName: "Anthropic",
    description: "Claude 系列与 Anthropic Messages API",
    baseUrl: "https://api.anthropic.com/v1",
    protocol: "anthropic-messages",
  },
  {
    id: "google",
    displayName: "Google Gemini",
    description: "Gemini 系列及兼容代理",
    baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai",
    protocol: "openai-chat-completions",
  },
  {
    id: "deepseek",
    displayName: "DeepSeek",
    description: "DeepSeek Chat 与 Reasoner",
    baseUrl: "https://api.deepseek.com/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "qwen",
    displayName: "阿里云百炼 / Qwen",
    description: "通义千问系列模型",
    baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "moonshot",
    displayName: "Moonshot / Kimi",
    description: "Kimi 系列模型",
    baseUrl: "https://api.moonshot.cn/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "zhipu",
    displayName: "智谱 GLM",
    description: "GLM 系列模型",
    baseUrl: "https://open.bigmodel.cn/api/paas/v4",
    protocol: "openai-chat-completions",
  },
  {
    id: "minimax",
    displayName: "MiniMax",
    description: "MiniMax 系列模型",
    baseUrl: "https://api.minimax.chat/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "openrouter",
    displayName: "OpenRouter",
    description: "聚合多个模型厂商的统一接口",
    baseUrl: "https://openrouter.ai/api/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "mistral",
    displayName: "Mistral",
    description: "Mistral 系列模型",
    baseUrl: "https://api.mistral.ai/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "xai",
    displayName: "xAI",
    description: "Grok 系列模型",
    baseUrl: "https://api.x.ai/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "ollama",
    displayName: "Ollama",
    description: "本地运行的开源模型",
    baseUrl: "http://127.0.0.1:11434/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "lmstudio",
    displayName: "LM Studio",
    description: "本地运行的 OpenAI 兼容模型",
    baseUrl: "http://127.0.0.1:1234/v1",
    protocol: "openai-chat-completions",
  },
  {
    id: "azure",
    displayName: "Azure OpenAI",
    description: "Azure OpenAI Responses API",
    baseUrl: "",
    protocol: "openai-responses",
  },
  {
    id: "amazon-bedrock",
    displayName: "Amazon Bedrock",
    description: "Codex 内置 Bedrock Provider",
    baseUrl: "",
    protocol: "openai-responses",
  },
  {
    id: "custom",
    displayName: "自定义 OpenAI 兼容服务",
    description: "适用于自建网关和其他兼容服务",
    baseUrl: "",
    protocol: "openai-chat-completions",
  },
];

export interface ProviderClientInfo {
  id: AgentKind;
  name: string;
  description: string;
}

export const KIND_CHOICES: readonly ProviderClientInfo[] = [
  { id: "codex", name: "Codex", description: "写入 Codex 可识别的自定义 Provider 配置" },
  { id: "cursor", name: "Cursor", description: "保存 Cursor 使用的自定义模型参数" },
  { id: "grok", name: "Grok", description: "注入 XAI_API_KEY 等环境变量，并保存模型参数" },
];

export const PROTOCOL_OPTIONS: readonly { value: SupplierProtocol; label: string }[] = [
  { value: "openai-responses", label: "OpenAI Responses" },
  { value: "openai-chat-completions", label: "OpenAI Chat Completions" },
  { value: "anthropic-messages", label: "Anthropic Messages" },
];

export const presetById = (id: string | undefined) => SUPPLIER_PRESETS.find((preset) => preset.id === id);

// -- Groups ---------------------------------------------------------------------

export interface SupplierGroup {
  id: string;
  displayName: string;
  description: string;
  suppliers: SupplierConfig[];
}

export const groupIdOf = (config: SupplierConfig) => (config.type && config.type !== "" ? config.type : config.id);

/** Suppliers grouped by their type (else id), in order of first appearance. */
export function supplierGroups(list: readonly SupplierConfig[]): SupplierGroup[] {
  const groups = new Map<string, SupplierGroup>();
  for (const config of list) {
    const id = groupIdOf(config);
    let group = groups.get(id);
    if (!group) {
      const preset = presetById(id);
      group = {
        id,
        displayName: preset?.displayName ?? (config.name !== "" ? config.name : id),
        description: preset?.description ?? "已读取的本机 Provider 配置",
        suppliers: [],
      };
      groups.set(id, group);
    }
    group.suppliers.push(config);
  }
  return [...groups.values()];
}

// -- Selection ------------------------------------------------------------------

export interface SelectionInput {
  groups: readonly SupplierGroup[];
  /** Chosen by the user; kept only while it names a group. */
  groupId: string | null;
  supplierId: string | null;
  /** In order of preference: selected supplier, preferred supplier, the settings' supplier. */
  candidates: readonly (string | null | undefined)[];
}

export function resolveSelection(input: SelectionInput): { groupId: string | null; supplierId: string | null } {
  const { groups } = input;
  const candidates = input.candidates.filter((id): id is string => typeof id === "string" && id !== "");
  const groupOf = (supplierId: string) => groups.find((g) => g.suppliers.some((s) => s.id === supplierId));
  let group = input.groupId !== null ? groups.find((g) => g.id === input.groupId) : undefined;
  if (!group) {
    for (const id of candidates) {
      group = groupOf(id);
      if (group) break;
    }
  }
  group ??= groups[0];
  if (!group) return { groupId: null, supplierId: null };
  const inGroup = (id: string | null | undefined) => id && group.suppliers.some((s) => s.id === id);
  const supplierId = inGroup(input.supplierId)
    ? input.supplierId
    : (candidates.find((id) => inGroup(id)) ?? group.suppliers[0]?.id ?? null);
  return { groupId: group.id, supplierId };
}

// -- New suppliers and local configurations ---------------------------------------

export function supplierFromPreset(preset: SupplierPreset, kind: AgentKind, now: number): SupplierConfig {
  return {
    id: `${preset.id}-${now}`,
    name: preset.displayName,
    baseUrl: preset.baseUrl,
    // Codex's app-server speaks only the Responses protocol: a Codex supplier
    // starts on it, whatever the service's usual protocol.
    protocol: kind === "codex" ? "openai-responses" : preset.protocol,
    type: preset.id,
    token: "",
    hasToken: false,
    envKey: kind === "grok" && preset.id === "xai" ? "XAI_API_KEY" : "",
    envValue: "",
    hasEnvValue: false,
    credentialMode: "env",
    requiresOpenaiAuth: false,
    organization: "",
    model: "",
    models: "",
  };
}

export interface LocalProviderConfigResult {
  configs: SupplierConfig[];
  source: string;
  activeProviderId: string | null;
}

const PROTOCOLS = new Set(["openai-responses", "openai-chat-completions", "anthropic-messages"]);

/** Reads the native answer strictly: entries without an id are dropped, missing texts become empty. */
export function readLocalConfigResult(value: unknown): LocalProviderConfigResult {
  const result: LocalProviderConfigResult = { configs: [], source: "", activeProviderId: null };
  if (!isObject(value)) return result;
  if (isText(value.source)) result.source = value.source;
  if (isText(value.activeProviderId) && value.activeProviderId !== "") result.activeProviderId = value.activeProviderId;
  if (!Array.isArray(value.configs)) return result;
  for (const entry of value.configs) {
    if (!isObject(entry) || !isText(entry.id) || entry.id === "") continue;
    const text = (key: string) => (isText(entry[key]) ? (entry[key] as string) : "");
    const config: SupplierConfig = {
      id: entry.id,
      name: text("name"),
      baseUrl: text("baseUrl"),
      token: text("token"),
      hasToken: entry.hasToken === true || text("token") !== "",
      envKey: text("envKey"),
      envValue: text("envValue"),
      hasEnvValue: entry.hasEnvValue === true || text("envValue") !== "",
      credentialMode: entry.credentialMode === "token" ? "token" : "env",
      organization: text("organization"),
      model: text("model"),
      models: text("models"),
      protocol: PROTOCOLS.has(text("protocol")) ? (text("protocol") as SupplierProtocol) : "openai-responses",
    };
    if (isText(entry.type) && entry.type !== "") config.type = entry.type;
    if (typeof entry.requiresOpenaiAuth === "boolean") config.requiresOpenaiAuth = entry.requiresOpenaiAuth;
    result.configs.push(config);
  }
  return result;
}

/**
 * Read suppliers overlaid on the draft: an existing supplier keeps its own
 * edits, but credentials found in the agent's files win; new ids are appended.
 */
export function mergeLocalConfigs(list: readonly SupplierConfig[], read: readonly SupplierConfig[]): SupplierConfig[] {
  const byId = new Map(read.map((config) => [config.id, config]));
  const merged = list.map((existing) => {
    const found = byId.get(existing.id);
    if (!found) return existing;
    const next: SupplierConfig = { ...found, ...existing };
    if (found.envKey !== "") next.envKey = found.envKey;
    if (found.envValue !== "") next.envValue = found.envValue;
    if (found.token !== "") next.token = found.token;
    next.hasToken = found.hasToken || existing.hasToken;
    next.hasEnvValue = found.hasEnvValue || existing.hasEnvValue;
    let mode: CredentialMode = existing.credentialMode;
    if (found.token !== "" || found.requiresOpenaiAuth === true) mode = "token";
    else if (found.envKey !== "") mode = "env";
    next.credentialMode = mode;
    if (found.requiresOpenaiAuth !== undefined) next.requiresOpenaiAuth = found.requiresOpenaiAuth;
    return next;
  });
  const known = new Set(list.map((config) => config.id));
  for (const config of read) if (!known.has(config.id)) merged.push(config);
  return merged;
}

/** The credential tab a supplier card shows. */
export function shownCredentialMode(config: SupplierConfig): CredentialMode {
  if (config.credentialMode === "token" || config.credentialMode === "env") return config.credentialMode;
  if (config.requiresOpenaiAuth || config.hasToken) return "token";
  if (config.envKey) return "env";
  return config.token ? "token" : "env";
}

/** The models a default-model select offers: the known ones and the current one, without blanks or repeats. */
export function modelChoices(config: SupplierConfig): string[] {
  const seen = new Set<string>();
  for (const part of [...config.models.split(/[\n,]/), config.model]) {
    const model = part.trim();
    if (model !== "") seen.add(model);
  }
  return [...seen];
}

export const EMPTY_MODEL_LIST_TEXT = "服务未返回可用模型";

/** A supplier after its model list was fetched; an empty list fails with its text. */
export function applyFetchedModels(config: SupplierConfig, ids: readonly string[]): SupplierConfig {
  const models = ids.map((id) => id.trim()).filter((id) => id !== "");
  if (models.length === 0) throw new Error(EMPTY_MODEL_LIST_TEXT);
  const model = models.includes(config.model) ? config.model : models[0];
  return { ...config, models: models.join("\n"), model };
}

/** The ids of a `provider_fetch_models` answer (a list of texts, or of records with an id). */
export function modelIdsOf(answer: unknown): string[] {
  const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
  const ids: string[] = [];
  for (const entry of list) {
    if (isText(entry)) ids.push(entry);
    else if (isObject(entry) && isText(entry.id)) ids.push(entry.id);
  }
  return ids;
}

// -- Secrets ----------------------------------------------------------------------

export const CONFIGURED_SECRET_MARK = "••••••••";

/**
 * A secret as shown while its field is not focused. At most the last four
 * characters are revealed, and only of values longer than eight.
 */
export function maskSecret(value: string, configured = false): string {
  if (value === "") return configured ? CONFIGURED_SECRET_MARK : "";
  const chars = [...value];
  if (chars.length <= 8) return "*".repeat(chars.length);
  return "*".repeat(Math.max(4, chars.length - 4)) + chars.slice(-4).join("");
}

/** True when the draft's suppliers differ from the saved ones (all three kinds). */
export function supplierConfigsDiffer(a: SupplierConfigs, b: SupplierConfigs): boolean {
  return JSON.stringify(a) !== JSON.stringify(b);
}
