import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import { defaultSettings, type AppSettings, type SupplierConfig } from "../../lib/settings";
import type { PlatformInfo } from "../../native/commands";
import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { ProviderSettingsDialog, type ProviderSaveTarget } from "./ProviderSettingsDialog";

const DESKTOP: PlatformInfo = { os: "linux", family: "unix", isMobile: false, version: "1.1.0" };

// Rendering the whole dialog in jsdom takes a while on a loaded machine.
vi.setConfig({ testTimeout: 20_000 });

let shell: FakeShell;
beforeEach(() => {
  shell = new FakeShell();
  shell.handle("provider_read_local_configs", () => ({ configs: [], source: "", activeProviderId: null }));
  setShell(shell);
});
afterEach(() => {
  cleanup();
  setShell(undefined);
});

const supplier = (patch: Partial<SupplierConfig>): SupplierConfig => ({
  id: "proxy",
  name: "Proxy",
  baseUrl: "http://127.0.0.1:9/v1",
  token: "",
  hasToken: false,
  envKey: "PROXY_KEY",
  envValue: "sk-secret-value-1234",
  hasEnvValue: true,
  credentialMode: "env",
  organization: "",
  model: "",
  models: "",
  protocol: "openai-responses",
  ...patch,
});

function mount(settings: AppSettings, onSave = vi.fn(async (..._args: unknown[]) => undefined), platform = DESKTOP) {
  const view = render(
    <ProviderSettingsDialog open settings={settings} platform={platform} onClose={() => undefined} onSave={onSave} />,
  );
  return { view, onSave };
}

const settle = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));
const field = (name: string) => screen.getByLabelText(name, { selector: "input" }) as HTMLInputElement;

it("adds a supplier from a preset, fetches its models through the shell and saves it", async () => {
  const fetched: unknown[] = [];
  shell.handle("provider_fetch_models", (args) => {
    fetched.push(args);
    return ["model-b", "model-a"];
  });
  const settings = { ...defaultSettings(), provider: "grok" as const, connectedProviders: ["grok" as const] };
  const { onSave } = mount(settings);
  await settle();
  expect(screen.getByText("Grok Provider")).toBeTruthy();
  expect(screen.getByText("尚未添加 Provider")).toBeTruthy();
  expect((document.querySelector(".provider-save-button") as HTMLButtonElement).disabled).toBe(true);

  fireEvent.click(document.querySelector(".provider-add-button")!);
  const chooser = screen.getByRole("dialog", { name: "选择 Provider 类型" });
  expect(chooser.querySelectorAll(".provider-type-list button").length).toBe(16);
  fireEvent.click(within(chooser).getByText("xAI").closest("button")!);
  expect(screen.queryByRole("dialog", { name: "选择 Provider 类型" })).toBeNull();
  expect(field("环境变量名").value).toBe("XAI_API_KEY");
  expect(screen.getByText("1 个 Provider，1 个供应商")).toBeTruthy();

  fireEvent.change(field("BaseUrl"), { target: { value: "http://127.0.0.1:5/v1" } });
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "获取模型" })));
  expect(fetched).toHaveLength(1);
  expect(fetched[0]).toMatchObject({ config: { baseUrl: "http://127.0.0.1:5/v1", client: "grok", type: "xai" } });
  expect(screen.getByRole("combobox", { name: "默认模型" }).textContent).toContain("model-b");

  const save = document.querySelector(".provider-save-button") as HTMLButtonElement;
  expect(save.disabled).toBe(false);
  await act(async () => fireEvent.click(save));
  expect(onSave).toHaveBeenCalledTimes(1);
  const [configs, target] = onSave.mock.calls[0] as [AppSettings["providerConfigs"], ProviderSaveTarget];
  expect(target).toMatchObject({ kind: "grok", supplierGroupId: "xai" });
  expect(configs.grok[0]).toMatchObject({ id: target.supplierId, models: "model-b\nmodel-a", model: "model-b" });
});

