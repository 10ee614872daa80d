import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { ThreadState } from "../lib/thread-model";
import { setShell } from "../native/shell";
import type { AgentClient } from "./agent-client";
import { watchShareChanges } from "./shares";
import { fakePage, settle } from "./testing/fake-page";

const THREAD: ThreadState = {
  id: "thread-1",
  name: null,
  preview: "",
  turns: [
    {
      id: "t1",
      status: "completed",
      error: null,
      items: [
        { type: "userMessage", id: "u1", content: [{ type: "text", text: "问" }] },
        { type: "agentMessage", id: "a1", text: "答" },
      ],
    },
  ],
};
const PICKED = [
  { turnId: "t1", itemId: "u1" },
  { turnId: "t1", itemId: "a1" },
];
const CREATED = { id: "s".repeat(64), url: "https://192.168.1.20:41234/share/" + "s".repeat(64), createdAt: 5 };
const LISTED = [{ ...CREATED, threadId: "thread-1", title: "Quellmar 会话" }];
const running = { running: true, address: "wss://192.168.1.20:41234/ws" };

/** A renderer that records what it was asked to draw. */
function recordingRenderer() {
  const drawn: ThreadState[] = [];
  const load = vi.fn(async () => (thread: ThreadState) => {
    drawn.push(thread);
    return "<!doctype html><html>page</html>";
  });
  return { drawn, load };
}

/** The page as a paired phone runs it, with a client whose gateway answers `answer`. */
function phonePage(answer: (method: string, params: unknown) => unknown) {
  const harness = fakePage();
  harness.page.connection.set({ platform: { os: "ios", family: "unix", isMobile: true, version: "1" } });
  const request = vi.fn(async (method: string, params: unknown) => answer(method, params));
  harness.page.connection.client = { request } as unknown as AgentClient;
  return { ...harness, request };
}

beforeEach(() => localStorage.clear());
afterEach(() => setShell(undefined));

describe("creating a share on the desktop", () => {
  it("starts a stopped gateway first, then publishes the rendered page and reads the list", async () => {
    const { page, bridge } = fakePage({ settings: { provider: "grok", preventSystemSleep: true } });
    bridge.handle("start_gateway", () => running);
    bridge.handle("create_thread_share", () => CREATED);
    bridge.handle("list_thread_shares", () => LISTED);
    const renderer = recordingRenderer();

    const result = await page.createShare(THREAD, PICKED, renderer.load);

    expect(result).toEqual({ ...CREATED, gatewayStarted: true });
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === "start_gateway" || c === "create_thread_share");
    expect(order).toEqual(["start_gateway", "create_thread_share"]);
    expect(bridge.callsOf("start_gateway")).toEqual([{ provider: "grok", port: null, preventSystemSleep: true }]);
    expect(bridge.callsOf("create_thread_share")).toEqual([
      { threadId: "thread-1", document: "<!doctype html><html>page</html>", title: "Quellmar 会话" },
    ]);
    expect(renderer.drawn[0].preview).toBe("Quellmar 会话");
    expect(page.state.gateway).toEqual(running);
    expect(page.state.settings.gatewayEnabled).toBe(true);
    await settle();
    expect(page.state.threadShares).toEqual(LISTED);
  });

  it("leaves a running gateway alone", async () => {
    const { page, bridge } = fakePage();
    page.gateway.set({ gateway: running });
    bridge.handle("create_thread_share", () => CREATED);
    expect(await page.createShare(THREAD, PICKED, recordingRenderer().load)).toEqual({
      ...CREATED,
      gatewayStarted: false,
    });
    expect(bridge.callsOf("start_gateway")).toEqual([]);
  });

  it.each([
    ["nothing is picked", { picked: [] }, "请至少选择一条要分享的消息"],
    ["the page runs outside the shell", { inShell: false }, "当前环境不支持局域网分享"],
    ["the gateway does not start", { startFails: true }, "无法启动网关: 端口被占用"],
    ["the gateway refuses the page", { createFails: true }, "分享内容超过 8 MB 限制"],
    ["the renderer does not load", { loadFails: true }, "Failed to fetch dynamically imported module"],
  ])("fails into the banner when %s", async (_, options, text) => {
    const o = options as {
      picked?: typeof PICKED;
      inShell?: boolean;
      startFails?: boolean;
      createFails?: boolean;
      loadFails?: boolean;
    };
    const { page, bridge } = fakePage({ inShell: o.inShell ?? true });
    if (o.startFails) {
      bridge.handle("start_gateway", () => {
        throw new Error("无法启动网关: 端口被占用");
      });
    }
    bridge.handle("create_thread_share", () => {
      if (o.createFails) throw new Error("分享内容超过 8 MB 限制");
      return CREATED;
    });
    const load = o.loadFails
      ? () => Promise.reject(new Error("Failed to fetch dynamically imported module"))
      : recordingRenderer().load;
    expect(await page.createShare(THREAD, o.picked ?? PICKED, load)).toBeNull();
    expect(page.state.error).toBe(text);
  });
});

