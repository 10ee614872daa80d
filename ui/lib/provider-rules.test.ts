import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import {
  CodexProviderConfigurationError,
  codexProviderEdits,
  connectionRemedies,
  noticeParts,
  customSupplierModels,
  hasGrokApiKey,
  mergeProviderModels,
  providerConfigProblem,
  providerEnvironment,
  supplierDefaultModel,
  type ModelEntry,
} from "./provider-rules";
import { normaliseSupplierConfigs, type SupplierConfig, type SupplierConfigs } from "./settings";

const supplier = (fields: Record<string, unknown>): SupplierConfig =>
  normaliseSupplierConfigs({ codex: [fields] }).codex[0];
const configs = (value: Record<string, Record<string, unknown>[]>): SupplierConfigs =>
  deepFreeze(normaliseSupplierConfigs(value));

describe("providerEnvironment", () => {
  it.each([
    [
      "two env suppliers with equal values",
      {
        codex: [
          { envKey: "OPENAI_API_KEY", envValue: "a" },
          { id: "b", envKey: "OPENAI_API_KEY", envValue: "a" },
        ],
      },
      { OPENAI_API_KEY: "a" },
    ],
    [
      "a Grok base URL loses its trailing slashes",
      { grok: [{ baseUrl: " https://x.ai/v1// " }] },
      { XAI_API_BASE_URL: "https://x.ai/v1" },
    ],
    ["a Grok token becomes the key", { grok: [{ token: "xk" }] }, { XAI_API_KEY: "xk" }],
    ["a Codex token is not exported", { codex: [{ token: "sk" }] }, {}],
    [
      "blank names and values are skipped",
      {
        cursor: [
          { envKey: " ", envValue: "v" },
          { envKey: "K", envValue: "  " },
        ],
      },
      {},
    ],
    ["names and values are trimmed", { cursor: [{ envKey: " K ", envValue: " v " }] }, { K: "v" }],
  ])("%s", (_, value, expected) => {
    expect(providerEnvironment(configs(value))).toEqual(expected);
  });

  it("the same name with two values fails with the name", () => {
    const value = configs({
      codex: [
        { envKey: "OPENAI_API_KEY", envValue: "a" },
        { id: "b", envKey: "OPENAI_API_KEY", envValue: "b" },
      ],
    });
    expect(() => providerEnvironment(value)).toThrow("多个 Provider 使用了相同的环境变量名：OPENAI_API_KEY");
  });
});

describe("providerConfigProblem", () => {
  it.each([
    ["no suppliers", "codex", {}, "尚未配置 Provider"],
    [
      "Codex chat-completions only",
      "codex",
      { codex: [{ id: "x", baseUrl: "http://h", protocol: "openai-chat-completions" }] },
      "Provider 配置无效",
    ],
    ["Codex built-in id without base URL", "codex", { codex: [{ id: "azure" }] }, undefined],
    ["Codex custom id without base URL", "codex", { codex: [{ id: "mine" }] }, "Provider 配置无效"],
    ["Cursor with any id", "cursor", { cursor: [{ id: "c" }] }, undefined],
    [
      "a conflict inside the kind",
      "cursor",
      {
        cursor: [
          { envKey: "K", envValue: "1" },
          { envKey: "K", envValue: "2" },
        ],
      },
      "Provider 环境变量配置冲突或无效",
    ],
    [
      "a conflict with another kind does not count",
      "cursor",
      { codex: [{ id: "openai", envKey: "K", envValue: "1" }], cursor: [{ envKey: "K", envValue: "2" }] },
      undefined,
    ],
  ])("%s", (_, kind, value, expected) => {
    expect(providerConfigProblem({ providerConfigs: configs(value) }, kind as "codex")).toBe(expected);
  });
});

