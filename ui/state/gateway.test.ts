import { afterEach, beforeEach, expect, it } from "vitest";

import { setShell } from "../native/shell";
import { connectRuntime } from "./connection";
import { followGatewayStatus, refreshGateway, toggleGateway } from "./gateway";
import { fakePage } from "./testing/fake-page";

const running = {
  running: true,
  sleepPreventionActive: false,
  connectedClients: 0,
  port: 41234,
  address: "wss://192.168.1.20:41234/ws",
  pairingAddress: "wss://192.168.1.20:41234/pair",
  pairingTicket: "t".repeat(64),
  pairingExpiresAt: 1,
  certificateSha256: "f".repeat(43),
  devices: [],
};
const stopped = { ...running, running: false, port: null, address: null, pairingAddress: null };

beforeEach(() => localStorage.clear());
afterEach(() => setShell(undefined));

it("starting asks for the page's agent and sleep setting, shows the status and remembers it", async () => {
  const { page, bridge } = fakePage({ settings: { provider: "cursor", preventSystemSleep: true } });
  bridge.handle("start_gateway", () => running);
  bridge.handle("list_thread_shares", () => [{ id: "s", threadId: "t" }]);
  await toggleGateway(page);
  expect(bridge.calls.find((c) => c.cmd === "start_gateway")?.args).toEqual({
    provider: "cursor",
    port: null,
    preventSystemSleep: true,
  });
  expect(page.state.gateway).toEqual(running);
  expect(page.state.settings.gatewayEnabled).toBe(true);
  expect(page.state.threadShares).toEqual([{ id: "s", threadId: "t" }]);
  expect(JSON.parse(localStorage.getItem("quellmar.settings.v1") ?? "{}").gatewayEnabled).toBe(true);
});

it("stopping empties the shares at once and turns the setting off", async () => {
  const { page, bridge } = fakePage({ settings: { gatewayEnabled: true } });
  bridge.handle("stop_gateway", () => null);
  page.gateway.set({ gateway: running });
  page.shares.set({
    threadShares: [{ id: "s", threadId: "t", title: null, url: "https://127.0.0.1:1/share/s", createdAt: 1 }],
  });
  await toggleGateway(page);
  expect(bridge.calls.map((c) => c.cmd)).toContain("stop_gateway");
  expect(page.state.gateway).toEqual({ running: false });
  expect(page.state.threadShares).toEqual([]);
  expect(page.state.settings.gatewayEnabled).toBe(false);
});

it("a failing command shows its text and changes nothing else", async () => {
  const { page, bridge } = fakePage();
  bridge.handle("start_gateway", () => {
    throw new Error("请先连接 Codex、Cursor 或 Grok");
  });
  await toggleGateway(page);
  expect(page.state.error).toBe("请先连接 Codex、Cursor 或 Grok");
  expect(page.state.gatewayError).toBe("请先连接 Codex、Cursor 或 Grok");
  expect(page.state.gateway).toEqual({ running: false });
  expect(page.state.settings.gatewayEnabled).toBe(false);

  bridge.handle("refresh_gateway", () => {
    throw new Error("请先开启手机连接");
  });
  await refreshGateway(page);
  expect(page.state.error).toBe("请先开启手机连接");
  expect(page.state.gatewayError).toBe("请先开启手机连接");
});

it("a refusal stays in the gateway's section through the agents' reconnects until the gateway turns", async () => {
  let agentGone = false;
  const { page, bridge } = fakePage({
    setup: (transport) => {
      if (agentGone) transport.failingKinds.set("codex", "agent exited");
    },
  });
  await page.start();
  const unlisten = await followGatewayStatus(page);
  bridge.handle("start_gateway", () => {
    throw new Error("请先连接 Codex、Cursor 或 Grok");
  });
  await toggleGateway(page);

  // Each attempt writes the banner, which is the connection's; the
  // gateway's line is left alone whether the attempt fails or succeeds.
  agentGone = true;
  await expect(connectRuntime(page, page.state.settings)).resolves.toBe(false);
  expect(page.state.error).toBe("agent exited");
  expect(page.state.gatewayError).toBe("请先连接 Codex、Cursor 或 Grok");
  agentGone = false;
  await expect(connectRuntime(page, page.state.settings)).resolves.toBe(true);
  expect(page.state.error).toBe("");
  expect(page.state.gatewayError).toBe("请先连接 Codex、Cursor 或 Grok");

  bridge.emit("gateway-status-changed", running);
  expect(page.state.gatewayError).toBe("");
  unlisten();
  await page.teardown();
});

it("a refresh shows the new status", async () => {
  const { page, bridge } = fakePage();
  const fresh = { ...running, port: 50000, pairingTicket: "n".repeat(64) };
  bridge.handle("refresh_gateway", () => fresh);
  page.gateway.set({ gateway: running });
  await refreshGateway(page);
  expect(page.state.gateway).toEqual(fresh);
  expect(page.state.settings.gatewayEnabled).toBe(true);
});

it("published statuses are followed, and one that stopped turns the setting off", async () => {
  const { page, bridge } = fakePage({ settings: { gatewayEnabled: true } });
  const unlisten = await followGatewayStatus(page);
  bridge.emit("gateway-status-changed", running);
  expect(page.state.gateway).toEqual(running);
  expect(page.state.settings.gatewayEnabled).toBe(true);
  bridge.emit("gateway-status-changed", stopped);
  expect(page.state.gateway).toEqual(stopped);
  expect(page.state.settings.gatewayEnabled).toBe(false);
  unlisten();
  bridge.emit("gateway-status-changed", running);
  expect(page.state.gateway).toEqual(stopped);
  expect(bridge.listenerCount("gateway-status-changed")).toBe(0);
});
