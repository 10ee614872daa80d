import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { SettingsDraft } from "../../lib/settings-edits";
import type { GatewayStatus } from "../../native/commands";
import { setShell } from "../../native/shell";
import { setGateway } from "../../state/gateway";
import { fakePage, settle } from "../../state/testing/fake-page";
import { GatewaySection, gatewayStatusLine } from "./GatewaySection";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setShell(undefined);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const ID_A = "a1b2c3d4e5f6".padEnd(64, "0");
const ID_B = "ffeeddccbbaa".padEnd(64, "9");
const HOUR = 3_600_000;

function runningStatus(fields: Partial<GatewayStatus> = {}): GatewayStatus {
  return {
    running: true,
    sleepPreventionActive: false,
    connectedClients: 0,
    pairingTicket: "1".repeat(64),
    pairingExpiresAt: Date.now() + HOUR,
    devices: [],
    ...fields,
  };
}

/** The section on a running gateway; `create_pairing_code` answers "code-<ticket's first digit>". */
function runningSection(status: GatewayStatus = runningStatus()) {
  const fake = fakePage();
  fake.bridge.handle("create_pairing_code", () => `code-${String(fake.page.state.gateway.pairingTicket).slice(0, 1)}`);
  setGateway(fake.page, status);
  const { container } = render(<GatewaySection page={fake.page} />);
  return { ...fake, container };
}

const qrPicture = () => screen.queryByAltText<HTMLImageElement>("Quellmar 手机配对二维码");

/** Width and height from a PNG data URL's header. */
function pngSize(dataUrl: string): [number, number] {
  const bytes = Uint8Array.from(atob(dataUrl.slice("data:image/png;base64,".length)), (c) => c.charCodeAt(0));
  const view = new DataView(bytes.buffer);
  return [view.getUint32(16), view.getUint32(20)];
}

it("names the gateway's state", () => {
  expect(gatewayStatusLine(false, true)).toBe("局域网网关已关闭");
  expect(gatewayStatusLine(true, false)).toBe("局域网网关已开启");
  expect(gatewayStatusLine(true, true)).toBe("局域网网关已开启 · 正在保持系统唤醒");
});

it("the power button starts and stops the gateway; the pairing and device blocks show only while it runs", async () => {
  const { page, bridge } = fakePage();
  bridge.handle("start_gateway", () => runningStatus({ sleepPreventionActive: true }));
  bridge.handle("stop_gateway", () => null);
  bridge.handle("create_pairing_code", () => "code");
  const { container } = render(<GatewaySection page={page} />);
  expect(screen.getByText("局域网网关已关闭")).toBeTruthy();
  expect(container.querySelector(".gateway-pairing, .gateway-devices")).toBeNull();

  fireEvent.click(screen.getByRole("button", { name: "开启网关" }));
  await waitFor(() => expect(screen.getByText("局域网网关已开启 · 正在保持系统唤醒")).toBeTruthy());
  const power = screen.getByRole("button", { name: "关闭网关" });
  expect(power.className).toBe("gateway-toggle is-on");
  expect(container.querySelector(".gateway-pairing")).not.toBeNull();
  expect(screen.getByText("尚无已授权设备，手机扫码后会在桌面端请求确认。")).toBeTruthy();

  fireEvent.click(power);
  await waitFor(() => expect(screen.getByText("局域网网关已关闭")).toBeTruthy());
  expect(screen.getByRole("button", { name: "开启网关" }).className).toBe("gateway-toggle");
  expect(container.querySelector(".gateway-pairing, .gateway-devices")).toBeNull();
});

it("a refusal is shown under the heading, and the agents' banner is not the section's", async () => {
  const { page, bridge } = fakePage();
  bridge.handle("start_gateway", () => {
    throw new Error("请先连接 Codex、Cursor 或 Grok");
  });
  render(<GatewaySection page={page} />);
  act(() => page.banner.set({ error: "Cursor 连接失败：agent exited" }));
  expect(screen.queryByRole("alert")).toBeNull();
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "开启网关" }));
  });
  expect((await screen.findByRole("alert")).textContent).toBe("请先连接 Codex、Cursor 或 Grok");
  act(() => page.clearError());
  expect(screen.getByRole("alert").textContent).toBe("请先连接 Codex、Cursor 或 Grok");
});

