// How the configured model suppliers reach the agents: environment variables
// of the agent processes, Codex's own "model_providers" entries, and extra
// entries of the model pickers; and whether an agent kind is usable at all.

import { displayName, AGENT_KINDS, type AgentKind } from "./kinds";
import type { AppSettings, CredentialMode, SupplierConfig, SupplierConfigs } from "./settings";

export type EnvironmentMap = Record<string, string>;

export const CODEX_BUILT_IN_SUPPLIERS = [
  "codex",
  "openai",
  "azure",
  "gemini",
  "anthropic",
  "ollama",
  "lmstudio",
  "amazon-bedrock",
] as const;

export const ENV_CONFLICT_TEXT = "多个 Provider 使用了相同的环境变量名：";

export class CodexProviderConfigurationError extends Error {
  constructor(
    readonly code: "invalid-provider" | "missing-env-key",
    message: string,
  ) {
    super(message);
    this.name = "CodexProviderConfigurationError";
  }
}

export interface ModelEntry {
  id: string;
  model: string;
  displayName: string;
  description: string;
  isDefault: boolean;
  supportedReasoningEfforts: unknown[];
  modelProvider?: string;
  provider?: AgentKind;
  [key: string]: unknown;
}

export function effectiveCredentialMode(config: SupplierConfig): CredentialMode {
  if (config.credentialMode) return config.credentialMode;
  return config.token ? "token" : "env";
}

const blank = (text: string | undefined) => !text || text.trim() === "";

/** The environment for the agents from every configured supplier; fails on a name with two values. */
export function providerEnvironment(configs: Partial<SupplierConfigs>): EnvironmentMap {
  const env: EnvironmentMap = {};
  const add = (rawName: string, rawValue: string) => {
    const name = rawName.trim();
    const value = rawValue.trim();
    if (name === "" || value === "") return;
    if (name in env && env[name] !== value) throw new Error(ENV_CONFLICT_TEXT + name);
    env[name] = value;
  };
  for (const kind of AGENT_KINDS) {
    for (const config of configs[kind] ?? []) {
      if (kind === "grok" && !blank(config.baseUrl)) add("XAI_API_BASE_URL", config.baseUrl.trim().replace(/\/+$/, ""));
      const mode = effectiveCredentialMode(config);
      if (mode === "env" && config.envKey && config.envValue) add(config.envKey, config.envValue);
      if (mode === "token" && kind === "grok" && config.token) add("XAI_API_KEY", config.token);
    }
  }
  return env;
}

function isUsableSupplier(config: SupplierConfig, kind: AgentKind): boolean {
  if (config.id.trim() === "") return false;
  if (kind !== "codex") return true;
  return (
    config.protocol === "openai-responses" &&
    (!blank(config.baseUrl) || (CODEX_BUILT_IN_SUPPLIERS as readonly string[]).includes(config.id))
  );
}

const NO_SUPPLIER = "尚未配置 Provider";
const NO_USABLE_SUPPLIER = "Provider 配置无效";
const ENVIRONMENT_CONFLICT = "Provider 环境变量配置冲突或无效";

/** Why `kind` cannot be used with the configured suppliers, or undefined when it can. */
export function providerConfigProblem(
  settings: Pick<AppSettings, "providerConfigs">,
  kind: AgentKind,
): string | undefined {
  const suppliers = settings.providerConfigs[kind] ?? [];
  if (suppliers.length === 0) return NO_SUPPLIER;
  if (!suppliers.some((config) => isUsableSupplier(config, kind))) return NO_USABLE_SUPPLIER;
  try {
    providerEnvironment({ [kind]: suppliers });
  } catch {
    return ENVIRONMENT_CONFLICT;
  }
  return undefined;
}

/** The start of the agents' own sentence when their program is not found ("未找到可运行的 Codex CLI。…"). */
export const AGENT_NOT_FOUND = "未找到可运行的";
/** Codex's sentence for a missing program, as its connect words it. */
export const CODEX_NOT_FOUND = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";

const SUPPLIER_PROBLEMS: readonly string[] = [NO_SUPPLIER, NO_USABLE_SUPPLIER, ENVIRONMENT_CONFLICT];

export type ConnectionRemedy = "provider" | "settings";

/**
 * Where the user mends what kept agents from connecting, each once: the
 * provider dialog when a kind has no usable supplier, the settings (the agents
 * to run and the Codex executable) when an agent failed to connect or was not
 * found; the supplier first. A kind's text may hold one problem per line.
 */
export function connectionRemedies(errors: Partial<Record<AgentKind, string>>): ConnectionRemedy[] {
  const lines = Object.values(errors).flatMap((text) => (text ? text.split("\n").filter((line) => line !== "") : []));
  const remedies: ConnectionRemedy[] = [];
  if (lines.some((line) => SUPPLIER_PROBLEMS.includes(line))) remedies.push("provider");
  if (lines.some((line) => !SUPPLIER_PROBLEMS.includes(line))) remedies.push("settings");
  return remedies;
}

/** An error line that only says where a program was looked for and what the system answered ("<path>: <error>"). */
const PLACE_LINE = /^(?:[^\s:]*\/[^\s:]*|codex|cursor-agent|agent|grok): /;

/**
 * An error notice read for the person: first the sentences that say what to
 * mend (a missing supplier, an agent program not found: the latter without
 * the attempt that led to it), else its lines that are not about a place
 * ("<path>: <the system's answer>"); then, folded, the whole text when it says
 * more.
 */
