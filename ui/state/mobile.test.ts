import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { NotificationAction } from "../native/mobile";
import { setShell } from "../native/shell";
import type { Approval } from "./approvals";
import { approvalFor, presenceOf } from "./mobile";
import { fakePage, settle, type FakePage, type FakePageOptions } from "./testing/fake-page";

const PHONE = { os: "ios", family: "unix", isMobile: true, version: "1.1.0" };
const OFFICE = { id: "desk-1", provider: "cursor" as const, name: "Office Mac", customName: null, lastUsedAt: 1_000 };
const HOME = { id: "desk-2", provider: "codex" as const, name: "Home Mac", customName: "家里", lastUsedAt: 2_000 };

let harness: FakePage;

/** A phone whose native side knows `saved` desktops and answers the add-ons. */
function phone(saved: object[] = [OFFICE, HOME], options: FakePageOptions = {}): FakePage {
  harness = fakePage(options);
  harness.bridge
    .handle("get_platform_info", () => PHONE)
    .handle("get_saved_connections", () => saved)
    .handle("network-access:get_push_token", () => ({ token: "tok", authorization: "auth" }))
    .handle("network-access:take_pending_push_actions", () => ({}))
    .handle("network-access:register_listener", () => null)
    .handle("network-access:set_keep_screen_on", () => null)
    .handle("sync_mobile_push_registration", () => null);
  return harness;
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});

afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
  vi.useRealTimers();
});

describe("start-up and the restore loop", () => {
  it("restores the remembered desktop and brings the device's extras over once connected", async () => {
    localStorage.setItem("quellmar.last-mobile-connection.v1", "desk-1");
    const { page, bridge } = phone();
    await page.start();
    expect(page.state.connection).toBe("disconnected");
    await advance(0);

    expect(harness.transport.choice).toEqual({ mode: "mobile", remoteConnectionId: "desk-1", provider: "cursor" });
    expect(page.state.connection).toBe("connected");
    expect(page.state.settings).toMatchObject({
      provider: "cursor",
      connectedProviders: ["cursor"],
      remoteConnectionId: "desk-1",
    });
    expect(page.state.savedConnections.map((c) => [c.id, c.lastUsedAt])).toEqual([
      ["desk-1", 1_700_000_000_000],
      ["desk-2", 2_000],
    ]);
    expect(localStorage.getItem("quellmar.last-mobile-connection.v1")).toBe("desk-1");
    expect(bridge.callsOf("network-access:get_push_token")[0]).toMatchObject({ requestPermission: false });
    expect(bridge.callsOf("sync_mobile_push_registration")).toEqual([{ token: "tok", authorization: "auth" }]);
    expect(harness.transport.requestsOf("quellmar/device/presence")).toHaveLength(1);
    expect(harness.transport.requestsOf("quellmar/device/pushPreferences")[0]).toMatchObject({
      enabled: true,
      approval: true,
      error: true,
      completed: true,
    });
  });

  it.each([
    ["a stored id that is no longer saved", "gone", ""],
    ["no stored id and a saved setting", "", "desk-2"],
  ])("with %s chooses the setting's desktop or none", async (_, stored, expected) => {
    if (stored) localStorage.setItem("quellmar.last-mobile-connection.v1", stored);
    const { page } = phone([OFFICE, HOME], { settings: { remoteConnectionId: stored ? "" : "desk-2" } });
    await page.start();
    expect(page.state.hasRestorableConnection).toBe(expected !== "");
    expect(page.phone.restorableId).toBe(expected);
    expect(localStorage.getItem("quellmar.last-mobile-connection.v1")).toBe(expected || null);
    await advance(0);
    expect(harness.transports.length).toBe(expected ? 1 : 0);
  });

  it("backs off 1.5 s, 3 s, 6 s, 12 s, then 15 s, and tries at once when the page comes back", async () => {
    localStorage.setItem("quellmar.last-mobile-connection.v1", "desk-1");
    const attempts: number[] = [];
    const { page } = phone([OFFICE], {
      setup: (transport) => {
        attempts.push(Date.now());
        transport.connectWith = () => Promise.reject(new Error("连接桌面端超时"));
      },
    });
    await page.start();
    const count = () => harness.transports.length;
    while (count() < 7) await advance(500);
    const gaps = attempts.slice(1, 7).map((at, i) => at - attempts[i]);
    expect(gaps).toEqual([1_500, 3_000, 6_000, 12_000, 15_000, 15_000]);
    expect(page.state.error).toBe("连接桌面端超时");

    // Hidden: nothing is tried; visible again: at once.
    harness.setVisible(false);
    await advance(60_000);
    const hidden = count();
    harness.setVisible(true);
    await advance(0);
    expect(count()).toBe(hidden + 1);

    // Offline (the browser and the device agree): nothing; "online": at once.
    harness.setOnline(false);
    await advance(60_000);
    const offline = count();
    harness.setOnline(true);
    await advance(0);
    expect(count()).toBe(offline + 1);
  });

  it("reconnects 600 ms after the device moves to another network, not for the same one", async () => {
    localStorage.setItem("quellmar.last-mobile-connection.v1", "desk-1");
    const { page, bridge } = phone();
    await page.start();
    await advance(0);
    expect(harness.transports.length).toBe(1);

    bridge.emit("network-access:network-change", { state: "granted", interface: "wifi" });
    await advance(1_000);
    expect(harness.transports.length).toBe(1); // first report: nothing known before

    bridge.emit("network-access:network-change", { state: "granted", interface: "cellular" });
    await advance(300);
    bridge.emit("network-access:network-change", { state: "granted", interface: "wifi" });
    await advance(599);
    expect(harness.transports.length).toBe(1); // the later report restarts the wait
    await advance(1);
    expect(harness.transports.length).toBe(2);
    expect(page.state.connection).toBe("connected");

    bridge.emit("network-access:network-change", { state: "granted", interface: "unknown" });
    bridge.emit("network-access:network-change", { state: "granted", interface: "wifi" });
    await advance(1_000);
    expect(harness.transports.length).toBe(2);
  });
});