describe("the pairing QR code", () => {
  it("is the pairing code drawn as a 232-pixel PNG, made again for every new status", async () => {
    const { page, bridge } = runningSection();
    const copy = screen.getByRole("button", { name: "复制配对码" }) as HTMLButtonElement;
    expect(copy.disabled).toBe(true);
    await waitFor(() => expect(qrPicture()).not.toBeNull());
    const first = qrPicture()!.src;
    expect(first.startsWith("data:image/png;base64,")).toBe(true);
    expect(pngSize(first)).toEqual([232, 232]);
    expect(copy.disabled).toBe(false);

    // A pairing used the ticket up: the new status brings a new code.
    act(() => setGateway(page, runningStatus({ pairingTicket: "2".repeat(64) })));
    expect(qrPicture()).toBeNull();
    await waitFor(() => expect(qrPicture()).not.toBeNull());
    expect(qrPicture()!.src).not.toBe(first);
    expect(bridge.callsOf("create_pairing_code")).toHaveLength(2);
  });

  it("drops a code that arrives after the status changed again", async () => {
    const fake = fakePage();
    const answers: ((code: string) => void)[] = [];
    fake.bridge.handle("create_pairing_code", () => new Promise<string>((resolve) => answers.push(resolve)));
    setGateway(fake.page, runningStatus());
    render(<GatewaySection page={fake.page} />);
    await waitFor(() => expect(answers).toHaveLength(1));
    act(() => setGateway(fake.page, runningStatus({ pairingTicket: "2".repeat(64) })));
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => {
      answers[1]("new-code");
      await settle();
      answers[0]("stale-code");
      await settle();
    });
    await waitFor(() => expect(qrPicture()).not.toBeNull());
    const writes: string[] = [];
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText: async (text: string) => writes.push(text) } });
    fireEvent.click(screen.getByRole("button", { name: "复制配对码" }));
    await waitFor(() => expect(writes).toEqual(["new-code"]));
  });

  it("shows the native side's refusal under the code, and no code without a ticket", async () => {
    const fake = fakePage();
    fake.bridge.handle("create_pairing_code", () => {
      throw new Error("配对信息过长，无法生成二维码");
    });
    setGateway(fake.page, runningStatus());
    const { container } = render(<GatewaySection page={fake.page} />);
    await waitFor(() =>
      expect(container.querySelector(".gateway-pairing-error")?.textContent).toBe("配对信息过长，无法生成二维码"),
    );
    expect(qrPicture()).toBeNull();

    act(() => setGateway(fake.page, runningStatus({ pairingTicket: null })));
    expect(container.querySelector(".gateway-pairing-error")).toBeNull();
    await settle();
    expect(fake.bridge.callsOf("create_pairing_code")).toHaveLength(1);
  });

  it("copies the code, shows 已复制 for two seconds, and falls back to the copy command when the clipboard refuses", async () => {
    runningSection();
    await waitFor(() => expect(qrPicture()).not.toBeNull());
    vi.stubGlobal("navigator", {
      ...navigator,
      clipboard: { writeText: () => Promise.reject(new Error("not allowed")) },
    });
    let copied = "";
    document.execCommand = vi.fn(() => {
      copied = document.querySelector("textarea")?.value ?? "";
      return true;
    });
    vi.useFakeTimers();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "复制配对码" }));
      await settle();
    });
    expect(copied).toBe("code-1");
    expect(document.querySelector("textarea")).toBeNull();
    const button = screen.getByRole("button", { name: "已复制" });
    expect(button.className).toBe("is-copied");
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.queryByRole("button", { name: "已复制" })).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole("button", { name: "复制配对码" }).className).toBe("");
  });
});