export function noticeParts(text: string): { lead: string; details: string } {
  const lines = text.split("\n").filter((line) => line.trim() !== "");
  const actionable = lines.flatMap((line) => {
    const at = line.indexOf(AGENT_NOT_FOUND);
    if (at >= 0) return [/: $/.test(line.slice(0, at)) ? line.slice(at) : line];
    return SUPPLIER_PROBLEMS.some((problem) => line.endsWith(`：${problem}`) || line === problem) ? [line] : [];
  });
  const lead = actionable.length > 0 ? actionable : lines.filter((line) => !PLACE_LINE.test(line));
  // A text that says nothing more than its lead is shown as it came, blank lines and all.
  if (lead.length === 0 || lead.join("\n") === lines.join("\n")) return { lead: text, details: "" };
  return { lead: lead.join("\n"), details: text };
}

export function hasGrokApiKey(settings: Pick<AppSettings, "providerConfigs">): boolean {
  const env = providerEnvironment(settings.providerConfigs);
  if (!blank(env.XAI_API_KEY)) return true;
  return (settings.providerConfigs.grok ?? []).some((config) => {
    const mode = effectiveCredentialMode(config);
    if (mode === "env")
      return config.envKey.trim() === "XAI_API_KEY" && (!blank(config.envValue) || config.hasEnvValue);
    return !blank(config.token) || config.hasToken;
  });
}

/** The known models of a supplier: its `models` text split at line feeds and commas. */
export function knownModels(config: SupplierConfig): string[] {
  return config.models
    .split(/[\n,]/)
    .map((model) => model.trim())
    .filter((model) => model !== "");
}

export function supplierDefaultModel(config: SupplierConfig): string {
  const known = knownModels(config);
  const model = config.model.trim();
  if (known.length === 0 || known.includes(model)) return model;
  return known[0] ?? "";
}

export interface ConfigEdit {
  keyPath: string;
  value: unknown;
  mergeStrategy: "replace" | "upsert";
}

export function usableCodexSuppliers(configs: SupplierConfigs): SupplierConfig[] {
  return configs.codex.filter((config) => config.protocol === "openai-responses" && !blank(config.baseUrl));
}

/** The edits of Codex's configuration that make `supplierId` the active supplier. */
export function codexProviderEdits(
  configs: SupplierConfigs,
  supplierId: string,
  removedIds: readonly string[],
): ConfigEdit[] {
  const usable = usableCodexSuppliers(configs);
  if (!usable.some((config) => config.id === supplierId)) {
    throw new CodexProviderConfigurationError("invalid-provider", "所选供应商不是可用的 Codex Responses 配置");
  }
  const edits: ConfigEdit[] = removedIds.map((id) => ({
    keyPath: `model_providers.${id}`,
    value: null,
    mergeStrategy: "replace",
  }));
  for (const config of usable) {
    const mode = effectiveCredentialMode(config);
    const envKey = config.envKey.trim();
    if (mode === "env" && envKey === "") {
      throw new CodexProviderConfigurationError("missing-env-key", `${config.name || config.id} 缺少环境变量名`);
    }
    const value: Record<string, unknown> = {
      name: config.name || config.id,
      base_url: config.baseUrl.trim(),
      wire_api: "responses",
      requires_openai_auth: mode === "token",
    };
    if (mode === "env") value.env_key = envKey;
    edits.push({ keyPath: `model_providers.${config.id}`, value, mergeStrategy: "upsert" });
    if (mode === "token")
      edits.push({ keyPath: `model_providers.${config.id}.env_key`, value: null, mergeStrategy: "replace" });
  }
  edits.push({ keyPath: "model_provider", value: supplierId, mergeStrategy: "replace" });
  return edits;
}

export function customSupplierModels(configs: Partial<SupplierConfigs>, kind: AgentKind): ModelEntry[] {
  const entries: ModelEntry[] = [];
  for (const config of configs[kind] ?? []) {
    if (kind === "codex" && config.protocol !== "openai-responses") continue;
    for (const model of knownModels(config)) {
      entries.push({
        id: `${config.id}:${model}`,
        model,
        modelProvider: config.id,
        displayName: config.name ? `${config.name} · ${model}` : model,
        description: config.baseUrl || "自定义 Provider 模型",
        isDefault: config.model === model,
        supportedReasoningEfforts: [],
      });
    }
  }
  return entries;
}

const modelKey = (entry: { modelProvider?: unknown; model?: unknown }) =>
  `${(typeof entry.modelProvider === "string" ? entry.modelProvider.trim() : "") || "openai"}:${String(entry.model ?? "")}`;

/** The models a picker shows for `kind`: the agents' entries that fit, then the suppliers' own. */
export function mergeProviderModels(
  models: readonly ModelEntry[],
  configs: Partial<SupplierConfigs>,
  kind: AgentKind,
): ModelEntry[] {
  const own = (configs[kind] ?? []).map((config) => config.id);
  const allowed = new Set<string>(kind === "codex" ? [...CODEX_BUILT_IN_SUPPLIERS, ...own] : own);
  const kept = models.filter(
    (entry) =>
      (entry.provider === undefined || entry.provider === kind) &&
      (kind !== "codex" || entry.modelProvider === undefined || allowed.has(entry.modelProvider)),
  );
  const keys = new Set(kept.map(modelKey));
  return [...kept, ...customSupplierModels(configs, kind).filter((entry) => !keys.has(modelKey(entry)))];
}

/** Banner line of a kind that failed a check: display name, a full-width colon, the text. */
export function problemLine(kind: AgentKind, text: string): string {
  return `${displayName(kind)}：${text}`;
}