describe("on the desktop", () => {
  it("never calls a phone add-on, even when a notification action or a network report arrives", async () => {
    harness = fakePage({ settings: { preventMobileScreenSleep: true } });
    const { page, bridge } = harness;
    await page.start();
    bridge.emit("network-access:push-action", { id: "n", action: "open", threadId: "t", receivedAtMs: Date.now() });
    bridge.emit("network-access:network-change", { state: "granted", interface: "wifi" });
    page.threads.set({ threads: [{ id: "t", turns: [{ id: "u", status: "inProgress", items: [] }] } as never] });
    await advance(5_000);
    expect(page.state.connection).toBe("connected");
    expect(bridge.calls.map((call) => call.cmd).filter((cmd) => cmd.includes(":"))).toEqual([]);
  });
});

describe("pairing and saved desktops", () => {
  it("pairs with the trimmed code, asks for the push token with permission, and connects", async () => {
    const { page, bridge } = phone([]);
    bridge.handle("exchange_pairing_code", () => ({ ...OFFICE, lastUsedAt: 5 }));
    await page.start();
    expect(await page.pairWithCode("  qm-pair:abc \n")).toBe(true);
    expect(bridge.callsOf("network-access:get_push_token")[0]).toMatchObject({ requestPermission: true });
    expect(bridge.callsOf("exchange_pairing_code")).toEqual([
      {
        value: "qm-pair:abc",
        pushToken: "tok",
        pushAuthorization: "auth",
        pushPreferences: { enabled: true, approval: true, error: true, completed: true },
      },
    ]);
    expect(page.state.savedConnections.map((c) => c.id)).toEqual(["desk-1"]);
    expect(page.state.connection).toBe("connected");
    expect(page.state.hasRestorableConnection).toBe(true);
  });

  it("reports a failed pairing under the default kind and in the banner", async () => {
    const { page, bridge } = phone([]);
    bridge.handle("exchange_pairing_code", () => {
      throw new Error("配对码已过期");
    });
    await page.start();
    expect(await page.pairWithCode("old")).toBe(false);
    expect(page.state).toMatchObject({
      connection: "disconnected",
      error: "连接失败：配对码已过期",
      connectionErrorsByKind: { codex: "连接失败：配对码已过期" },
    });
  });

  it("shares one attempt between pairing and connecting a saved desktop", async () => {
    const { page, bridge } = phone([OFFICE]);
    let release = () => {};
    bridge.handle("exchange_pairing_code", () => new Promise((resolve) => (release = () => resolve(HOME))));
    await page.start();
    const pairing = page.pairWithCode("code");
    const saved = page.connectSaved(OFFICE);
    await advance(0);
    release();
    expect(await Promise.all([pairing, saved])).toEqual([true, true]);
    expect(harness.transports.map((t) => t.choice)).toEqual([
      { mode: "mobile", remoteConnectionId: "desk-2", provider: "codex" },
    ]);
  });

  it("forgetting the remembered desktop and going back to pairing clear every trace of it", async () => {
    localStorage.setItem("quellmar.last-mobile-connection.v1", "desk-1");
    const { page, bridge } = phone();
    bridge.handle("remove_saved_connection", () => null);
    await page.start();
    await advance(0);
    await page.forgetConnection("desk-1");
    expect(page.state.savedConnections.map((c) => c.id)).toEqual(["desk-2"]);
    expect(page.state.settings.remoteConnectionId).toBe("");
    expect(page.state.hasRestorableConnection).toBe(false);
    expect(localStorage.getItem("quellmar.last-mobile-connection.v1")).toBeNull();

    await page.connectSaved(HOME);
    await page.showPairing();
    expect(page.state).toMatchObject({ connection: "disconnected", hasRestorableConnection: false, error: "" });
    expect(page.connection.client).toBeUndefined();
    await advance(60_000);
    expect(harness.transports.length).toBe(2);
  });
});

