import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";

import { setShell } from "../../native/shell";
import { fakePage } from "../../state/testing/fake-page";
import { GatewaySection, gatewayStatusLine } from "./GatewaySection";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setShell(undefined);
});

it("names the gateway's state", () => {
  expect(gatewayStatusLine(false, true)).toBe("局域网网关已关闭");
  expect(gatewayStatusLine(true, false)).toBe("局域网网关已开启");
  expect(gatewayStatusLine(true, true)).toBe("局域网网关已开启 · 正在保持系统唤醒");
});

it("the power button starts and stops the gateway and the status follows", async () => {
  const { page, bridge } = fakePage();
  bridge.handle("start_gateway", () => ({ running: true, sleepPreventionActive: true }));
  bridge.handle("stop_gateway", () => null);
  render(<GatewaySection page={page} />);
  expect(screen.getByText("局域网网关已关闭")).toBeTruthy();
  expect(screen.queryByText("刷新并断开旧连接")).toBeNull();

  fireEvent.click(screen.getByRole("button", { name: "开启网关" }));
  await waitFor(() => expect(screen.getByText("局域网网关已开启 · 正在保持系统唤醒")).toBeTruthy());
  const power = screen.getByRole("button", { name: "关闭网关" });
  expect(power.className).toBe("gateway-toggle is-on");
  expect(screen.getByText("刷新并断开旧连接")).toBeTruthy();

  fireEvent.click(power);
  await waitFor(() => expect(screen.getByText("局域网网关已关闭")).toBeTruthy());
  expect(screen.getByRole("button", { name: "开启网关" }).className).toBe("gateway-toggle");
});

it("a refusal is shown under the heading", async () => {
  const { page, bridge } = fakePage();
  bridge.handle("start_gateway", () => {
    throw new Error("请先连接 Codex、Cursor 或 Grok");
  });
  render(<GatewaySection page={page} />);
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "开启网关" }));
  });
  expect((await screen.findByRole("alert")).textContent).toBe("请先连接 Codex、Cursor 或 Grok");
});
