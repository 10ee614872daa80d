import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import type { SavedConnectionSummary } from "../../native/commands";
import { setShell } from "../../native/shell";
import { readLastMobileConnection, writeLastMobileConnection } from "../../state/settings-store";
import { fakePage, settle } from "../../state/testing/fake-page";
import { PageDialogs } from "../dialogs/PageDialogs";
import { SettingsUi } from "./settings-ui";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setShell(undefined);
  vi.useRealTimers();
});

const PHONE = { os: "ios", family: "unix", isMobile: true, version: "1.1.0" };
const OFFICE: SavedConnectionSummary = {
  id: "desk-1",
  provider: "codex",
  name: "Office Mac",
  customName: null,
  lastUsedAt: 1,
};
const HOME: SavedConnectionSummary = {
  id: "desk-2",
  provider: "codex",
  name: "Home Mac",
  customName: "家里",
  lastUsedAt: 2,
};

/** The settings dialog of a phone connected to OFFICE, open on the remote tab. */
async function phoneRemoteTab(saved: SavedConnectionSummary[] = [OFFICE, HOME]) {
  const fake = fakePage();
  fake.bridge.handle("get_platform_info", () => PHONE);
  writeLastMobileConnection(OFFICE.id);
  fake.page.connection.set({ platform: PHONE, connection: "connected" });
  fake.page.phone.set({ savedConnections: saved, hasRestorableConnection: true });
  fake.page.settings.set({ settings: { ...fake.page.state.settings, remoteConnectionId: OFFICE.id } });
  const ui = new SettingsUi();
  render(<PageDialogs page={fake.page} defaultAvatar="data:image/png;base64," ui={ui} />);
  act(() => ui.open());
  fireEvent.click(screen.getByRole("tab", { name: "远程" }));
  return { ...fake, ui, panel: screen.getByRole("tabpanel", { name: "远程" }) };
}

const switchOf = (panel: HTMLElement, title: string) =>
  within(panel).getByText(title).closest("label")!.querySelector("input")!;

it("on the phone the remote tab lists the saved desktops and binds the push switches to the settings", async () => {
  vi.useFakeTimers();
  const { page, panel } = await phoneRemoteTab();
  expect(within(panel).queryByText("手机连接")).toBeNull();
  expect(within(panel).getByRole("button", { name: "扫描新桌面端" }).className).toBe("scan-new-button");
  const rows = panel.querySelectorAll(".settings-connections > *");
  expect([...rows].map((row) => row.textContent)).toEqual(["Office Mac", "家里"]);

  const push = switchOf(panel, "App 推送");
  expect(push.checked).toBe(true);
  expect(within(panel).getByText("消息类型")).toBeTruthy();
  fireEvent.click(switchOf(panel, "任务完成"));
  fireEvent.click(switchOf(panel, "执行失败"));
  fireEvent.click(push);
  // With push off the message types are hidden, and their choices are kept.
  expect(within(panel).queryByText("消息类型")).toBeNull();
  expect(page.state.settings.mobilePushPreferences.enabled).toBe(true);
  await act(() => vi.advanceTimersByTimeAsync(350));
  expect(page.state.settings.mobilePushPreferences).toEqual({
    enabled: false,
    approval: true,
    error: false,
    completed: false,
  });

  fireEvent.click(push);
  expect(switchOf(panel, "任务完成").checked).toBe(false);
  expect(switchOf(panel, "审批与确认").checked).toBe(true);
});

it("shows no desktop list on a phone without saved desktops", async () => {
  const { panel } = await phoneRemoteTab([]);
  expect(panel.querySelector(".settings-connections")).toBeNull();
  expect(within(panel).getByRole("button", { name: "扫描新桌面端" })).toBeTruthy();
});

it("“扫描新桌面端” applies a pending edit, closes the settings and returns to the pairing screen", async () => {
  const { page, panel, ui } = await phoneRemoteTab();
  fireEvent.click(switchOf(panel, "审批与确认"));
  fireEvent.click(within(panel).getByRole("button", { name: "扫描新桌面端" }));
  // Applied at once, not 350 ms later.
  expect(page.state.settings.mobilePushPreferences.approval).toBe(false);
  expect(ui.getSnapshot().settingsOpen).toBe(false);
  expect(screen.queryByRole("dialog", { name: "设置" })).toBeNull();
  await settle();
  expect(page.state.hasRestorableConnection).toBe(false);
  expect(page.state.connection).toBe("disconnected");
  expect(readLastMobileConnection()).toBe("");
});

it("renames a saved desktop from its display name and forgets one without asking", async () => {
  const { page, bridge, panel } = await phoneRemoteTab();
  let refuse = true;
  bridge.handle("rename_saved_connection", (args) => {
    if (refuse) throw new Error("名称无效");
    const { connectionId, name } = args as { connectionId: string; name: string };
    return { ...HOME, id: connectionId, customName: name };
  });
  bridge.handle("remove_saved_connection", () => null);

  fireEvent.click(within(panel).getByRole("button", { name: "重命名 家里" }));
  const input = within(panel).getByRole<HTMLInputElement>("textbox", { name: "桌面端名称" });
  expect(input.value).toBe("家里");
  expect(input.placeholder).toBe("Home Mac");
  fireEvent.change(input, { target: { value: "书房" } });
  fireEvent.click(within(panel).getByRole("button", { name: "保存名称" }));
  // A refused name keeps the form with the text typed.
  await waitFor(() => expect(page.state.error).toContain("名称无效"));
  expect(within(panel).getByRole<HTMLInputElement>("textbox", { name: "桌面端名称" }).value).toBe("书房");

  refuse = false;
  fireEvent.click(within(panel).getByRole("button", { name: "保存名称" }));
  await waitFor(() => expect(within(panel).queryByRole("textbox")).toBeNull());
  expect(bridge.callsOf("rename_saved_connection")).toEqual([
    { connectionId: "desk-2", name: "书房" },
    { connectionId: "desk-2", name: "书房" },
  ]);
  expect(within(panel).getByText("书房")).toBeTruthy();

  fireEvent.click(within(panel).getByRole("button", { name: "移除 Office Mac" }));
  await waitFor(() => expect(within(panel).queryByText("Office Mac")).toBeNull());
  expect(bridge.callsOf("remove_saved_connection")).toEqual([{ connectionId: "desk-1" }]);
  expect(bridge.calls.some((call) => call.cmd.includes("dialog"))).toBe(false);
  expect(page.state.savedConnections.map((c) => c.id)).toEqual(["desk-2"]);
});
