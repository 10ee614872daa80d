import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { normaliseSupplierConfigs } from "../lib/settings";
import { setShell } from "../native/shell";
import { connectEnvironment } from "./agent-environment";
import { fakePage, type FakePage } from "./testing/fake-page";

let harness: FakePage;

beforeEach(() => {
  localStorage.clear();
});

afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
});

async function connected(stored: unknown): Promise<FakePage> {
  harness = fakePage({ providerConfigs: stored });
  await harness.page.start();
  harness.transport.answer("config/batchWrite", {}).answer("account/login/start", {});
  return harness;
}

const codexEnv = (id: string, value: string) => ({
  id,
  name: id,
  baseUrl: `http://${id}/v1`,
  envKey: "OPENAI_API_KEY",
  envValue: value,
});

describe("saving suppliers", () => {
  it("two Codex suppliers with one variable and different values cannot be saved; equal values can", async () => {
    const { page, bridge } = await connected({ codex: [{ id: "openai" }] });
    const clash = normaliseSupplierConfigs({ codex: [codexEnv("a", "1"), codexEnv("b", "2")] });
    await expect(page.saveProviderSettings(clash, { kind: "codex", supplierId: "a" })).rejects.toThrow(
      "多个 Provider 使用了相同的环境变量名：OPENAI_API_KEY",
    );
    const same = normaliseSupplierConfigs({ codex: [codexEnv("a", "1"), codexEnv("b", "1")] });
    await page.saveProviderSettings(same, { kind: "codex", supplierId: "b" });
    expect(bridge.callsOf("provider_apply_env").at(-1)).toEqual({ providerEnv: { OPENAI_API_KEY: "1" } });
    expect(page.getSnapshot().settings.modelProvider).toBe("b");
  });

  it("a built-in Codex id without base URL is usable but cannot be the saved supplier", async () => {
    const { page, bridge } = await connected({ codex: [{ id: "openai" }] });
    const azure = normaliseSupplierConfigs({ codex: [{ id: "azure", protocol: "openai-responses" }] });
    await expect(page.saveProviderSettings(azure, { kind: "codex", supplierId: "azure" })).rejects.toThrow(
      "所选供应商不是可用的 Codex Responses 配置",
    );
    expect(bridge.callsOf("provider_config_write")).toEqual([]);
  });

  it("a token supplier logs in, upserts itself, clears its env_key, and removes a supplier deleted since", async () => {
    const { page, bridge } = await connected({ codex: [codexEnv("old", "k")] });
    const configs = normaliseSupplierConfigs({
      codex: [{ id: "tok", name: "Tok", baseUrl: "http://t", token: "sk-1", models: "m1,m2", model: "m2" }],
    });
    await page.saveProviderSettings(configs, { kind: "codex", supplierId: "tok" });
    const t = harness.transports[0];
    expect(t.requestsOf("account/login/start")).toEqual([{ type: "apiKey", apiKey: "sk-1" }]);
    expect(t.kindsOf("account/login/start")).toEqual(["codex"]);
    expect(t.requestsOf("config/batchWrite")[0].edits).toEqual([
      { keyPath: "model_providers.old", value: null, mergeStrategy: "replace" },
      {
        keyPath: "model_providers.tok",
        value: { name: "Tok", base_url: "http://t", wire_api: "responses", requires_openai_auth: true },
        mergeStrategy: "upsert",
      },
      { keyPath: "model_providers.tok.env_key", value: null, mergeStrategy: "replace" },
      { keyPath: "model_provider", value: "tok", mergeStrategy: "replace" },
    ]);
    expect(JSON.parse((bridge.callsOf("provider_config_write")[0] as { payload: string }).payload).codex[0].token).toBe(
      "sk-1",
    );
    expect(page.getSnapshot().settings).toMatchObject({ modelProvider: "tok", model: "m2" });
    // The stored settings never hold the token.
    expect(localStorage.getItem("quellmar.settings.v1")).not.toContain("sk-1");
  });

  it("with Codex not connected the suppliers are still stored and the agents connected again", async () => {
    harness = fakePage({ providerConfigs: null });
    await harness.page.start();
    expect(harness.transports).toHaveLength(0);
    const configs = normaliseSupplierConfigs({ codex: [codexEnv("mine", "k")] });
    await harness.page.saveProviderSettings(configs, { kind: "codex", supplierId: "mine" });
    expect(harness.bridge.callsOf("provider_config_write")).toHaveLength(1);
    expect(harness.transports).toHaveLength(1);
    expect(harness.page.getSnapshot().connection).toBe("connected");
  });

  it("saving a Grok supplier connects Grok for this connection only; the stored selection stays", async () => {
    const { page } = await connected({ codex: [{ id: "openai" }] });
    const configs = normaliseSupplierConfigs({ codex: [{ id: "openai" }], grok: [{ id: "x", token: "xai-1" }] });
    await page.saveProviderSettings(configs, { kind: "grok", supplierId: "x" });
    expect(harness.transport.choice).toMatchObject({
      providers: ["codex", "grok"],
      provider: "grok",
      providerEnv: { XAI_API_KEY: "xai-1" },
    });
    expect(JSON.parse(localStorage.getItem("quellmar.settings.v1")!)).toMatchObject({
      provider: "codex",
      connectedProviders: ["codex"],
    });
  });

  it.each([
    ["no supplier chosen", { grok: [{ id: "x", token: "t" }] }, "grok", "missing", "请选择要生效的供应商"],
    [
      "Grok without any key",
      { grok: [{ id: "x", envKey: "OTHER", envValue: "v" }] },
      "grok",
      "x",
      "Grok 需要 API Key：请注入环境变量 XAI_API_KEY，或改用 Token 模式填写后保存",
    ],
    [
      "a Codex token supplier without a token",
      { codex: [{ id: "t", baseUrl: "http://t", credentialMode: "token" }] },
      "codex",
      "t",
      "请填写要写入 Codex 的 Token",
    ],
  ])("%s fails before anything is stored", async (_, value, kind, supplierId, text) => {
    const { page, bridge } = await connected({ codex: [{ id: "openai" }] });
    await expect(
      page.saveProviderSettings(normaliseSupplierConfigs(value), { kind: kind as "grok", supplierId }),
    ).rejects.toThrow(text);
    expect(bridge.callsOf("provider_config_write")).toEqual([]);
  });
});

describe("connectEnvironment", () => {
  it("reads the stored key again when Grok is involved and the page holds none", async () => {
    harness = fakePage({ providerConfigs: { grok: [{ id: "x", token: "stored-key" }] } });
    const settings = {
      ...harness.page.getSnapshot().settings,
      connectedProviders: ["grok" as const],
      providerConfigs: normaliseSupplierConfigs({ grok: [{ id: "x", hasToken: true, credentialMode: "token" }] }),
    };
    await expect(connectEnvironment(settings)).resolves.toEqual({ XAI_API_KEY: "stored-key" });
    harness.bridge.handle("provider_config_read", () => {
      throw new Error("locked");
    });
    await expect(connectEnvironment(settings)).resolves.toEqual({});
  });
});
