import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import { defaultSettings, normaliseSupplierConfigs, normaliseSettings } from "./settings";

const HEX = "ab".repeat(32);

describe("normaliseSettings", () => {
  it.each([
    ["nothing stored", undefined, {}],
    ["a foreign value", "text", {}],
    [
      "repeated and unknown kinds",
      { provider: "grok", connectedProviders: ["grok", "grok", "foo"] },
      { provider: "grok", connectedProviders: ["grok"] },
    ],
    [
      "a default kind that is not connected",
      { provider: "cursor", connectedProviders: ["codex"] },
      { provider: "codex", connectedProviders: ["codex"] },
    ],
    ["no list: the default kind alone", { provider: "cursor" }, { provider: "cursor", connectedProviders: ["cursor"] }],
    ["an empty list: the default kind", { provider: "grok", connectedProviders: [] }, { connectedProviders: ["grok"] }],
    [
      "a foreign kind everywhere",
      { provider: "x", connectedProviders: "x" },
      { provider: "codex", connectedProviders: ["codex"] },
    ],
    [
      "device ids lower-cased, short ones and repeats dropped",
      { appPushDeviceIds: [HEX.toUpperCase(), HEX, HEX.slice(1), 7] },
      { appPushDeviceIds: [HEX] },
    ],
    [
      "device preferences",
      {
        appPushDevicePreferences: { [HEX.toUpperCase()]: { showTitle: false }, short: {}, [HEX.replace(/a/g, "c")]: 1 },
      },
      { appPushDevicePreferences: { [HEX]: { showTitle: false, showContent: true } } },
    ],
    [
      "push switches keep booleans only",
      { mobilePushPreferences: { enabled: false, error: "no" } },
      { mobilePushPreferences: { enabled: false, approval: true, error: true, completed: true } },
    ],
    [
      "an invalid shortcut falls back, a valid one stays as written",
      { keyboardShortcuts: { focusComposer: "A+B", sendNow: "ctrl+enter" } },
      { keyboardShortcuts: { focusComposer: "Tab", sendNow: "ctrl+enter" } },
    ],
    ["null takes the default, other types are kept", { model: null, effort: 3 }, { model: "", effort: 3 }],
  ])("%s", (_, stored, expected) => {
    expect(normaliseSettings(deepFreeze(stored))).toEqual({ ...defaultSettings(), ...expected });
  });
});

describe("normaliseSupplierConfigs", () => {
  it("a token-only first entry gets its id, mode and env value from the token", () => {
    const configs = normaliseSupplierConfigs(deepFreeze({ codex: [{ token: "sk-1" }] }));
    expect(configs.codex[0]).toEqual({
      id: "provider-1",
      name: "",
      baseUrl: "",
      token: "sk-1",
      hasToken: true,
      envKey: "",
      envValue: "sk-1",
      hasEnvValue: false,
      credentialMode: "token",
      organization: "",
      model: "",
      models: "",
      protocol: "openai-responses",
    });
  });

  it.each([
    ["not an object", [1], { codex: [], cursor: [], grok: [] }],
    ["a kind that is not a list", { cursor: "x" }, { codex: [], cursor: [], grok: [] }],
  ])("%s gives empty lists", (_, value, expected) => {
    expect(normaliseSupplierConfigs(value)).toEqual(expected);
  });

  it.each([
    ["env key decides env mode", { envKey: "K", token: "t" }, { credentialMode: "env" }],
    ["a stored mode wins", { credentialMode: "token", envKey: "K" }, { credentialMode: "token" }],
    ["nothing: env mode", {}, { credentialMode: "env" }],
    ["a stored env value is flagged", { envValue: "v" }, { envValue: "v", hasEnvValue: true }],
    ["flags from the native store", { hasToken: true, hasEnvValue: true }, { hasToken: true, hasEnvValue: true }],
    ["a known protocol", { protocol: "anthropic-messages" }, { protocol: "anthropic-messages" }],
    ["an unknown protocol", { protocol: "smoke" }, { protocol: "openai-responses" }],
    [
      "type and auth flag when stored",
      { type: "azure", requiresOpenaiAuth: false },
      { type: "azure", requiresOpenaiAuth: false },
    ],
  ])("%s", (_, entry, expected) => {
    expect(normaliseSupplierConfigs({ grok: [entry] }).grok[0]).toMatchObject(expected);
  });

  it("entries that are not objects are dropped but keep counting places", () => {
    const configs = normaliseSupplierConfigs({ cursor: ["x", { name: "n" }] });
    expect(configs.cursor.map((c) => c.id)).toEqual(["provider-2"]);
  });
});
