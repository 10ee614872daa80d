// The page's settings record with its defaults, and the rules that repair
// whatever is found in storage. Readers never fail: anything missing,
// malformed or foreign falls back to the default.

import { isObject, isText } from "./json";
import { AGENT_KINDS, isAgentKind, type AgentKind } from "./kinds";
import { DEFAULT_SHORTCUTS, normalizeShortcut } from "./shortcuts";

export type CredentialMode = "token" | "env";
export type SupplierProtocol = "openai-responses" | "anthropic-messages" | "openai-chat-completions";

/** One model supplier of an agent kind. Secrets: kept in memory and in the native store only. */
export interface SupplierConfig {
  id: string;
  name: string;
  type?: string;
  baseUrl: string;
  token: string;
  hasToken: boolean;
  envKey: string;
  envValue: string;
  hasEnvValue: boolean;
  credentialMode: CredentialMode;
  organization: string;
  model: string;
  models: string;
  requiresOpenaiAuth?: boolean;
  protocol: SupplierProtocol;
}

export type SupplierConfigs = Record<AgentKind, SupplierConfig[]>;

export interface MobilePushPreferences {
  enabled: boolean;
  approval: boolean;
  error: boolean;
  completed: boolean;
}

export interface DevicePushPreference {
  showTitle: boolean;
  showContent: boolean;
}

export interface KeyboardShortcuts {
  focusComposer: string;
  sendNow: string;
}

export interface AppSettings {
  provider: AgentKind;
  connectedProviders: AgentKind[];
  providerConfigs: SupplierConfigs;
  modelProvider: string;
  codexBinary: string;
  workspace: string;
  model: string;
  effort: string;
  approvalPolicy: string;
  approvalPopupForOtherSessions: boolean;
  sandbox: string;
  remoteConnectionId: string;
  gatewayEnabled: boolean;
  preventSystemSleep: boolean;
  preventMobileScreenSleep: boolean;
  appPushEnabled: boolean;
  appPushDeviceIds: string[];
  appPushDevicePreferences: Record<string, DevicePushPreference>;
  mobilePushPreferences: MobilePushPreferences;
  keyboardShortcuts: KeyboardShortcuts;
}

export function emptySupplierConfigs(): SupplierConfigs {
  return { codex: [], cursor: [], grok: [] };
}

export function defaultSettings(): AppSettings {
  return {
    provider: "codex",
    connectedProviders: ["codex"],
    providerConfigs: emptySupplierConfigs(),
    modelProvider: "openai",
    codexBinary: "",
    workspace: "",
    model: "",
    effort: "high",
    approvalPolicy: "on-request",
    approvalPopupForOtherSessions: false,
    sandbox: "workspace-write",
    remoteConnectionId: "",
    gatewayEnabled: false,
    preventSystemSleep: false,
    preventMobileScreenSleep: false,
    appPushEnabled: false,
    appPushDeviceIds: [],
    appPushDevicePreferences: {},
    mobilePushPreferences: { enabled: true, approval: true, error: true, completed: true },
    keyboardShortcuts: { ...DEFAULT_SHORTCUTS },
  };
}

const DEVICE_ID = /^[0-9a-f]{64}$/i;

function normaliseSupplier(value: Record<string, unknown>, index: number): SupplierConfig {
  const text = (key: string) => (isText(value[key]) ? (value[key] as string) : "");
  const token = text("token");
  const envKey = text("envKey");
  const storedEnvValue = text("envValue");
  const config: SupplierConfig = {
    id: text("id") !== "" ? text("id") : `provider-${index + 1}`,
    name: text("name"),
    baseUrl: text("baseUrl"),
    token,
    hasToken: value.hasToken === true || token !== "",
    envKey,
    envValue: isText(value.envValue) ? storedEnvValue : token,
    hasEnvValue: value.hasEnvValue === true || storedEnvValue !== "",
    credentialMode:
      value.credentialMode === "token" || value.credentialMode === "env"
        ? value.credentialMode
        : envKey !== ""
          ? "env"
          : token !== ""
            ? "token"
            : "env",
    organization: text("organization"),
    model: text("model"),
    models: text("models"),
    protocol:
      value.protocol === "anthropic-messages" || value.protocol === "openai-chat-completions"
        ? value.protocol
        : "openai-responses",
  };
  if (isText(value.type)) config.type = value.type;
  if (typeof value.requiresOpenaiAuth === "boolean") config.requiresOpenaiAuth = value.requiresOpenaiAuth;
  return config;
}

