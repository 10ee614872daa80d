import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import {
  EMPTY_MODEL_LIST_TEXT,
  SUPPLIER_PRESETS,
  applyFetchedModels,
  maskSecret,
  mergeLocalConfigs,
  modelChoices,
  modelIdsOf,
  supplierGroups,
  readLocalConfigResult,
  resolveSelection,
  shownCredentialMode,
  supplierFromPreset,
} from "./provider-presets";
import type { SupplierConfig } from "./settings";

const supplier = (patch: Partial<SupplierConfig>): SupplierConfig => ({
  id: "s",
  name: "",
  baseUrl: "",
  token: "",
  hasToken: false,
  envKey: "",
  envValue: "",
  hasEnvValue: false,
  credentialMode: "env",
  organization: "",
  model: "",
  models: "",
  protocol: "openai-chat-completions",
  ...patch,
});

describe("masking a secret", () => {
  it.each([
    ["", false, ""],
    ["", true, "••••••••"],
    ["abcdef", false, "******"],
    ["abcdefgh", false, "********"],
    // Longer values show only their last four characters.
    ["sk-abcdefghijkl", false, "***********ijkl"],
    ["abcdefghi", false, "*****fghi"],
    ["密钥密钥密钥密钥密钥", false, "******密钥密钥"],
  ])("%j (configured %s) is shown as %j", (value, configured, shown) => {
    expect(maskSecret(value, configured)).toBe(shown);
  });

  it("never shows more than the last four characters of any value", () => {
    for (let length = 1; length <= 40; length += 1) {
      const value = Array.from({ length }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
      const shown = maskSecret(value);
      const revealed = shown.replace(/^\*+/, "");
      expect(revealed.length).toBeLessThanOrEqual(4);
      expect(value.endsWith(revealed)).toBe(true);
    }
  });
});

describe("presets and new suppliers", () => {
  it("has the sixteen presets in order with their protocols", () => {
    expect(SUPPLIER_PRESETS.map((p) => p.id)).toEqual([
      "openai",
      "anthropic",
      "google",
      "deepseek",
      "qwen",
      "moonshot",
      "zhipu",
      "minimax",
      "openrouter",
      "mistral",
      "xai",
      "ollama",
      "lmstudio",
      "azure",
      "amazon-bedrock",
      "custom",
    ]);
    for (const preset of SUPPLIER_PRESETS) {
      if (preset.baseUrl === "") continue;
      const url = new URL(preset.baseUrl);
      if (url.protocol === "http:") expect(url.hostname).toBe("127.0.0.1");
      else expect(url.protocol).toBe("https:");
    }
  });

  it.each([
    ["grok", "xai", "XAI_API_KEY", "openai-chat-completions"],
    ["codex", "xai", "", "openai-responses"],
    ["grok", "openai", "", "openai-responses"],
    ["codex", "custom", "", "openai-responses"],
    ["codex", "anthropic", "", "openai-responses"],
    ["cursor", "custom", "", "openai-chat-completions"],
  ] as const)("on the %s tab the %s preset names the variable %j and speaks %s", (kind, presetId, envKey, protocol) => {
    const preset = SUPPLIER_PRESETS.find((p) => p.id === presetId)!;
    const made = supplierFromPreset(preset, kind, 1700000000000);
    expect(made).toMatchObject({
      id: `${presetId}-1700000000000`,
      name: preset.displayName,
      baseUrl: preset.baseUrl,
      protocol,
      type: presetId,
      envKey,
      credentialMode: "env",
      hasToken: false,
      hasEnvValue: false,
    });
  });
});

describe("groups and selection", () => {
  const list = deepFreeze([
    supplier({ id: "a1", type: "openai", name: "Work" }),
    supplier({ id: "gw", name: "Gateway" }),
    supplier({ id: "a2", type: "openai" }),
    supplier({ id: "odd", type: "local-thing" }),
  ]);

  it("groups by type, else id, in order of first appearance", () => {
    expect(supplierGroups(list).map((g) => [g.id, g.displayName, g.description, g.suppliers.map((s) => s.id)])).toEqual(
      [
        ["openai", "OpenAI", "GPT 系列与 OpenAI Responses API", ["a1", "a2"]],
        ["gw", "Gateway", "已读取的本机 Provider 配置", ["gw"]],
        ["local-thing", "local-thing", "已读取的本机 Provider 配置", ["odd"]],
      ],
    );
  });

  it.each([
    ["nothing chosen: the first group and its first supplier", null, null, [], "openai", "a1"],
    ["a candidate picks its group", null, null, [null, "gw"], "gw", "gw"],
    ["the chosen group wins over candidates", "openai", null, ["gw"], "openai", "a1"],
    ["a candidate inside the chosen group", "openai", null, ["gw", "a2"], "openai", "a2"],
    ["a selected supplier outside the group falls back", "gw", "a2", [], "gw", "gw"],
    ["an unknown group is ignored", "gone", "a2", ["a2"], "openai", "a2"],
  ] as const)("%s", (_, groupId, supplierId, candidates, group, chosen) => {
    expect(resolveSelection({ groups: supplierGroups(list), groupId, supplierId, candidates })).toEqual({
      groupId: group,
      supplierId: chosen,
    });
  });

  it("selects nothing without suppliers", () => {
    expect(resolveSelection({ groups: [], groupId: "x", supplierId: "y", candidates: ["y"] })).toEqual({
      groupId: null,
      supplierId: null,
    });
  });
});

describe("merging the suppliers read from the agent's files", () => {
  it("keeps edits, takes found credentials and appends new ids", () => {
    const draft = deepFreeze([
      supplier({ id: "proxy", name: "My edit", baseUrl: "https://mine/v1", envKey: "OLD", envValue: "kept" }),
      supplier({ id: "local-only", name: "Mine" }),
    ]);
    const read = deepFreeze([
      supplier({ id: "proxy", name: "From file", baseUrl: "https://file/v1", token: "tok-from-file", hasToken: true }),
      supplier({ id: "new", name: "New", envKey: "NEW_KEY" }),
    ]);
    const merged = mergeLocalConfigs(draft, read);
    expect(merged.map((c) => c.id)).toEqual(["proxy", "local-only", "new"]);
    expect(merged[0]).toMatchObject({
      name: "My edit",
      baseUrl: "https://mine/v1",
      envKey: "OLD",
      envValue: "kept",
      token: "tok-from-file",
      hasToken: true,
      credentialMode: "token",
    });
    expect(merged[1]).toBe(draft[1]);
  });

  it.each([
    ["a read token", { token: "t" }, "env", "token"],
    ["OpenAI authentication", { requiresOpenaiAuth: true }, "env", "token"],
    ["a read variable name", { envKey: "K" }, "token", "env"],
    ["nothing", {}, "token", "token"],
  ] as const)("%s decides the credential mode", (_, found, before, after) => {
    const merged = mergeLocalConfigs(
      [supplier({ id: "x", credentialMode: before })],
      [supplier({ id: "x", ...found })],
    );
    expect(merged[0].credentialMode).toBe(after);
  });

  it("reads the native answer strictly", () => {
    expect(
      readLocalConfigResult({
        source: "/home/u/.codex/config.toml",
        activeProviderId: "proxy",
        configs: [{ id: "proxy", name: "P", protocol: "bogus", envKey: 3 }, { name: "no id" }, "junk"],
      }),
    ).toEqual({
      source: "/home/u/.codex/config.toml",
      activeProviderId: "proxy",
      configs: [supplier({ id: "proxy", name: "P", protocol: "openai-responses" })],
    });
    expect(readLocalConfigResult(null)).toEqual({ configs: [], source: "", activeProviderId: null });
  });
});

describe("models and credentials of a card", () => {
  it.each([
    ["the current model stays when fetched", "m2", ["m1", "m2"], "m2"],
    ["a model not fetched becomes the first", "old", ["m1", "m2"], "m1"],
    ["no model becomes the first", "", [" m1 ", "m2"], "m1"],
  ])("%s", (_, model, ids, expected) => {
    const next = applyFetchedModels(supplier({ model }), ids);
    expect(next.model).toBe(expected);
    expect(next.models).toBe(ids.map((id) => id.trim()).join("\n"));
  });

  it("fails on an empty list and changes nothing", () => {
    const config = deepFreeze(supplier({ model: "keep", models: "keep" }));
    expect(() => applyFetchedModels(config, [" ", ""])).toThrow(EMPTY_MODEL_LIST_TEXT);
  });

  it("reads model ids from lists of texts or records", () => {
    expect(modelIdsOf(["a", "b"])).toEqual(["a", "b"]);
    expect(modelIdsOf({ data: [{ id: "x" }, { name: "no id" }, 5] })).toEqual(["x"]);
    expect(modelIdsOf("nothing")).toEqual([]);
  });

  it("offers known models and the current one without blanks or repeats", () => {
    expect(modelChoices(supplier({ models: "a\n b ,, a\n", model: "c" }))).toEqual(["a", "b", "c"]);
    expect(modelChoices(supplier({ models: "a", model: "a " }))).toEqual(["a"]);
  });

  it.each([
    [{ credentialMode: "token" }, "token"],
    [{ credentialMode: "env", token: "t" }, "env"],
    [{ credentialMode: undefined, hasToken: true }, "token"],
    [{ credentialMode: undefined, envKey: "K", token: "t" }, "env"],
    [{ credentialMode: undefined, token: "t" }, "token"],
    [{ credentialMode: undefined }, "env"],
  ] as const)("credential tab of %j is %s", (patch, mode) => {
    expect(shownCredentialMode(supplier(patch as Partial<SupplierConfig>))).toBe(mode);
  });
});