describe("presence and keep-screen-on", () => {
  it("sends at most 100 auto-approved turns and 500 conversations with titles cut to 120", () => {
    const { page } = phone();
    const thread = (i: number) => ({
      id: `t${i}`,
      provider: "codex" as const,
      name: i === 0 ? "x".repeat(200) : "",
      turns: [],
    });
    page.threads.set({
      threads: Array.from({ length: 600 }, (_, i) => thread(i)),
      activeThread: { id: "t3", provider: "codex", name: " 打开的 ", turns: [] },
    });
    page.requests.set({ sessionAutoApproveTurnIds: Array.from({ length: 150 }, (_, i) => `turn-${i}`) });
    const presence = presenceOf(page, true) as { threads: { title: string }[]; autoApproveTurnIds: string[] };
    expect(presence).toMatchObject({ foreground: true, activeThreadId: "t3", activeProvider: "codex" });
    expect(presence.threads).toHaveLength(500);
    expect(presence.threads[0].title).toHaveLength(120);
    expect(presence.threads[1].title).toBe("新任务");
    expect(presence.threads[3].title).toBe("打开的");
    expect(presence.autoApproveTurnIds).toEqual(Array.from({ length: 100 }, (_, i) => `turn-${i + 50}`));
  });

  it("keeps the screen on only while a conversation runs, the setting is on and the page is visible", async () => {
    const { page, bridge } = phone([], { settings: { preventMobileScreenSleep: true } });
    await page.start();
    const running = { id: "t1", turns: [{ id: "u", status: "inProgress", items: [] }] };
    page.threads.set({ threads: [running as never] });
    harness.setVisible(false);
    harness.setVisible(true);
    page.threads.set({ threads: [] });
    await advance(0);
    expect(bridge.callsOf("network-access:set_keep_screen_on")).toEqual([
      { enabled: true },
      { enabled: false },
      { enabled: true },
      { enabled: false },
    ]);
  });
});