describe("the pairing ticket's renewal", () => {
  it("renews a ticket that expired long ago at once, and the new status makes a new code", async () => {
    const { page, bridge } = runningSection(runningStatus({ pairingExpiresAt: Date.now() - 10_000 }));
    bridge.handle("refresh_pairing_ticket", () =>
      runningStatus({ pairingTicket: "3".repeat(64), pairingExpiresAt: Date.now() + 300_000 }),
    );
    await waitFor(() => expect(bridge.callsOf("refresh_pairing_ticket")).toHaveLength(1));
    await waitFor(() => expect(page.state.gateway.pairingTicket).toBe("3".repeat(64)));
    await waitFor(() => expect(bridge.callsOf("create_pairing_code")).toHaveLength(2));
    expect(page.state.settings.gatewayEnabled).toBe(true);
  });

  it("renews a ticket 250 ms after it expires, spinning the refresh icon meanwhile", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const fake = fakePage();
    fake.bridge.handle("create_pairing_code", () => "code");
    let answer: (status: GatewayStatus) => void = () => undefined;
    fake.bridge.handle("refresh_pairing_ticket", () => new Promise((resolve) => (answer = resolve)));
    setGateway(fake.page, runningStatus({ pairingExpiresAt: 1_000_000 + 5_000 }));
    render(<GatewaySection page={fake.page} />);
    await act(async () => {
      vi.advanceTimersByTime(5_249);
      await settle();
    });
    expect(fake.bridge.callsOf("refresh_pairing_ticket")).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await settle();
    });
    expect(fake.bridge.callsOf("refresh_pairing_ticket")).toHaveLength(1);
    const refresh = screen.getByRole("button", { name: "刷新并断开旧连接" }) as HTMLButtonElement;
    expect(refresh.disabled).toBe(true);
    expect(refresh.querySelector("svg")!.getAttribute("class")).toContain("spin");
    await act(async () => {
      answer(runningStatus({ pairingTicket: "4".repeat(64), pairingExpiresAt: 1_305_250 }));
      await settle();
    });
    expect(refresh.disabled).toBe(false);
    expect(fake.page.state.gateway.pairingTicket).toBe("4".repeat(64));
  });
});

describe("refreshing the gateway", () => {
  it.each([
    ["取消", 0],
    ["确认刷新", 1],
  ])("asks first; choosing %s refreshes %i times", async (choice, refreshes) => {
    const { page, bridge } = runningSection();
    bridge.handle("dialog:message", () => choice);
    bridge.handle("refresh_gateway", () => runningStatus({ port: 4321 }));
    const button = screen.getByRole("button", { name: "刷新并断开旧连接" }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(button);
      await settle();
    });
    expect(bridge.callsOf("dialog:message")).toEqual([
      {
        message: "手动刷新会更换连接端口和 Token、立即断开所有手机，并使手机中保存的旧连接凭据失效。是否继续？",
        title: "确认刷新手机连接",
        kind: "warning",
        okLabel: "确认刷新",
        cancelLabel: "取消",
      },
    ]);
    expect(bridge.callsOf("refresh_gateway")).toHaveLength(refreshes);
    expect(page.state.gateway.port).toBe(refreshes ? 4321 : undefined);
    expect(button.disabled).toBe(false);
  });
});

/** A promise and the function that settles it. */
function held<T>(): { promise: Promise<T>; resolve: (value: T) => void } {
  let resolve: (value: T) => void = () => undefined;
  const promise = new Promise<T>((settle) => {
    resolve = settle;
  });
  return { promise, resolve };
}

