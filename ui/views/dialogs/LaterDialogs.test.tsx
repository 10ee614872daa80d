import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

import { setShell } from "../../native/shell";
import { fakePage } from "../../state/testing/fake-page";
import { SettingsUi } from "../settings/settings-ui";
import { LaterDialogs } from "./LaterDialogs";

afterEach(() => {
  cleanup();
  setShell(undefined);
  vi.unstubAllGlobals();
});

const PHONE = { os: "ios", family: "unix", isMobile: true, version: "1.1.0" };

it.each([
  ["asked for before the page is idle", false],
  ["asked for once the page was idle", true],
])("the settings dialog %s opens", async (_case, idleFirst) => {
  let idle: (() => void) | undefined;
  vi.stubGlobal("requestIdleCallback", (task: () => void) => {
    idle = task;
    return 1;
  });
  vi.stubGlobal("cancelIdleCallback", () => undefined);
  const fake = fakePage();
  fake.bridge.handle("get_platform_info", () => PHONE);
  fake.page.connection.set({ platform: PHONE, connection: "connected" });
  const ui = new SettingsUi();
  render(<LaterDialogs page={fake.page} defaultAvatar="data:image/png;base64," ui={ui} />);
  expect(idle).toBeDefined();
  if (idleFirst) act(() => idle!());
  expect(screen.queryByRole("dialog")).toBeNull();

  act(() => ui.open());
  // The chunk's first import compiles the dialogs, which takes a while on a loaded machine.
  expect(await screen.findByRole("tab", { name: "远程" }, { timeout: 15_000 })).toBeTruthy();
});
