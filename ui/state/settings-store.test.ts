import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { defaultSettings, normaliseSupplierConfigs } from "../lib/settings";
import { FakeShell } from "../native/fake";
import { setShell } from "../native/shell";
import {
  loadProviderConfigs,
  loadSettings,
  readActiveThreadId,
  readCustomAvatar,
  readMobilePane,
  readUnassociatedThreadIds,
  saveProviderConfigs,
  saveSettings,
  writeActiveThreadId,
  writeCustomAvatar,
  writeUnassociatedThreadIds,
} from "./settings-store";
import { deferred } from "./testing/fake-transport";

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  shell = new FakeShell();
  setShell(shell);
});

afterEach(() => setShell(undefined));

describe("the settings record", () => {
  it("a stored text that is not JSON loads as the defaults", () => {
    localStorage.setItem("quellmar.settings.v1", "{not json");
    expect(loadSettings()).toEqual(defaultSettings());
  });

  it("saving keeps secrets out: suppliers are stored as three empty lists", () => {
    const settings = {
      ...defaultSettings(),
      model: "gpt-5",
      providerConfigs: normaliseSupplierConfigs({ grok: [{ token: "xai-secret" }] }),
    };
    saveSettings(settings);
    const stored = localStorage.getItem("quellmar.settings.v1")!;
    expect(stored).not.toContain("xai-secret");
    expect(JSON.parse(stored).providerConfigs).toEqual({ codex: [], cursor: [], grok: [] });
    expect(loadSettings()).toEqual({ ...settings, providerConfigs: { codex: [], cursor: [], grok: [] } });
  });
});

describe("single-value keys", () => {
  it.each([
    ["quellmar.mobile-pane.v1", "settings", () => readMobilePane(), "conversation"],
    ["quellmar.mobile-pane.v1", "tasks", () => readMobilePane(), "tasks"],
    ["quellmar.custom-avatar.v1", "https://evil/x.png", () => readCustomAvatar(), ""],
    ["quellmar.custom-avatar.v1", "data:image/png;base64,AA", () => readCustomAvatar(), "data:image/png;base64,AA"],
    ["quellmar.unassociated-threads.v1", '["a","",3,"b"]', () => [...readUnassociatedThreadIds()], ["a", "b"]],
    ["quellmar.unassociated-threads.v1", '{"a":1}', () => [...readUnassociatedThreadIds()], []],
    ["quellmar.unassociated-threads.v1", "[", () => [...readUnassociatedThreadIds()], []],
  ])("%s holding %j reads as %j", (key, stored, read, expected) => {
    localStorage.setItem(key, stored);
    expect(read()).toEqual(expected);
  });

  it("empty values remove their keys", () => {
    writeActiveThreadId("t1");
    writeCustomAvatar("data:image/png;base64,AA");
    writeUnassociatedThreadIds(new Set(["x"]));
    expect(readActiveThreadId()).toBe("t1");
    writeActiveThreadId("");
    writeCustomAvatar("");
    writeUnassociatedThreadIds(new Set());
    expect(localStorage.length).toBe(0);
  });
});

describe("supplier configurations in the native store", () => {
  it.each([
    ["an empty answer", () => "", true],
    ["a null answer", () => null, true],
    [
      "a failing read with fallback",
      () => {
        throw new Error("无法解密");
      },
      true,
    ],
    ["text that is not JSON with fallback", () => "{", true],
  ])("%s gives three empty lists", async (_, answer, fallback) => {
    shell.handle("provider_config_read", answer);
    await expect(loadProviderConfigs(fallback)).resolves.toEqual({ codex: [], cursor: [], grok: [] });
  });

  it("without fallback a failure reaches the caller", async () => {
    shell.handle("provider_config_read", () => {
      throw new Error("无法解密");
    });
    await expect(loadProviderConfigs(false)).rejects.toThrow("无法解密");
    shell.handle("provider_config_read", () => "{");
    await expect(loadProviderConfigs(false)).rejects.toThrow();
  });

  it("stored entries are normalised", async () => {
    shell.handle("provider_config_read", () => JSON.stringify({ cursor: [{ name: "c" }] }));
    const configs = await loadProviderConfigs();
    expect(configs.cursor[0]).toMatchObject({ id: "provider-1", name: "c", credentialMode: "env" });
  });

  it("writes one after another; a failed write does not stop the next, and each caller gets its own result", async () => {
    const gates = [deferred<null>(), deferred<null>()];
    const started: string[] = [];
    shell.handle("provider_config_write", (args) => {
      const payload = (args as { payload: string }).payload;
      started.push(payload);
      return gates[started.length - 1].promise;
    });
    const first = saveProviderConfigs(normaliseSupplierConfigs({ codex: [{ id: "one" }] }));
    const second = saveProviderConfigs(normaliseSupplierConfigs({ codex: [{ id: "two" }] }));
    await Promise.resolve();
    await Promise.resolve();
    expect(started).toHaveLength(1);
    gates[0].reject(new Error("磁盘已满"));
    await expect(first).rejects.toThrow("磁盘已满");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(started).toHaveLength(2);
    expect(JSON.parse(started[1]).codex[0].id).toBe("two");
    gates[1].resolve(null);
    await expect(second).resolves.toBeUndefined();
  });
});