export function normaliseSupplierConfigs(value: unknown): SupplierConfigs {
  const configs = emptySupplierConfigs();
  if (!isObject(value)) return configs;
  for (const kind of AGENT_KINDS) {
    const list = value[kind];
    if (!Array.isArray(list)) continue;
    // The index is the entry's place in the stored list, skipped entries included.
    list.forEach((entry, index) => {
      if (isObject(entry)) configs[kind].push(normaliseSupplier(entry, index));
    });
  }
  return configs;
}

/** Repairs a stored settings object; every field ends with the type it must have where a rule names it. */
export function normaliseSettings(stored: unknown): AppSettings {
  const defaults = defaultSettings();
  if (!isObject(stored)) return defaults;
  const result = { ...defaults } as Record<string, unknown>;
  // Fields without a rule of their own take any stored value that is not null.
  for (const key of Object.keys(defaults)) {
    if (stored[key] !== undefined && stored[key] !== null) result[key] = stored[key];
  }

  const p = stored.provider !== undefined && stored.provider !== null ? stored.provider : "codex";
  const listed = Array.isArray(stored.connectedProviders) ? stored.connectedProviders : [p];
  const kinds: AgentKind[] = [];
  for (const entry of listed) if (isAgentKind(entry) && !kinds.includes(entry)) kinds.push(entry);
  result.provider = kinds.includes(p as AgentKind) ? p : (kinds[0] ?? "codex");
  result.connectedProviders = kinds.length > 0 ? kinds : [p];
  // A foreign provider text in both places still ends as a kind.
  if (!isAgentKind(result.provider)) result.provider = "codex";
  result.connectedProviders = (result.connectedProviders as unknown[]).filter(isAgentKind);
  if ((result.connectedProviders as unknown[]).length === 0) result.connectedProviders = [result.provider];

  result.providerConfigs = normaliseSupplierConfigs(stored.providerConfigs);

  const ids: string[] = [];
  if (Array.isArray(stored.appPushDeviceIds)) {
    for (const id of stored.appPushDeviceIds) {
      if (isText(id) && DEVICE_ID.test(id) && !ids.includes(id.toLowerCase())) ids.push(id.toLowerCase());
    }
  }
  result.appPushDeviceIds = ids;

  const preferences: Record<string, DevicePushPreference> = {};
  if (isObject(stored.appPushDevicePreferences)) {
    for (const [id, value] of Object.entries(stored.appPushDevicePreferences)) {
      if (!DEVICE_ID.test(id) || !isObject(value)) continue;
      preferences[id.toLowerCase()] = {
        showTitle: value.showTitle !== false,
        showContent: value.showContent !== false,
      };
    }
  }
  result.appPushDevicePreferences = preferences;

  const push = isObject(stored.mobilePushPreferences) ? stored.mobilePushPreferences : {};
  const flag = (key: string) => (typeof push[key] === "boolean" ? (push[key] as boolean) : true);
  result.mobilePushPreferences = {
    enabled: flag("enabled"),
    approval: flag("approval"),
    error: flag("error"),
    completed: flag("completed"),
  };

  const shortcuts = isObject(stored.keyboardShortcuts) ? stored.keyboardShortcuts : {};
  result.keyboardShortcuts = {
    focusComposer: normalizeShortcut(shortcuts.focusComposer)
      ? shortcuts.focusComposer
      : DEFAULT_SHORTCUTS.focusComposer,
    sendNow: normalizeShortcut(shortcuts.sendNow) ? shortcuts.sendNow : DEFAULT_SHORTCUTS.sendNow,
  };
  return result as unknown as AppSettings;
}