it("an empty model list and a failing save show their texts", async () => {
  shell.handle("provider_fetch_models", () => []);
  const settings = { ...defaultSettings(), providerConfigs: { codex: [supplier({})], cursor: [], grok: [] } };
  const onSave = vi.fn(async () => {
    throw new Error("请填写要写入 Codex 的 Token");
  });
  mount(settings, onSave);
  await settle();
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "获取模型" })));
  expect(screen.getByRole("alert").textContent).toBe("服务未返回可用模型");
  // The supplier differs from the settings' one, so the save is offered.
  await act(async () => fireEvent.click(screen.getByRole("button", { name: /保存/ })));
  expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain("请填写要写入 Codex 的 Token");
});

it("save stays disabled until something differs from the saved state", async () => {
  const settings = {
    ...defaultSettings(),
    modelProvider: "proxy",
    providerConfigs: { codex: [supplier({})], cursor: [], grok: [] },
  };
  mount(settings);
  await settle();
  const save = () => document.querySelector(".provider-save-button") as HTMLButtonElement;
  expect(save().disabled).toBe(true);
  fireEvent.change(field("供应商名称"), { target: { value: "Renamed" } });
  expect(save().disabled).toBe(false);
});

it("shows secrets masked, revealing only their last four characters until focused", async () => {
  const settings = { ...defaultSettings(), providerConfigs: { codex: [supplier({})], cursor: [], grok: [] } };
  mount(settings);
  await settle();
  const secret = field("环境变量值");
  expect(secret.value).toBe("****************1234");
  expect(secret.readOnly).toBe(true);
  expect(document.body.innerHTML).not.toContain("sk-secret");
  act(() => secret.focus());
  const editing = field("环境变量值");
  expect(editing.type).toBe("password");
  expect(editing.autocomplete).toBe("new-password");
});

it("renaming the selected supplier's id keeps it selected with its fetch error", async () => {
  shell.handle("provider_fetch_models", () => {
    throw new Error("401 Unauthorized");
  });
  const settings = {
    ...defaultSettings(),
    providerConfigs: {
      codex: [supplier({ id: "first" }), supplier({ id: "proxy", name: "Second" })],
      cursor: [],
      grok: [],
    },
  };
  mount(settings);
  await settle();
  fireEvent.click(screen.getAllByRole("button", { name: /Second/ })[0]);
  const second = () => screen.getAllByRole("button", { name: /Second/ })[0].closest(".provider-supplier")!;
  await act(async () => fireEvent.click(within(second() as HTMLElement).getByRole("button", { name: "获取模型" })));
  const idField = within(second() as HTMLElement).getByLabelText("ProviderId", { selector: "input" });
  fireEvent.change(idField, { target: { value: "proxy-2" } });
  expect(second().className).toBe("provider-supplier is-selected");
  expect(within(second() as HTMLElement).getByRole("alert").textContent).toBe("401 Unauthorized");
  // The same input element: the card was not made again.
  expect(within(second() as HTMLElement).getByLabelText("ProviderId", { selector: "input" })).toBe(idField);
});

it("re-reading keeps an edited name but takes a token found in the agent's files", async () => {
  const settings = { ...defaultSettings(), providerConfigs: { codex: [supplier({})], cursor: [], grok: [] } };
  mount(settings);
  await settle();
  fireEvent.change(field("供应商名称"), { target: { value: "Edited" } });
  shell.handle("provider_read_local_configs", () => ({
    configs: [{ id: "proxy", name: "From file", token: "tok-from-file-9876", requiresOpenaiAuth: true }],
    source: "config.toml",
    activeProviderId: "proxy",
  }));
  await act(async () => fireEvent.click(screen.getByRole("button", { name: /重新读取/ })));
  expect(field("供应商名称").value).toBe("Edited");
  expect(field("直接写入 Token").value).toBe("**************9876");
});

it("the phone form has no credential fields, no remove and no import", async () => {
  const settings = { ...defaultSettings(), providerConfigs: { codex: [supplier({})], cursor: [], grok: [] } };
  mount(settings, undefined, { ...DESKTOP, isMobile: true });
  await settle();
  expect(screen.queryByText("认证方式")).toBeNull();
  expect(screen.queryByRole("button", { name: /移除/ })).toBeNull();
  expect(screen.queryByRole("button", { name: /重新读取/ })).toBeNull();
  expect(shell.callsOf("provider_read_local_configs")).toEqual([]);
  expect(screen.getByRole("button", { name: "返回" })).toBeTruthy();
});