describe("shares on a paired phone go through the desktop's gateway", () => {
  it("creates, renames, closes and lists with the gateway methods", async () => {
    const { page, bridge, request } = phonePage((method) => {
      if (method === "quellmar/share/create") return CREATED;
      if (method === "quellmar/share/list") return LISTED;
      return true;
    });
    expect(await page.createShare(THREAD, PICKED, recordingRenderer().load)).toEqual({
      ...CREATED,
      gatewayStarted: false,
    });
    await settle();
    expect(page.state.threadShares).toEqual(LISTED);
    expect(await page.updateThreadShareTitle(CREATED.id, "  新标题 ")).toBe(true);
    expect(page.state.threadShares[0].title).toBe("新标题");
    expect(await page.closeThreadShare(CREATED.id)).toBe(true);
    expect(page.state.threadShares).toEqual([]);
    expect(request.mock.calls.map(([method, params]) => [method, params])).toEqual([
      [
        "quellmar/share/create",
        { threadId: "thread-1", document: "<!doctype html><html>page</html>", title: "Quellmar 会话" },
      ],
      ["quellmar/share/list", {}],
      ["quellmar/share/updateTitle", { shareId: CREATED.id, title: "  新标题 " }],
      ["quellmar/share/deleteOne", { shareId: CREATED.id }],
    ]);
    expect(bridge.callsOf("create_thread_share")).toEqual([]);
  });

  it.each([
    ["create", "桌面端未连接，无法创建分享"],
    ["close", "桌面端未连接，无法关闭分享"],
    ["rename", "桌面端未连接，无法修改分享标题"],
  ])("without a desktop, %s says so", async (operation, text) => {
    const { page } = phonePage(() => null);
    page.connection.client = undefined;
    const result =
      operation === "create"
        ? await page.createShare(THREAD, PICKED, recordingRenderer().load)
        : operation === "close"
          ? await page.closeThreadShare(CREATED.id)
          : await page.updateThreadShareTitle(CREATED.id, "x");
    expect(result === null || result === false).toBe(true);
    expect(page.state.error).toBe(text);
  });
});

describe("managing links on the desktop", () => {
  it("a blank title clears it; an unknown share reads the list again and answers false", async () => {
    const { page, bridge } = fakePage();
    page.shares.set({ threadShares: LISTED });
    bridge.handle("update_thread_share_title", (args) => (args as { shareId: string }).shareId === CREATED.id);
    bridge.handle("list_thread_shares", () => []);
    expect(await page.updateThreadShareTitle(CREATED.id, "   ")).toBe(true);
    expect(page.state.threadShares[0].title).toBeNull();
    expect(await page.updateThreadShareTitle("u".repeat(64), "x")).toBe(false);
    await settle();
    expect(bridge.callsOf("list_thread_shares")).toHaveLength(1);
    expect(page.state.threadShares).toEqual([]);
  });

  it("a failed delete keeps the link and shows the gateway's text", async () => {
    const { page, bridge } = fakePage();
    page.shares.set({ threadShares: LISTED });
    bridge.handle("delete_thread_share", () => {
      throw new Error("分享链接标识无效");
    });
    expect(await page.closeThreadShare("bad")).toBe(false);
    expect(page.state.error).toBe("分享链接标识无效");
    expect(page.state.threadShares).toEqual(LISTED);
  });

  it("follows the desktop's share changes until told to stop", async () => {
    const { page, bridge } = fakePage();
    bridge.handle("list_thread_shares", () => LISTED);
    const stop = watchShareChanges(page);
    await settle();
    bridge.emit("thread-shares-changed", null);
    await settle();
    expect(page.state.threadShares).toEqual(LISTED);
    stop();
    bridge.emit("thread-shares-changed", null);
    await settle();
    expect(bridge.callsOf("list_thread_shares")).toHaveLength(1);
  });
});