describe("starting, stopping and refreshing take turns", () => {
  it("the power button waits while a refresh asks and runs, and the refresh button while a stop runs", async () => {
    const { page, bridge } = runningSection();
    const answer = held<string>();
    bridge.handle("dialog:message", () => answer.promise);
    const refreshed = held<GatewayStatus>();
    bridge.handle("refresh_gateway", () => refreshed.promise);
    const stopped = held<null>();
    bridge.handle("stop_gateway", () => stopped.promise);
    const power = () => screen.getByRole("button", { name: "关闭网关" }) as HTMLButtonElement;
    const refreshButton = () => screen.getByRole("button", { name: "刷新并断开旧连接" }) as HTMLButtonElement;

    await act(async () => {
      fireEvent.click(refreshButton());
      await settle();
    });
    expect(power().disabled).toBe(true);
    fireEvent.click(power());
    await act(async () => {
      answer.resolve("确认刷新");
      await settle();
    });
    expect(power().disabled).toBe(true);
    await act(async () => {
      refreshed.resolve(runningStatus({ port: 4321 }));
      await settle();
    });
    expect(bridge.callsOf("stop_gateway")).toHaveLength(0);
    expect(power().disabled).toBe(false);

    await act(async () => {
      fireEvent.click(power());
      await settle();
    });
    expect(refreshButton().disabled).toBe(true);
    fireEvent.click(refreshButton());
    await act(async () => {
      stopped.resolve(null);
      await settle();
    });
    expect(bridge.callsOf("refresh_gateway")).toHaveLength(1);
    expect(bridge.callsOf("stop_gateway")).toHaveLength(1);
    expect(page.state.gateway.running).toBe(false);
  });
});

