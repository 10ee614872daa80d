import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { defaultSettings } from "../../lib/settings";
import type { CompanionView } from "../../native/commands";
import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import { CompanionFeatureProvider, useCompanionFeature } from "./companion-feature";
import { CompanionSettings } from "./CompanionSettings";

afterEach(() => {
  cleanup();
  setShell(undefined);
});

const desktop = { os: "linux", family: "unix", isMobile: false, version: "1" };

function view(id: string, overrides: Partial<CompanionView> = {}): CompanionView {
  return {
    id,
    name: `角色${id}`,
    kind: "pet",
    requirements: "",
    imageDataUrl: `data:image/png;base64,${id}`,
    assets: {},
    referenceDataUrl: null,
    createdAt: 1,
    enabled: false,
    model: "gpt-image-2",
    ...overrides,
  };
}

// The settings dialog is opened after the list has loaded, as a person would.
function OpenedAfterLoad() {
  const { companions } = useCompanionFeature();
  return companions.length > 0 ? <CompanionSettings /> : null;
}

function renderSettings(shell: FakeShell, settings = defaultSettings(), afterLoad = false) {
  setShell(shell);
  return render(
    <CompanionFeatureProvider platform={desktop} settings={settings} shellPresent>
      {afterLoad ? <OpenedAfterLoad /> : <CompanionSettings />}
    </CompanionFeatureProvider>,
  );
}

const library = () => [...document.querySelectorAll(".companion-card strong")].map((e) => e.textContent);

describe("companion settings", () => {
  it("with no companions the form is open; a generation sends the request and shows the new companion first", async () => {
    let generated: unknown;
    const shell = new FakeShell()
      .handle("companion_list", () => [])
      .handle("companion_generate", (args) => {
        generated = args;
        return view("new", { name: "小黄鸭", enabled: true });
      });
    renderSettings(shell);
    await waitFor(() => expect(shell.calls.map((c) => c.cmd)).toContain("companion_list"));
    expect(screen.queryByRole("button", { name: "取消新建" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /生成并启用/ }));
    expect(screen.getByRole("alert").textContent).toBe("请先给陪伴角色起个名字");
    expect(shell.calls.some((c) => c.cmd === "companion_generate")).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: /数字人/ }));
    fireEvent.change(screen.getByPlaceholderText("例如：小助理"), { target: { value: "  小黄鸭 " } });
    fireEvent.change(screen.getByPlaceholderText(/圆润/), { target: { value: " 黄色雨衣 " } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /生成并启用/ }));
    });
    expect(generated).toEqual({
      request: {
        name: "小黄鸭",
        kind: "digital-human",
        requirements: "黄色雨衣",
        referenceDataUrl: null,
        provider: { baseUrl: "", token: "", envValue: "", organization: "", model: "gpt-image-2" },
      },
    });
    expect(document.querySelector(".companion-create-form")).toBeNull();
    expect(library()).toEqual(["小黄鸭"]);
    expect(document.querySelector(".companion-card")?.className).toBe("companion-card is-enabled");
  });

  it("a native refusal shows in the form unchanged", async () => {
    const shell = new FakeShell()
      .handle("companion_list", () => [])
      .handle("companion_generate", () => {
        throw new Error("最多同时开启 8 个陪伴角色，请先关闭一个再生成");
      });
    renderSettings(shell);
    fireEvent.change(screen.getByPlaceholderText("例如：小黄鸭"), { target: { value: "鸭" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /生成并启用/ }));
    });
    expect(screen.getByRole("alert").textContent).toBe("最多同时开启 8 个陪伴角色，请先关闭一个再生成");
    expect(document.querySelector(".companion-create-form")).not.toBeNull();
  });

  it("the library toggles and deletes through the native list, one companion at a time", async () => {
    let resolveToggle: (list: CompanionView[]) => void = () => {};
    const shell = new FakeShell()
      .handle("companion_list", () => [view("a"), view("b", { enabled: true, requirements: "戴帽子" })])
      .handle("companion_set_enabled", () => new Promise((resolve) => (resolveToggle = resolve)))
      .handle("dialog:message", () => "删除")
      .handle("companion_delete", () => [view("a", { enabled: true })]);
    renderSettings(shell, defaultSettings(), true);
    await waitFor(() => expect(library()).toEqual(["角色a", "角色b"]));
    expect(document.querySelector(".companion-create-form")).toBeNull();
    expect(screen.getByText("未填写额外要求")).toBeTruthy();
    expect(screen.getByText("戴帽子")).toBeTruthy();

    fireEvent.click(screen.getAllByRole("button", { name: /开启/ })[0]);
    // While the toggle is in flight a delete does nothing and asks nothing.
    fireEvent.click(screen.getByRole("button", { name: "删除 角色b" }));
    expect(shell.calls.filter((c) => c.cmd === "dialog:message")).toEqual([]);
    expect(shell.calls.find((c) => c.cmd === "companion_set_enabled")?.args).toEqual({ id: "a", enabled: true });
    await act(async () => resolveToggle([view("a", { enabled: true }), view("b", { enabled: true })]));
    expect(screen.getAllByText("已开启")).toHaveLength(2);

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "删除 角色b" }));
    });
    expect(shell.calls.find((c) => c.cmd === "dialog:message")?.args).toMatchObject({
      message: "确定删除“角色b”及其本地素材？",
      title: "删除陪伴角色",
      kind: "warning",
      okLabel: "删除",
      cancelLabel: "取消",
    });
    expect(shell.calls.find((c) => c.cmd === "companion_delete")?.args).toEqual({ id: "b" });
    expect(library()).toEqual(["角色a"]);
  });

  it("offers the environment and the OpenAI-compatible suppliers, never an Anthropic one", async () => {
    const settings = defaultSettings();
    settings.providerConfigs.codex = [
      { ...settings.providerConfigs.codex[0], id: "relay", name: "Relay", protocol: "openai-responses" } as never,
      { id: "claude", name: "Claude", protocol: "anthropic-messages" } as never,
    ];
    renderSettings(
      new FakeShell().handle("companion_list", () => []),
      settings,
    );
    fireEvent.click(screen.getByRole("combobox", { name: "图片生成 Provider" }));
    const names = screen.getAllByRole("option").map((o) => o.textContent);
    expect(names).toEqual(["OpenAI · gpt-image-2", "Relay · gpt-image-2"]);
    expect(screen.getByText("使用本机 OPENAI_API_KEY，生成请求不会经过前端保存密钥。")).toBeTruthy();
  });

  it("on the phone nothing is loaded, and the feature outside its provider is an error", async () => {
    const shell = new FakeShell().handle("companion_list", () => [view("a")]);
    setShell(shell);
    render(
      <CompanionFeatureProvider platform={{ ...desktop, isMobile: true }} settings={defaultSettings()} shellPresent>
        <span />
      </CompanionFeatureProvider>,
    );
    await Promise.resolve();
    expect(shell.calls).toEqual([]);
    function Reader() {
      useCompanionFeature();
      return null;
    }
    expect(() => render(<Reader />)).toThrow("CompanionFeatureProvider is missing");
  });
});