describe("hasGrokApiKey", () => {
  it.each([
    ["a token", { grok: [{ token: "t" }] }, true],
    ["a stored token flag", { grok: [{ credentialMode: "token", hasToken: true }] }, true],
    ["the key by env with a stored value flag", { grok: [{ envKey: " XAI_API_KEY ", hasEnvValue: true }] }, true],
    ["another env name", { grok: [{ envKey: "OTHER", envValue: "v" }] }, false],
    ["nothing", {}, false],
  ])("%s", (_, value, expected) => {
    expect(hasGrokApiKey({ providerConfigs: configs(value) })).toBe(expected);
  });
});

describe("supplierDefaultModel", () => {
  it.each([
    [{ model: " m " }, "m"],
    [{ model: "b", models: "a,\nb" }, "b"],
    [{ model: "z", models: " a , b" }, "a"],
    [{ models: "" }, ""],
  ])("%j → %s", (fields, expected) => {
    expect(supplierDefaultModel(supplier(fields))).toBe(expected);
  });
});

describe("codexProviderEdits", () => {
  it("writes removals, each usable supplier, and the selection last", () => {
    const value = configs({
      codex: [
        { id: "tok", name: "Token one", baseUrl: " http://t/v1 ", token: "sk" },
        { id: "env", baseUrl: "http://e", envKey: "E_KEY" },
        { id: "azure" },
      ],
    });
    expect(codexProviderEdits(value, "env", ["gone"])).toEqual([
      { keyPath: "model_providers.gone", value: null, mergeStrategy: "replace" },
      {
        keyPath: "model_providers.tok",
        value: { name: "Token one", base_url: "http://t/v1", wire_api: "responses", requires_openai_auth: true },
        mergeStrategy: "upsert",
      },
      { keyPath: "model_providers.tok.env_key", value: null, mergeStrategy: "replace" },
      {
        keyPath: "model_providers.env",
        value: {
          name: "env",
          base_url: "http://e",
          wire_api: "responses",
          requires_openai_auth: false,
          env_key: "E_KEY",
        },
        mergeStrategy: "upsert",
      },
      { keyPath: "model_provider", value: "env", mergeStrategy: "replace" },
    ]);
  });

  it.each([
    [
      "a built-in id without base URL",
      { codex: [{ id: "azure" }] },
      "azure",
      "invalid-provider",
      "所选供应商不是可用的 Codex Responses 配置",
    ],
    [
      "an env supplier without a name of its variable",
      { codex: [{ id: "e", name: "Mine", baseUrl: "http://e", credentialMode: "env" }] },
      "e",
      "missing-env-key",
      "Mine 缺少环境变量名",
    ],
  ])("%s fails", (_, value, id, code, text) => {
    let failure: unknown;
    try {
      codexProviderEdits(configs(value), id, []);
    } catch (error) {
      failure = error;
    }
    expect(failure).toBeInstanceOf(CodexProviderConfigurationError);
    expect(failure).toMatchObject({ name: "CodexProviderConfigurationError", code, message: text });
  });
});

describe("model lists", () => {
  const value = configs({
    codex: [
      { id: "mine", name: "Mine", baseUrl: "http://m", models: "m1, m2", model: "m2" },
      { id: "chat", protocol: "openai-chat-completions", models: "c" },
    ],
    cursor: [{ id: "cur", models: "x" }],
  });
  const agentModel = (fields: Partial<ModelEntry>): ModelEntry => ({
    id: "id",
    model: "m",
    displayName: "",
    description: "",
    isDefault: false,
    supportedReasoningEfforts: [],
    ...fields,
  });

  it("custom entries come from the suppliers' known models", () => {
    expect(customSupplierModels(value, "codex")).toEqual([
      {
        id: "mine:m1",
        model: "m1",
        modelProvider: "mine",
        displayName: "Mine · m1",
        description: "http://m",
        isDefault: false,
        supportedReasoningEfforts: [],
      },
      {
        id: "mine:m2",
        model: "m2",
        modelProvider: "mine",
        displayName: "Mine · m2",
        description: "http://m",
        isDefault: true,
        supportedReasoningEfforts: [],
      },
    ]);
    expect(customSupplierModels(value, "cursor")[0]).toMatchObject({
      displayName: "x",
      description: "自定义 Provider 模型",
    });
  });

  it("keeps fitting agent entries and never lists a supplier model twice", () => {
    const models = deepFreeze([
      agentModel({ id: "a", model: "gpt", provider: "codex" }),
      agentModel({ id: "b", model: "m1", modelProvider: "mine" }),
      agentModel({ id: "c", model: "q", modelProvider: "stranger" }),
      agentModel({ id: "d", model: "k", provider: "cursor" }),
    ]);
    expect(mergeProviderModels(models, value, "codex").map((m) => m.id)).toEqual(["a", "b", "mine:m2"]);
    expect(mergeProviderModels(models, value, "cursor").map((m) => m.id)).toEqual(["b", "c", "d", "cur:x"]);
  });
});