describe("notification actions", () => {
  const approval = (id: unknown, provider: "codex" | "cursor", threadId: string) =>
    ({ id, provider, threadId, turnId: "turn", itemId: "i", kind: "command", title: "", reason: null }) as Approval;
  const decision = (extra: Partial<NotificationAction>): NotificationAction => ({
    id: "n1",
    action: "accept",
    requestId: "7",
    provider: "codex",
    threadId: "t1",
    receivedAtMs: 0,
    ...extra,
  });

  it.each([
    ["the same kind, request and conversation", {}, 0],
    ["a numeric request id compared as text", { requestId: "8" }, 1],
    ["no conversation named", { threadId: undefined }, 0],
    ["another kind with the same request id", { provider: "cursor" }, 2],
    ["another request id", { requestId: "9" }, undefined],
    ["another conversation", { threadId: "t2" }, undefined],
  ])("a decision with %s answers the matching approval only", (_, extra, index) => {
    const approvals = [approval(7, "codex", "t1"), approval(8, "codex", "t1"), approval(7, "cursor", "t1")];
    const found = approvalFor(approvals, decision(extra as Partial<NotificationAction>), "codex");
    expect(found).toBe(index === undefined ? undefined : approvals[index]);
  });

  async function connectedPhone(pending: object[]) {
    localStorage.setItem("quellmar.last-mobile-connection.v1", "desk-2");
    const { page, bridge } = phone([HOME], {
      setup: (transport) => {
        transport.answer("thread/resume", (params: { threadId: string }) => ({
          thread: { id: params.threadId, turns: [] },
        }));
      },
    });
    bridge.handle("network-access:take_pending_push_actions", () => ({ actions: pending }));
    await page.start();
    await advance(0);
    return { page, bridge };
  }

  const askApproval = (id: number, threadId: string) =>
    harness.transport.agent("codex", {
      id,
      method: "item/commandExecution/requestApproval",
      params: { threadId, turnId: "turn", itemId: `c${id}`, command: "npm test" },
    });

  it("carries out a waiting decision when its approval arrives, opening its conversation first", async () => {
    const { page } = await connectedPhone([
      { id: "n1", action: "accept", requestId: "7", provider: "codex", threadId: "t1", receivedAtMs: Date.now() },
    ]);
    askApproval(8, "t1");
    askApproval(7, "t2");
    await advance(0);
    await settle();
    expect(harness.transport.answers).toEqual([]);
    expect(page.phone.actions.map((a) => a.id)).toEqual(["n1"]);

    askApproval(7, "t1"); // the same request, now in the named conversation
    await advance(0);
    await settle();
    expect(harness.transport.answers).toEqual([{ id: 7, result: { decision: "accept" }, kind: "codex" }]);
    expect(page.state.activeThread?.id).toBe("t1");
    expect(page.state.approvals.map((a) => a.id)).toEqual([8]);
    expect(page.phone.actions).toEqual([]);
  });

  it("drops an expired decision with a notice, and a waiting one when the desktop reconnects", async () => {
    const now = Date.now();
    const { page, bridge } = await connectedPhone([
      { id: "old", action: "accept", requestId: "1", threadId: "t1", receivedAtMs: now - 900_001 },
    ]);
    expect(page.state.error).toBe("通知中的审批请求已失效");

    bridge.emit("network-access:push-action", {
      id: "n2",
      action: "decline",
      requestId: "3",
      provider: "codex",
      threadId: "t1",
      receivedAtMs: now,
    });
    await advance(0);
    expect(page.phone.actions.map((a) => a.id)).toEqual(["n2"]);
    await page.connectSaved(HOME);
    askApproval(3, "t1");
    await advance(0);
    await settle();
    expect(page.phone.actions).toEqual([]);
    expect(harness.transport.answers).toEqual([]);
  });

  it('opens the conversation of an "open" action', async () => {
    const { page } = await connectedPhone([
      { id: "o1", action: "open", threadId: "t9", provider: "codex", receivedAtMs: Date.now() },
    ]);
    await settle();
    expect(page.state.activeThread?.id).toBe("t9");
    expect(page.phone.actions).toEqual([]);
  });
});