describe("the authorised devices", () => {
  const devices = [
    { id: ID_A, name: "Pixel", customName: "我的手机", platform: "android", connected: true },
    { id: ID_B, name: "", customName: null, platform: "", connected: false },
    { id: "abc", name: "iPad", customName: null, platform: "ios", connected: false },
  ];

  it("lists each device with its name, platform, short id and state under the counts", () => {
    const { container } = runningSection(runningStatus({ devices, connectedClients: 1 }));
    expect(container.querySelector(".gateway-devices-heading")!.textContent).toBe("1 台手机已连接3 台设备已授权");
    const rows = [...container.querySelectorAll(".gateway-device")].map((row) => [
      row.className,
      row.querySelector("strong")!.textContent,
      row.querySelector("small")!.textContent,
      row.querySelector("em")!.textContent,
    ]);
    expect(rows).toEqual([
      ["gateway-device is-connected", "我的手机", "android · 设备号 A1B2C3D4E5F6", "已连接"],
      ["gateway-device", "移动设备", "mobile · 设备号 FFEEDDCCBBAA", "已授权"],
      ["gateway-device", "iPad", "ios · 设备号 ABC", "已授权"],
    ]);
    expect(screen.getByRole("button", { name: "重命名 我的手机" }).title).toBe("自定义名称");
    expect(screen.getByRole("button", { name: "移除 移动设备 的授权" }).title).toBe("移除授权");
  });

  it("renames a device: the form starts with its name, Escape cancels, saving sends the text and closes the form", async () => {
    const { page, bridge } = runningSection(runningStatus({ devices }));
    bridge.handle("rename_gateway_device", (args) => {
      const { deviceId, name } = args as { deviceId: string; name: string };
      return runningStatus({ devices: devices.map((d) => (d.id === deviceId ? { ...d, customName: name } : d)) });
    });

    fireEvent.click(screen.getByRole("button", { name: "重命名 我的手机" }));
    let input = screen.getByRole("textbox", { name: "手机设备名称" }) as HTMLInputElement;
    expect([input.value, input.placeholder, input.maxLength, document.activeElement === input]).toEqual([
      "我的手机",
      "Pixel",
      80,
      true,
    ]);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("textbox")).toBeNull();

    // One form at a time: opening another device's closes the first.
    fireEvent.click(screen.getByRole("button", { name: "重命名 我的手机" }));
    fireEvent.click(screen.getByRole("button", { name: "重命名 移动设备" }));
    expect(screen.getAllByRole("textbox")).toHaveLength(1);
    input = screen.getByRole("textbox", { name: "手机设备名称" }) as HTMLInputElement;
    expect([input.value, input.placeholder]).toEqual(["移动设备", "移动设备"]);

    fireEvent.change(input, { target: { value: " 书房平板 " } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "保存名称" }));
      await settle();
    });
    expect(bridge.callsOf("rename_gateway_device")).toEqual([{ deviceId: ID_B, name: " 书房平板 " }]);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(page.state.gateway.devices).toEqual(
      expect.arrayContaining([expect.objectContaining({ customName: " 书房平板 " })]),
    );
  });

  it("keeps the rename form open with the native side's text when the name is refused", async () => {
    const { bridge } = runningSection(runningStatus({ devices }));
    bridge.handle("rename_gateway_device", () => {
      throw new Error("设备名称不能包含控制字符");
    });
    fireEvent.click(screen.getByRole("button", { name: "重命名 iPad" }));
    await act(async () => {
      fireEvent.submit(screen.getByRole("textbox").closest("form")!);
      await settle();
    });
    expect((screen.getByRole("textbox") as HTMLInputElement).disabled).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe("设备名称不能包含控制字符");
  });

  it.each([
    ["取消", false],
    ["移除授权", true],
  ])("removing asks first; choosing %s", async (choice, removed) => {
    const { page, bridge } = runningSection(runningStatus({ devices, connectedClients: 1 }));
    bridge.handle("dialog:message", () => choice);
    let finish: () => void = () => undefined;
    bridge.handle(
      "remove_gateway_device",
      () =>
        new Promise((resolve) => {
          finish = () => resolve(runningStatus({ devices: devices.slice(1), connectedClients: 0 }));
        }),
    );
    const row = () => document.querySelectorAll<HTMLElement>(".gateway-device")[0];

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "移除 我的手机 的授权" }));
      await settle();
    });
    expect(bridge.callsOf("dialog:message")).toEqual([
      {
        message: "确定移除 我的手机 的授权？该设备将立即断开，之后需要重新扫码授权。",
        title: "移除手机授权",
        kind: "warning",
        okLabel: "移除授权",
        cancelLabel: "取消",
      },
    ]);
    if (!removed) {
      expect(bridge.callsOf("remove_gateway_device")).toEqual([]);
      expect(within(row()).getByRole("button", { name: "移除 我的手机 的授权" })).toBeTruthy();
      return;
    }
    // While it runs, both of the row's buttons are off and a second removal is ignored.
    const buttons = within(row()).getAllByRole("button") as HTMLButtonElement[];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "移除 移动设备 的授权" }));
      await settle();
    });
    expect(bridge.callsOf("dialog:message")).toHaveLength(1);
    await act(async () => {
      finish();
      await settle();
    });
    expect(bridge.callsOf("remove_gateway_device")).toEqual([{ deviceId: ID_A }]);
    expect(screen.queryByText("我的手机")).toBeNull();
    expect(document.querySelector(".gateway-devices-heading")!.textContent).toBe("0 台手机已连接2 台设备已授权");
    expect(page.state.error).toBeFalsy();
  });

  it("shows a removal's refusal and keeps the device", async () => {
    const { bridge } = runningSection(runningStatus({ devices }));
    bridge.handle("dialog:message", () => "移除授权");
    bridge.handle("remove_gateway_device", () => {
      throw new Error("找不到要移除的手机设备");
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "移除 iPad 的授权" }));
      await settle();
    });
    expect(screen.getByRole("alert").textContent).toBe("找不到要移除的手机设备");
    expect((screen.getByRole("button", { name: "移除 iPad 的授权" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("keeping awake and pushes, in the settings' working copy", () => {
  const KEY_A = "AB".repeat(32);
  const phones = [
    { id: ID_A, name: "Pixel", pushIdentifier: KEY_A, pushAvailable: true, connected: true, foreground: true },
    { id: ID_B, name: "iPad", pushIdentifier: "cd".repeat(32), pushAvailable: true, connected: true },
    { id: "c".repeat(64), name: "旧手机", pushIdentifier: "ef".repeat(32), pushAvailable: false },
    { id: "d".repeat(64), name: "", pushIdentifier: null, pushAvailable: true },
  ];

  /** The section with a working copy the test reads back. */
  function withDraft(status: GatewayStatus, draft: Partial<SettingsDraft> = {}, os = "linux") {
    const fake = fakePage();
    fake.bridge.handle("create_pairing_code", () => "code");
    setGateway(fake.page, status);
    let current: SettingsDraft = { ...fake.page.state.settings, appPushEnabled: true, ...draft };
    const edit = (patch: Partial<SettingsDraft>) => {
      current = { ...current, ...patch };
      view.rerender(<GatewaySection page={fake.page} draft={current} edit={edit} os={os} />);
    };
    const view = render(<GatewaySection page={fake.page} draft={current} edit={edit} os={os} />);
    return { ...fake, ...view, draft: () => current };
  }

  it("binds the keep-awake switch, with the hint of the desktop's system", () => {
    const { draft } = withDraft({ running: false }, {}, "macos");
    expect(screen.getByText("锁屏或关闭显示器后继续运行；合盖仍需电源和外接显示器")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: /保持电脑唤醒/ }));
    expect(draft().preventSystemSleep).toBe(true);
    cleanup();
    withDraft({ running: false });
    expect(screen.getByText("锁屏或关闭显示器后继续运行；合盖仍取决于系统电源设置")).toBeTruthy();
  });

  it("lists every device with its push state; one that cannot receive pushes stays unchecked and disabled", () => {
    // The unavailable phone was chosen before: it still shows unchecked.
    const { container } = withDraft(runningStatus({ devices: phones }), { appPushDeviceIds: ["ef".repeat(32)] });
    const rows = [...container.querySelectorAll(".app-push-device")].map((row) => {
      const box = row.querySelector<HTMLInputElement>(".app-push-device-main input")!;
      return [
        row.className,
        row.querySelector("strong")!.textContent,
        row.querySelector("small")!.textContent,
        box.checked,
        box.disabled,
      ];
    });
    expect(rows).toEqual([
      ["app-push-device", "Pixel", "应用在前台", false, false],
      ["app-push-device", "iPad", "应用在后台", false, false],
      ["app-push-device is-unavailable", "旧手机", "重新授权通知后可选择", false, true],
      ["app-push-device is-unavailable", "移动设备", "重新授权通知后可选择", false, true],
    ]);
  });

  it("choosing a device stores its key in lower case once; its options write both flags", () => {
    const { draft } = withDraft(runningStatus({ devices: phones }));
    const options = () => screen.getByRole("group", { name: "Pixel通知展示选项" });
    expect(options().className).toBe("app-push-device-options is-disabled");
    expect((within(options()).getByRole("checkbox", { name: "标题" }) as HTMLInputElement).disabled).toBe(true);

    const main = document.querySelector<HTMLInputElement>(".app-push-device-main input")!;
    fireEvent.click(main);
    expect(draft().appPushDeviceIds).toEqual(["ab".repeat(32)]);
    expect(options().className).toBe("app-push-device-options");

    // No stored entry: unchecking the title keeps the content shown.
    fireEvent.click(within(options()).getByRole("checkbox", { name: "标题" }));
    expect(draft().appPushDevicePreferences).toEqual({ ["ab".repeat(32)]: { showTitle: false, showContent: true } });
    fireEvent.click(within(options()).getByRole("checkbox", { name: "内容" }));
    expect(draft().appPushDevicePreferences["ab".repeat(32)]).toEqual({ showTitle: false, showContent: false });

    fireEvent.click(main);
    expect(draft().appPushDeviceIds).toEqual([]);
  });

  it("shows the empty line when the gateway is stopped and its status lists no devices, and nothing while pushes are off", () => {
    const { container, draft } = withDraft({ running: false });
    expect(screen.getByText("暂无已授权设备，手机扫码连接后可在这里选择。")).toBeTruthy();
    expect(container.querySelector(".gateway-pairing, .gateway-devices")).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: /App 推送/ }));
    expect(draft().appPushEnabled).toBe(false);
    expect(container.querySelector(".app-push-devices")).toBeNull();
  });
});