describe("connectionRemedies", () => {
  const notFound = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";
  it.each([
    ["no errors", {}, []],
    ["an empty text", { codex: "" }, []],
    ["no supplier", { codex: "尚未配置 Provider" }, ["provider"]],
    ["no usable supplier", { cursor: "Provider 配置无效" }, ["provider"]],
    ["conflicting variables", { grok: "Provider 环境变量配置冲突或无效" }, ["provider"]],
    ["an agent that is not installed", { codex: notFound }, ["settings"]],
    ["a failed attempt", { cursor: "连接失败：cursor-agent: No such file" }, ["settings"]],
    [
      "a supplier problem beside a failed agent: the supplier first",
      { codex: "连接失败：Provider 请求超时", grok: "尚未配置 Provider" },
      ["provider", "settings"],
    ],
    [
      "neither supplier nor program for one kind",
      { codex: `尚未配置 Provider\n${notFound}` },
      ["provider", "settings"],
    ],
  ] as const)("%s", (_, errors, expected) => {
    expect(connectionRemedies(errors)).toEqual(expected);
  });
});

describe("noticeParts", () => {
  const notFound = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";
  const codexFailure = [
    "无法连接 Codex 共享 daemon。请确认 Codex Desktop 已使用 CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 启动。",
    "连接 /h/.codex/app-server-control/app-server-control.sock 失败: No such file or directory",
    "/h/.local/bin/codex: No such file or directory",
    "codex: No such file or directory",
    `独立 app-server 启动失败: ${notFound}`,
    "/h/.local/bin/codex: No such file or directory",
  ].join("\n");
  it.each([
    ["a short text stays whole", "Provider 请求超时", "Provider 请求超时", ""],
    ["a missing program leads, the attempt folded", codexFailure, notFound, codexFailure],
    [
      "each kind's problem leads",
      `Codex：尚未配置 Provider\nCodex：${notFound}`,
      `Codex：尚未配置 Provider\nCodex：${notFound}`,
      "",
    ],
    [
      "another kind's missing program keeps its kind",
      "Grok 连接失败：未找到可运行的 Grok CLI，请先安装 Grok Build（grok）。\n/h/.local/bin/grok: No such file",
      "Grok 连接失败：未找到可运行的 Grok CLI，请先安装 Grok Build（grok）。",
      "Grok 连接失败：未找到可运行的 Grok CLI，请先安装 Grok Build（grok）。\n/h/.local/bin/grok: No such file",
    ],
    ["otherwise the sentences lead", "连接失败\nagent: exited 1", "连接失败", "连接失败\nagent: exited 1"],
    [
      "a text without places stays as it came, blank lines and all",
      "error: checkout:\n\n\ttracked.txt\nAborting\n",
      "error: checkout:\n\n\ttracked.txt\nAborting\n",
      "",
    ],
    [
      "a lone place line stays whole",
      "连接失败：cursor-agent: No such file",
      "连接失败：cursor-agent: No such file",
      "",
    ],
  ])("%s", (_, text, lead, details) => {
    expect(noticeParts(text)).toEqual({ lead, details });
  });
});
