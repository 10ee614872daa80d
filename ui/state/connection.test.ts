import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { connectionRemedies } from "../lib/provider-rules";
import { setShell } from "../native/shell";
import { askPlatformAhead } from "../native/platform-ahead";
import { connectRuntime } from "./connection";
import { refreshThreadList } from "./threads";
import { deferred } from "./testing/fake-transport";
import { fakePage, settle, USABLE_CONFIGS, type FakePage } from "./testing/fake-page";
import type { FakeTransport } from "./testing/fake-transport";

const listed = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  preview: id,
  cwd: "/work",
  createdAt: 100,
  updatedAt: 200,
  status: { type: "idle" },
  turns: [],
  ...extra,
});

/** An agent side with two conversations whose resume answers work. */
function twoConversations(transport: FakeTransport): void {
  transport
    .answer("thread/list", { data: [listed("t-new", { updatedAt: 300 }), listed("t-old")], nextCursor: null })
    .answer("thread/resume", (params: { threadId: string }) => ({
      thread: listed(params.threadId, { turns: [{ id: "turn-1", status: "completed", items: [] }] }),
      model: "gpt",
    }))
    .answer("model/list", { data: [{ id: "gpt", model: "gpt" }] });
}

let harness: FakePage;

beforeEach(() => {
  localStorage.clear();
});

afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
  vi.useRealTimers();
});

describe("start-up", () => {
  // A supplier saved while Codex was not there yet reached only the settings:
  // Codex is given it when it connects, before the composer is enabled.
  it.each([
    ["the custom supplier saved as active", "mine", true],
    ["a supplier Codex has built in", "openai", false],
  ])("Codex connecting is given %s", async (_, active, written) => {
    const gate = deferred<void>();
    harness = fakePage({
      setup: (t) => {
        twoConversations(t);
        t.answer("config/batchWrite", async () => {
          await gate.promise;
          return {};
        });
      },
      settings: { modelProvider: active },
      providerConfigs: {
        ...USABLE_CONFIGS,
        codex: [
          ...USABLE_CONFIGS.codex,
          {
            id: "mine",
            name: "Mine",
            protocol: "openai-responses",
            baseUrl: "http://127.0.0.1:9/v1",
            credentialMode: "env",
            envKey: "MINE_KEY",
          },
        ],
      },
    });
    const starting = harness.page.start();
    await settle();
    const writes = harness.transport.requestsOf("config/batchWrite");
    expect(writes.length).toBe(written ? 1 : 0);
    if (written) {
      expect(harness.transport.kindsOf("config/batchWrite")).toEqual(["codex"]);
      expect(writes[0].edits).toContainEqual({ keyPath: "model_provider", value: "mine", mergeStrategy: "replace" });
      expect(writes[0].edits).toContainEqual(
        expect.objectContaining({ keyPath: "model_providers.mine", mergeStrategy: "upsert" }),
      );
      expect(harness.page.getSnapshot().connection).not.toBe("connected");
    }
    gate.resolve();
    await starting;
    expect(harness.page.getSnapshot().connection).toBe("connected");
  });

  it("reads the platform and suppliers, connects the selected kind and opens the newest conversation", async () => {
    harness = fakePage({ setup: twoConversations });
    const { page, bridge } = harness;
    await page.start();

    const state = page.getSnapshot();
    expect(state.platform).toEqual({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" });
    expect(state.settings.providerConfigs.codex.map((c) => c.id)).toEqual(["openai"]);
    expect(state.connection).toBe("connected");
    expect(state.connectedKinds).toEqual(["codex"]);
    expect(state.error).toBe("");
    expect(state.threads.map((t) => t.id)).toEqual(["t-new", "t-old"]);
    expect(state.activeThread).toMatchObject({ id: "t-new", runtimeSettings: { model: "gpt" } });
    expect(state.models).toEqual([{ id: "gpt", model: "gpt" }]);
    expect(state.agentCatalog.map((p) => p.id)).toEqual(["codex", "cursor", "grok"]);
    expect(localStorage.getItem("quellmar.active-thread.v1")).toBe("t-new");

    const transport = harness.transport;
    expect(transport.choice).toMatchObject({ mode: "desktop", providers: ["codex"], provider: "codex" });
    expect(transport.queueOperations[0]).toEqual({ type: "get" });
    expect(bridge.callsOf("configure_app_push")).toEqual([{ enabled: false, devices: [] }]);
    expect(bridge.callsOf("get_gateway_status")).toHaveLength(1);
    expect(bridge.callsOf("list_thread_shares")).toHaveLength(1);
    // Stored settings never carry the secrets.
    expect(localStorage.getItem("quellmar.settings.v1")).toBeNull();
  });

  describe("the platform asked for ahead of start-up", () => {
    const PHONE = { os: "ios", family: "unix", isMobile: true, version: "1.1.0" };
    const DESKTOP = { os: "linux", family: "unix", isMobile: false, version: "1.1.0" };
    afterEach(() => {
      document.documentElement.removeAttribute("data-quellmar-bridge");
      document.documentElement.removeAttribute("data-quellmar-platform");
    });

    it.each([
      { answer: "given", early: () => PHONE, platform: PHONE },
      {
        answer: "failed",
        early: () => {
          throw new Error("no platform");
        },
        platform: { os: "unknown", family: "unknown", isMobile: false, version: "unknown" },
      },
    ])("start-up takes the early answer ($answer) and does not ask again", async ({ early, platform }) => {
      harness = fakePage({ setup: twoConversations });
      const { page, bridge } = harness;
      document.documentElement.setAttribute("data-quellmar-bridge", "");
      bridge.handle("get_platform_info", early);
      askPlatformAhead();
      askPlatformAhead();
      await settle();
      // Asked once; a later answer of the shell is not what start-up reads.
      bridge.handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "9" }));
      await page.start();
      expect(page.getSnapshot().platform).toEqual(platform);
      expect(bridge.callsOf("get_platform_info")).toHaveLength(1);

      // The answer is taken once: a second start-up asks anew.
      await page.start();
      expect(bridge.callsOf("get_platform_info")).toHaveLength(2);
    });

    it.each([
      { stated: JSON.stringify(PHONE), asked: 0, platform: PHONE },
      { stated: "{not json", asked: 1, platform: DESKTOP },
      { stated: JSON.stringify({ ...PHONE, isMobile: "yes" }), asked: 1, platform: DESKTOP },
    ])(
      "a platform the bridge states ($stated) is taken without asking when it has the right shape",
      async ({ stated, asked, platform }) => {
        harness = fakePage({ setup: twoConversations });
        const { page, bridge } = harness;
        document.documentElement.setAttribute("data-quellmar-bridge", "");
        document.documentElement.setAttribute("data-quellmar-platform", stated);
        bridge.handle("get_platform_info", () => DESKTOP);
        askPlatformAhead();
        await page.start();
        expect(page.getSnapshot().platform).toEqual(platform);
        await page.start();
        expect(bridge.callsOf("get_platform_info")).toHaveLength(asked * 2);
      },
    );

    it("outside the shell nothing is asked", async () => {
      harness = fakePage({ setup: twoConversations });
      askPlatformAhead();
      await settle();
      expect(harness.bridge.callsOf("get_platform_info")).toHaveLength(0);
    });
  });

  // A stored conversation that no longer exists is not news: it is
  // forgotten and the first listed one opens without a notice. Only a list
  // every kind gave can tell; with a kind's list missing it is tried.
  it.each([
    ["missing from the list: the first listed opens", ["t-new", "t-old"], [], [], "t-new", ""],
    ["missing from an empty list: nothing opens", [], [], [], null, ""],
    [
      "missing while a kind could not list: tried, and its failure named",
      ["t-new", "t-old"],
      ["grok"],
      ["gone"],
      "t-new",
      "thread not found",
    ],
  ])("a stored conversation %s", async (_, ids, unlistedKinds, tried, open, banner) => {
    localStorage.setItem("quellmar.active-thread.v1", "gone");
    harness = fakePage({
      settings: { provider: "codex", connectedProviders: ["codex", "grok"] },
      setup: (t) => {
        twoConversations(t);
        t.answer("thread/list", { data: ids.map((id) => listed(id)), nextCursor: null, unlistedKinds });
        t.answer("thread/resume", (params: { threadId: string }) => {
          if (params.threadId === "gone") throw new Error("thread not found");
          return { thread: listed(params.threadId) };
        });
      },
    });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(state.connection).toBe("connected");
    expect(state.activeThread?.id ?? null).toBe(open);
    expect(state.error).toBe(banner);
    expect(localStorage.getItem("quellmar.active-thread.v1")).toBe(open);
    const resumed = harness.transport.requestsOf("thread/resume").map((p) => p.threadId);
    expect(resumed).toEqual([...tried, ...(open ? [open] : [])]);
  });

  // The person asked for the conversation they left open: why it did not
  // open is said even when another one opens in its place, and first.
  it.each([
    ["the first listed opens instead", ["t-old"], [], "t-new", "Grok 读取会话历史失败: old gone"],
    [
      "the first listed fails too",
      ["t-old", "t-new"],
      [],
      null,
      "Grok 读取会话历史失败: old gone\nCodex 读取会话历史失败: new gone",
    ],
    ["both fail for the same reason", ["t-old", "t-new"], ["same"], null, "same"],
  ])("a restored conversation that cannot be opened is named when %s", async (_, failing, same, open, banner) => {
    localStorage.setItem("quellmar.active-thread.v1", "t-old");
    const reasons: Record<string, string> = {
      "t-old": same[0] ?? "Grok 读取会话历史失败: old gone",
      "t-new": same[0] ?? "Codex 读取会话历史失败: new gone",
    };
    harness = fakePage({
      settings: { provider: "codex", connectedProviders: ["codex", "grok"] },
      setup: (t) => {
        twoConversations(t);
        t.answer("thread/resume", (params: { threadId: string }) => {
          if (failing.includes(params.threadId)) throw new Error(reasons[params.threadId]);
          return { thread: listed(params.threadId) };
        });
      },
    });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(harness.transport.requestsOf("thread/resume").map((p) => p.threadId)).toEqual(["t-old", "t-new"]);
    expect(state.connection).toBe("connected");
    expect(state.activeThread?.id ?? null).toBe(open);
    expect(state.error).toBe(banner);
  });

  // The merged list comes in the order in which the kinds answered; the task
  // list shows it newest first. Start-up's "first listed" is the task list's.
  describe("the first listed conversation is the first the task list shows, whichever kind answers first", () => {
    const cursorList = [listed("u-1", { updatedAt: 400 }), listed("u-2", { updatedAt: 300 })];
    const codexList = [
      listed("c-1", { updatedAt: 200 }),
      listed("c-run", { updatedAt: 100, status: { type: "active" } }),
    ];
    it.each([
      ["Codex", "fails to open", "u-1", ["u-1", "u-2"], "u-2"],
      ["Cursor", "fails to open", "u-1", ["u-1", "u-2"], "u-2"],
      ["Codex", "no longer exists", "gone", ["u-1"], "u-1"],
      ["Cursor", "no longer exists", "gone", ["u-1"], "u-1"],
    ])("%s answering first, a stored conversation that %s", async (firstKind, _, stored, tried, open) => {
      localStorage.setItem("quellmar.active-thread.v1", stored);
      const tagged = (kind: string, list: ReturnType<typeof listed>[]) => list.map((t) => ({ ...t, provider: kind }));
      const answered =
        firstKind === "Codex"
          ? [...tagged("codex", codexList), ...tagged("cursor", cursorList)]
          : [...tagged("cursor", cursorList), ...tagged("codex", codexList)];
      harness = fakePage({
        settings: { provider: "codex", connectedProviders: ["codex", "cursor"] },
        setup: (t) => {
          twoConversations(t);
          t.answer("thread/list", { data: answered, nextCursor: null, unlistedKinds: [] });
          t.answer("thread/resume", (params: { threadId: string }) => {
            if (params.threadId === stored) throw new Error("Cursor 读取会话历史失败: u-1 gone");
            return { thread: listed(params.threadId) };
          });
        },
      });
      await harness.page.start();
      const state = harness.page.getSnapshot();
      expect(state.threads.map((t) => t.id)).toEqual(["u-1", "u-2", "c-1", "c-run"]);
      expect(harness.transport.requestsOf("thread/resume").map((p) => p.threadId)).toEqual(tried);
      expect(state.activeThread?.id ?? null).toBe(open);
      expect(localStorage.getItem("quellmar.active-thread.v1")).toBe(open);
      expect(state.error).toBe(stored === "u-1" ? "Cursor 读取会话历史失败: u-1 gone" : "");
    });
  });

  it.each([
    ["drawn from its newest turns, the older ones paged in after", false, 0],
    ["read whole when its turns cannot be listed", true, 1],
  ])("the conversation open before the restart is %s", async (_, unlisted, wholeReads) => {
    const long = Array.from({ length: 150 }, (_, i) => ({ id: `turn-${i}`, status: "completed", items: [] }));
    localStorage.setItem("quellmar.active-thread.v1", "t-old");
    harness = fakePage({
      setup: (t) => {
        twoConversations(t);
        t.answer("thread/resume", (params: { threadId: string; excludeTurns?: boolean }) => ({
          thread: listed(params.threadId, { turns: params.excludeTurns ? [] : long }),
        }));
        t.answer("thread/read", (params: { threadId: string; includeTurns?: boolean }) => ({
          thread: listed(params.threadId, { turns: params.includeTurns ? long : [] }),
        }));
        if (unlisted) t.fail("thread/turns/list", "not supported");
        else t.answer("thread/turns/list", { data: long, nextCursor: null });
      },
    });
    await harness.page.start();
    const t = harness.transport;
    const ids = () => harness.page.getSnapshot().activeThread?.turns.map((turn) => turn.id);
    expect(t.requestsOf("thread/resume")).toEqual([
      { threadId: "t-old", cwd: "/work", excludeTurns: true, approvalPolicy: "on-request", sandbox: "workspace-write" },
    ]);
    expect(t.requestsOf("thread/turns/list")[0]).toMatchObject({ threadId: "t-old", limit: 20, sortDirection: "desc" });
    expect(t.requestsOf("thread/read").filter((p) => p.includeTurns === true)).toHaveLength(wholeReads);
    if (!unlisted) {
      expect(ids()).toEqual(long.slice(-20).map((turn) => turn.id));
      for (let i = 0; i < 10 && harness.frames.pending > 0; i++) {
        harness.frames.run();
        await settle();
      }
      expect(t.requestsOf("thread/turns/list").map((p) => p.cursor)).toEqual([undefined, "20", "120"]);
    }
    expect(ids()).toEqual(long.map((turn) => turn.id));
  });

  it("a restored conversation whose history cannot be loaded fails alone; every kind stays connected", async () => {
    const reason = "Grok 读取会话历史失败: No previous sessions found for this project.";
    // Stored or not, the conversation that fails is the first of the list;
    // when it was stored, the next one listed is tried in its place.
    for (const [stored, tried] of [
      ["t-new", ["t-new", "t-old"]],
      [null, ["t-new"]],
    ] as const) {
      localStorage.clear();
      if (stored) localStorage.setItem("quellmar.active-thread.v1", stored);
      harness = fakePage({
        settings: { provider: "codex", connectedProviders: ["codex", "grok"] },
        setup: (t) => {
          twoConversations(t);
          t.fail("thread/resume", reason);
        },
      });
      await harness.page.start();
      const state = harness.page.getSnapshot();
      expect(harness.transport.requestsOf("thread/resume").map((p) => p.threadId)).toEqual(tried);
      expect(state.connection).toBe("connected");
      expect(state.connectedKinds).toEqual(["codex", "grok"]);
      expect(state.connectionErrorsByKind).toEqual({});
      expect(state.error).toBe(reason);
      expect(state.activeThread).toBeNull();
      expect(state.threads.map((t) => t.id)).toEqual(["t-new", "t-old"]);
      await harness.page.teardown();
    }
  });

  it("connects several kinds; one that fails is reported beside the others", async () => {
    harness = fakePage({
      settings: { provider: "codex", connectedProviders: ["codex", "cursor", "grok"] },
      setup: (t) => t.failingKinds.set("grok", "grok: command not found"),
    });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(harness.transport.choice).toMatchObject({ providers: ["codex", "cursor", "grok"] });
    expect(state.connection).toBe("connected");
    expect(state.connectedKinds).toEqual(["codex", "cursor"]);
    expect(state.connectionErrorsByKind).toEqual({ grok: "连接失败：grok: command not found" });
    expect(state.error).toBe("Grok 连接失败：grok: command not found");
  });

  it("an agent kind that drops later leaves the list of connected kinds", async () => {
    harness = fakePage({ settings: { connectedProviders: ["codex", "cursor"] } });
    await harness.page.start();
    harness.transport.drop("cursor");
    expect(harness.page.getSnapshot().connectedKinds).toEqual(["codex"]);
    expect(harness.page.getSnapshot().connection).toBe("connected");
  });
});

describe("a conversation the person opens while start-up restores one", () => {
  // The one left open (Grok) is slow to load; the person opens a Cursor
  // conversation meanwhile. Start-up neither opens another over it nor
  // forgets it; why the one left open did not open may still be said.
  const LIST = [
    listed("t-new", { updatedAt: 300, provider: "codex" }),
    listed("t-old", { provider: "grok" }),
    listed("t-mine", { updatedAt: 100, provider: "cursor" }),
  ];
  it.each([
    {
      when: "the one left open fails after the click",
      slow: ["t-old"],
      failing: ["t-old"],
      resumed: ["t-old", "t-mine"],
      banner: "t-old lost",
    },
    {
      when: "the first listed one, opened in its place, fails after the click",
      slow: ["t-new"],
      failing: ["t-old", "t-new"],
      resumed: ["t-old", "t-new", "t-mine"],
      banner: "t-old lost\nt-new lost",
    },
    {
      when: "the first listed one, opened in its place, opens after the click",
      slow: ["t-new"],
      failing: ["t-old"],
      resumed: ["t-old", "t-new", "t-mine"],
      banner: "t-old lost",
    },
    {
      when: "the click's own opening is slower than the list",
      slow: ["list", "t-mine"],
      failing: [],
      resumed: ["t-mine"],
      banner: "",
    },
  ])("it stays open when $when", async ({ slow, failing, resumed, banner }) => {
    localStorage.setItem("quellmar.active-thread.v1", "t-old");
    const gates = new Map(slow.map((id) => [id, deferred<void>()]));
    harness = fakePage({
      settings: { provider: "codex", connectedProviders: ["codex", "grok", "cursor"] },
      setup: (t) => {
        t.answer("thread/list", async () => {
          await gates.get("list")?.promise;
          return { data: LIST, nextCursor: null };
        });
        t.answer("thread/resume", async (params: { threadId: string }) => {
          await gates.get(params.threadId)?.promise;
          if (failing.includes(params.threadId)) throw new Error(`${params.threadId} lost`);
          return { thread: listed(params.threadId) };
        });
      },
    });
    const starting = harness.page.start();
    await settle(60);
    const click = harness.page.selectThread("t-mine", "cursor");
    await settle(60);
    for (const gate of gates.values()) {
      gate.resolve();
      await settle(60);
    }
    await Promise.all([starting, click]);
    await settle(60);
    const state = harness.page.getSnapshot();
    expect(state.connection).toBe("connected");
    expect(state.activeThread?.id).toBe("t-mine");
    expect(localStorage.getItem("quellmar.active-thread.v1")).toBe("t-mine");
    expect(state.error).toBe(banner);
    expect(harness.transport.requestsOf("thread/resume").map((p) => p.threadId)).toEqual(resumed);
  });
});

describe("the usable-configuration check", () => {
  it("with no usable supplier for any kind, shows one line per kind and starts no agent", async () => {
    harness = fakePage({ settings: { connectedProviders: ["codex", "grok"] }, providerConfigs: null });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(harness.transports).toHaveLength(0);
    expect(state.connection).toBe("disconnected");
    expect(state.error).toBe("Codex：尚未配置 Provider\nGrok：尚未配置 Provider");
    expect(state.connectionErrorsByKind).toEqual({ codex: "尚未配置 Provider", grok: "尚未配置 Provider" });
  });

  it.each([
    ["no Codex executable: both are named, each with its remedy", null, true],
    ["a Codex executable: only the supplier", "/usr/bin/codex", false],
  ])("with no supplier, Codex is looked for (%s)", async (_, executable, missing) => {
    harness = fakePage({ providerConfigs: null });
    harness.bridge.handle("inspect_codex_startup", () => ({ kind: "notInstalled", executable }));
    await harness.page.start();
    await settle();
    const state = harness.page.getSnapshot();
    expect(harness.bridge.callsOf("inspect_codex_startup")).toEqual([{ config: { codexBinary: null } }]);
    expect(harness.transports).toHaveLength(0);
    const notFound = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";
    expect(state.error).toBe(missing ? `Codex：尚未配置 Provider\nCodex：${notFound}` : "Codex：尚未配置 Provider");
    expect(connectionRemedies(state.connectionErrorsByKind)).toEqual(missing ? ["provider", "settings"] : ["provider"]);
  });

  it("a kind that fails the check stays out while the passing kind connects", async () => {
    harness = fakePage({
      settings: { provider: "cursor", connectedProviders: ["cursor", "codex"] },
      providerConfigs: { codex: [{ id: "custom-without-url" }], cursor: USABLE_CONFIGS.cursor },
    });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(harness.transport.choice).toMatchObject({ providers: ["cursor"], provider: "cursor" });
    expect(state.connection).toBe("connected");
    expect(state.connectionErrorsByKind).toEqual({ codex: "Provider 配置无效" });
    expect(state.error).toBe("Codex：Provider 配置无效");
  });
});

describe("overlapping attempts", () => {
  it("a stale connect overtaken by a newer one disconnects what it built and changes nothing", async () => {
    const gates: ReturnType<typeof deferred<unknown>>[] = [];
    harness = fakePage({ setup: (t) => harness?.transports.length === 1 && gates.push(t.hold("thread/list")) });
    const { page } = harness;
    await page.start();
    const settings = page.getSnapshot().settings;
    const slow = connectRuntime(page, settings);
    await settle(40);
    expect(gates).toHaveLength(1);
    const fast = connectRuntime(page, settings);
    await expect(fast).resolves.toBe(true);
    expect(page.getSnapshot().connection).toBe("connected");

    gates[0].resolve(undefined);
    await expect(slow).resolves.toBe(false);
    const [, stale, newest] = harness.transports;
    expect(stale.disconnects).toBe(1);
    expect(newest.disconnects).toBe(0);
    expect(page.connection.client?.transport).toBe(newest);
    expect(page.getSnapshot().connection).toBe("connected");
  });

  it("a 'connected' report before the initial data are in does not declare the page connected", async () => {
    const listGate = { gate: deferred<unknown>() };
    harness = fakePage({ setup: (t) => (listGate.gate = t.hold("thread/list")) });
    const started = harness.page.start();
    await settle(40);
    expect(harness.page.getSnapshot().connection).toBe("connecting");
    harness.transport.emitStatus("connected");
    expect(harness.page.getSnapshot().connection).toBe("connecting");
    listGate.gate.resolve(undefined);
    await started;
    expect(harness.page.getSnapshot().connection).toBe("connected");
  });

  it("a failed attempt shows its text per kind and keeps nothing of the connection", async () => {
    harness = fakePage({
      setup: (t) => {
        t.connectWith = async () => {
          throw new Error("codex app-server exited: status 1");
        };
      },
    });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(state.connection).toBe("disconnected");
    expect(state.error).toBe("codex app-server exited: status 1");
    expect(state.connectionErrorsByKind).toEqual({ codex: "连接失败：codex app-server exited: status 1" });
  });
});

describe("desktop auto-reconnect", () => {
  it("starts at once after every agent dropped, then waits 1.5 s, 3 s, 6 s, 12 s, 15 s, 15 s; focus retries at once", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    let failing = false;
    harness = fakePage({
      setup: (t) => {
        t.connectWith = async () => {
          if (failing) throw new Error("agent will not start");
          t.connected.push("codex");
          t.emitStatus("connected");
        };
      },
    });
    await harness.page.start();
    expect(harness.transports).toHaveLength(1);

    failing = true;
    harness.transport.drop("codex");
    expect(harness.page.getSnapshot().connection).toBe("disconnected");
    await vi.advanceTimersByTimeAsync(0);
    expect(harness.transports).toHaveLength(2);

    const waits: number[] = [];
    let last = Date.now();
    for (let attempt = 0; attempt < 6; attempt++) {
      const before = harness.transports.length;
      while (harness.transports.length === before) await vi.advanceTimersByTimeAsync(100);
      waits.push(Date.now() - last);
      last = Date.now();
    }
    // Each attempt is seen within the 100 ms step after its wait.
    expect(waits.map((w) => Math.floor(w / 100) * 100)).toEqual([1500, 3000, 6000, 12000, 15000, 15000]);

    const before = harness.transports.length;
    harness.windowTarget.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(harness.transports.length).toBe(before + 1);

    failing = false;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(harness.page.getSnapshot().connection).toBe("connected");
    expect(harness.page.connection.reconnectAttempts).toBe(0);
    const settled = harness.transports.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(harness.transports.length).toBe(settled);
  });

  it("a kind that drops while another stays is connected again alone, with the same waits", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    harness = fakePage({ settings: { provider: "codex", connectedProviders: ["codex", "cursor"] } });
    await harness.page.start();
    const transport = harness.transport;
    transport.failingKinds.set("cursor", "agent will not start");
    transport.drop("cursor");
    expect(harness.page.getSnapshot().connectedKinds).toEqual(["codex"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.reconnectedKinds).toEqual(["cursor"]);

    const waits: number[] = [];
    let last = Date.now();
    for (let attempt = 0; attempt < 5; attempt++) {
      const before = transport.reconnectedKinds.length;
      while (transport.reconnectedKinds.length === before) await vi.advanceTimersByTimeAsync(100);
      waits.push(Math.floor((Date.now() - last) / 100) * 100);
      last = Date.now();
    }
    expect(waits).toEqual([1500, 3000, 6000, 12000, 15000]);
    expect(harness.page.getSnapshot().connectionErrorsByKind).toEqual({ cursor: "连接失败：agent will not start" });

    transport.failingKinds.delete("cursor");
    await vi.advanceTimersByTimeAsync(15_000);
    const state = harness.page.getSnapshot();
    expect(state.connectedKinds).toEqual(["codex", "cursor"]);
    expect(state.connection).toBe("connected");
    expect(state.connectionErrorsByKind).toEqual({});
    // Codex was never touched: still the first and only connection.
    expect(harness.transports).toHaveLength(1);
    expect(transport.disconnects).toBe(0);
    const settled = transport.reconnectedKinds.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(transport.reconnectedKinds).toHaveLength(settled);
  });

  it("an attempt that the page started itself and that fails is not retried", async () => {
    vi.useFakeTimers();
    harness = fakePage({
      setup: (t) => {
        t.connectWith = async () => {
          throw new Error("no agent");
        };
      },
    });
    await harness.page.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(harness.transports).toHaveLength(1);
  });
});

describe("the exit's clean-up", () => {
  // The clean-up stops the shared Codex daemon: Codex's link drops under it,
  // and a reconnect then would start a daemon that outlives the application.
  it.each([
    // Connected again alone, beside the kind that stayed.
    ["Codex drops while Cursor stays", ["codex", "cursor"], ["codex"], 1],
    // The whole connection made again.
    ["Codex, the only kind, drops", ["codex"], [], 2],
  ])("%s: nothing connects again until the exit is given up, then at once", async (_, kinds, alone, attempts) => {
    vi.useFakeTimers({ now: 1_000_000 });
    harness = fakePage({ settings: { provider: "codex", connectedProviders: kinds } });
    await harness.page.start();
    const transport = harness.transport;

    harness.page.exitCleanupBegins();
    transport.drop("codex");
    await vi.advanceTimersByTimeAsync(0);
    harness.windowTarget.dispatchEvent(new Event("focus"));
    harness.setOnline(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(transport.reconnectedKinds).toEqual([]);
    expect(harness.transports).toHaveLength(1);

    harness.page.exitGivenUp();
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.reconnectedKinds).toEqual(alone);
    expect(harness.transports).toHaveLength(attempts);
    expect(harness.page.getSnapshot().connection).toBe("connected");
    expect([...harness.page.getSnapshot().connectedKinds].sort()).toEqual(kinds);
  });

  it("a kind's reconnect waiting for its back-off when the clean-up begins does not run", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    harness = fakePage({ settings: { provider: "codex", connectedProviders: ["codex", "cursor"] } });
    await harness.page.start();
    const transport = harness.transport;
    transport.failingKinds.set("codex", "daemon not there");
    transport.drop("codex");
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.reconnectedKinds).toEqual(["codex"]);

    harness.page.exitCleanupBegins();
    transport.failingKinds.delete("codex");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(transport.reconnectedKinds).toEqual(["codex"]);
    expect(harness.page.getSnapshot().connectedKinds).toEqual(["cursor"]);
  });
});

describe("a kind that restarts", () => {
  it("refuses a send to it while it is away, keeping the text to send again, and clears the notice once it is back", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    harness = fakePage({
      settings: { provider: "codex", connectedProviders: ["codex", "cursor"] },
      setup: (t) => {
        twoConversations(t);
        t.answer("turn/start", (params: { threadId: string }) => ({
          turn: { id: `turn-${params.threadId}`, status: "inProgress", items: [] },
        }));
      },
    });
    await harness.page.start();
    const transport = harness.transport;
    expect(harness.page.getSnapshot().activeThread?.id).toBe("t-new");
    transport.failingKinds.set("codex", "still starting");
    transport.drop("codex");
    await vi.advanceTimersByTimeAsync(0);

    expect(await harness.page.sendMessage("keep me")).toBe(false);
    const state = harness.page.getSnapshot();
    expect(state.error).toBe("Codex 尚未连接");
    expect(transport.requestsOf("turn/start")).toEqual([]);
    expect(state.activeThread?.turns.map((turn) => turn.id)).toEqual(["turn-1"]);
    expect(harness.transport.queueOperations.filter((op) => op.type === "enqueue")).toEqual([]);

    transport.failingKinds.delete("codex");
    await vi.advanceTimersByTimeAsync(1500);
    expect(harness.page.getSnapshot().connectedKinds).toContain("codex");
    expect(harness.page.getSnapshot().error).toBe("");
    expect(await harness.page.sendMessage("keep me")).toBe(true);
    expect(transport.requestsOf("turn/start")).toHaveLength(1);
  });
});

describe("settings changes", () => {
  async function connected(settings: Record<string, unknown> = {}) {
    harness = fakePage({
      settings,
      setup: (t) =>
        t
          .answer("thread/list", {
            data: [
              listed("run", { status: { type: "active" }, turns: [{ id: "live", status: "inProgress", items: [] }] }),
            ],
          })
          .answer("thread/resume", {
            thread: listed("run", {
              status: { type: "active" },
              turns: [{ id: "live", status: "inProgress", items: [] }],
            }),
          }),
    });
    await harness.page.start();
    return harness;
  }

  it.each([
    ["the model", { model: "gpt-5" }],
    ["the effort", { effort: "low" }],
    ["a shortcut", { keyboardShortcuts: { focusComposer: "Ctrl+K", sendNow: "Alt+Enter" } }],
    ["the approval policy of new threads", { approvalPolicy: "never" }],
    ["only push settings", { appPushEnabled: true, appPushDeviceIds: ["ab".repeat(32)] }],
  ])("editing %s never stops the running turn", async (_, change) => {
    const { page, bridge } = await connected();
    await expect(page.reconnectRuntime(change)).resolves.toBe(true);
    expect(bridge.callsOf("provider_stop")).toEqual([]);
    expect(harness.transports).toHaveLength(1);
    expect(harness.transport.disconnects).toBe(0);
    expect(page.getSnapshot().settings).toMatchObject(change);
    expect(JSON.parse(localStorage.getItem("quellmar.settings.v1")!)).toMatchObject(change);
  });

  it("push settings reach the native side", async () => {
    const { page, bridge } = await connected();
    const id = "cd".repeat(32);
    await page.reconnectRuntime({
      appPushEnabled: true,
      appPushDeviceIds: [id],
      appPushDevicePreferences: { [id]: { showTitle: false, showContent: true } },
    });
    expect(bridge.callsOf("configure_app_push").at(-1)).toEqual({
      enabled: true,
      devices: [{ id, showTitle: false, showContent: true }],
    });
  });

  it("adding a kind connects only that kind; the others keep running", async () => {
    const { page } = await connected();
    await expect(page.reconnectRuntime({ connectedProviders: ["codex", "cursor"] })).resolves.toBe(true);
    expect(harness.transports).toHaveLength(1);
    expect(harness.transport.selectionUpdates).toEqual([{ kinds: ["codex", "cursor"], defaultKind: "codex" }]);
    expect(page.getSnapshot().connectedKinds).toEqual(["codex", "cursor"]);
  });

  it("a changed Codex executable stops the agents and connects again", async () => {
    const { page, bridge } = await connected();
    await expect(page.reconnectRuntime({ codexBinary: "/opt/codex" })).resolves.toBe(true);
    expect(bridge.callsOf("provider_stop")).toHaveLength(1);
    expect(harness.transports).toHaveLength(2);
    expect(harness.transport.choice).toMatchObject({ codexBinary: "/opt/codex" });
  });

  describe("a running turn's words when the agents restart under it", () => {
    const PROMPT = { type: "userMessage", id: "u", content: [{ type: "text", text: "go" }] };
    const ticks = (n: number) => "tick ".repeat(n);
    const MINE = {
      id: "mine",
      name: "Mine",
      protocol: "openai-responses",
      baseUrl: "http://127.0.0.1:9/v1",
      credentialMode: "env",
      envKey: "MINE_KEY",
    };
    const answerOf = () =>
      harness.page
        .getSnapshot()
        .activeThread?.turns.at(-1)
        ?.items.filter((item) => item.type === "agentMessage")
        .map((item) => item.text)
        .join("");
    const streamed = (text: string) =>
      harness.transport.agent("codex", {
        method: "item/agentMessage/delta",
        params: { threadId: "run", turnId: "live", itemId: "msg", delta: text },
      });

    /**
     * The open conversation "run" streams into its running turn "live"; after
     * the restart the agent's copy of that turn (its resume answer) holds
     * `again`: as Codex keeps a message only once it is complete, no text.
     */
    async function streamingThenRestart(
      again: Record<string, unknown>,
      onStop?: () => void,
      restart: () => Promise<unknown> = () => harness.page.reconnectRuntime({ codexBinary: "/opt/codex" }),
    ) {
      const running = { id: "live", status: "inProgress", items: [PROMPT] };
      harness = fakePage({
        providerConfigs: { ...USABLE_CONFIGS, codex: [...USABLE_CONFIGS.codex, MINE] },
        setup: (t) =>
          t.answer("thread/list", { data: [listed("run", { status: { type: "active" } })] }).answer("thread/resume", {
            thread: listed("run", {
              status: { type: again.status === "inProgress" ? "active" : "idle" },
              turns: [harness?.transports.length > 1 ? { ...running, ...again } : running],
            }),
          }),
      });
      await harness.page.start();
      expect(harness.page.getSnapshot().activeThread?.id).toBe("run");
      streamed(ticks(30));
      harness.frames.run();
      // The last frame's words are not drawn yet when the settings change.
      streamed(ticks(2));
      if (onStop) harness.bridge.handle("provider_stop", () => (onStop(), null));
      await restart();
      expect(harness.transports).toHaveLength(2);
    }

    it.each([
      ["a changed Codex executable", undefined],
      [
        "the provider dialog's save",
        () =>
          harness.page.saveProviderSettings(harness.page.getSnapshot().settings.providerConfigs, {
            kind: "codex",
            supplierId: "mine",
          }),
      ],
    ])(
      "a turn that streams on through %s (the shared daemon kept) keeps what it showed and goes on",
      async (_, restart) => {
        await streamingThenRestart({ status: "inProgress", items: [PROMPT] }, undefined, restart);
        expect(answerOf()).toBe(ticks(32));
        streamed(ticks(3));
        harness.frames.run();
        expect(answerOf()).toBe(ticks(35));
        const turn = harness.page.getSnapshot().activeThread?.turns.at(-1);
        expect(turn?.status).toBe("inProgress");
        expect(turn?.items.map((item) => item.id)).toEqual(["u", "msg"]);
      },
    );

    it("a turn cut by the restart (Codex as the application's child) ends with its words and the stop's reason", async () => {
      // The native stop ends the killed agent's turn, as it does on a crash.
      await streamingThenRestart({ status: "interrupted", items: [PROMPT] }, () => {
        harness.transport.agent("codex", {
          method: "turn/completed",
          params: {
            threadId: "run",
            turn: { id: "live", items: [], status: "failed", error: { message: "Provider 已停止" } },
          },
        });
        harness.transport.agent("codex", {
          method: "thread/status/changed",
          params: { threadId: "run", status: { type: "idle" } },
        });
      });
      const shown = harness.page.getSnapshot().activeThread;
      expect(answerOf()).toBe(ticks(32));
      expect(shown?.turns.at(-1)?.status).not.toBe("inProgress");
      expect(shown?.turns.at(-1)?.error?.message).toBe("Provider 已停止");
      expect(shown?.status?.type).toBe("idle");
    });
  });

  it("turning the gateway on starts the gateway and leaves the agents alone", async () => {
    const { page, bridge } = await connected();
    await expect(page.reconnectRuntime({ gatewayEnabled: true })).resolves.toBe(true);
    expect(bridge.callsOf("start_gateway")).toEqual([{ provider: "codex", port: null, preventSystemSleep: false }]);
    expect(page.getSnapshot().gateway).toEqual({ running: true });
    expect(harness.transports).toHaveLength(1);
  });

  it.each([
    ["keeping the computer awake", false, { preventSystemSleep: true }, [true]],
    ["letting it sleep again", true, { preventSystemSleep: false }, [false]],
    ["a setting the gateway already follows", true, { preventSystemSleep: true, model: "gpt-5" }, []],
  ])("%s restarts the running gateway with it, leaving the agents alone", async (_, active, change, asked) => {
    const { page, bridge } = await connected();
    bridge.handle("get_gateway_status", () => ({ running: true, sleepPreventionActive: active }));
    bridge.handle("start_gateway", (args) => ({
      running: true,
      sleepPreventionActive: (args as { preventSystemSleep: boolean }).preventSystemSleep,
    }));
    await page.reconnectRuntime({ preventSystemSleep: active });
    page.shares.set({
      threadShares: [{ id: "s", threadId: "t", url: "https://x/share/s", createdAt: 1, title: null }],
    });
    bridge.handle("list_thread_shares", () => []);
    const order: string[] = [];
    bridge.handle("stop_gateway", () => {
      order.push("stop");
      return null;
    });
    bridge.handle("start_gateway", (args) => {
      order.push("start");
      return { running: true, sleepPreventionActive: (args as { preventSystemSleep: boolean }).preventSystemSleep };
    });
    await expect(page.reconnectRuntime(change)).resolves.toBe(true);
    expect(
      bridge.callsOf("start_gateway").map((args) => (args as { preventSystemSleep: boolean }).preventSystemSleep),
    ).toEqual(asked);
    // A start leaves a running gateway as it is: the change needs a stop
    // first, which takes the share pages with it.
    expect(order).toEqual(asked.flatMap(() => ["stop", "start"]));
    expect(page.getSnapshot().threadShares).toHaveLength(asked.length > 0 ? 0 : 1);
    if (asked.length > 0)
      expect(page.getSnapshot().gateway).toEqual({ running: true, sleepPreventionActive: asked[0] });
    expect(bridge.callsOf("provider_stop")).toEqual([]);
    expect(harness.transports).toHaveLength(1);
  });
});

describe("lists", () => {
  it("refreshModels drops a result that arrives for a replaced client", async () => {
    harness = fakePage();
    await harness.page.start();
    const gate = harness.transport.hold("model/list");
    const refresh = harness.page.refreshModels();
    await connectRuntime(harness.page, harness.page.getSnapshot().settings);
    gate.resolve(undefined);
    await expect(refresh).resolves.toBe(false);
  });

  it("while a kind reconnects its conversations stay listed, the open one too, until a list of its own arrives", async () => {
    harness = fakePage({
      settings: { provider: "codex", connectedProviders: ["codex", "cursor"] },
      setup: (t) => {
        twoConversations(t);
        t.answer("thread/list", {
          data: [listed("c1", { provider: "codex", updatedAt: 300 }), listed("k1", { provider: "cursor" })],
          nextCursor: null,
        });
      },
    });
    await harness.page.start();
    await harness.page.selectThread("k1");
    const t = harness.transport;
    const listedIds = () => harness.page.getSnapshot().threads.map((thread) => thread.id);
    expect(listedIds()).toEqual(["c1", "k1"]);

    t.drop("cursor");
    t.answer("thread/list", {
      data: [listed("c1", { provider: "codex" })],
      nextCursor: null,
      unlistedKinds: ["cursor"],
    });
    await refreshThreadList(harness.page);
    expect(listedIds()).toEqual(["c1", "k1"]);
    expect(harness.page.getSnapshot().activeThread?.id).toBe("k1");

    // Cursor's own list says the conversation is gone.
    t.answer("thread/list", { data: [listed("c1", { provider: "codex" })], nextCursor: null, unlistedKinds: [] });
    await refreshThreadList(harness.page);
    expect(listedIds()).toEqual(["c1"]);
  });

  it("skills of the open folder are listed when connected, merged, without disabled ones, sorted", async () => {
    harness = fakePage({
      setup: (t) => {
        twoConversations(t);
        t.answer("skills/list", {
          data: [
            {
              cwd: "/work",
              skills: [
                { name: "b", path: "/s/b", description: "B", scope: "repo", interface: { displayName: "Zeta" } },
                { name: "a", path: "/s/a", description: "A", scope: "user" },
                { name: "off", path: "/s/off", enabled: false },
              ],
            },
            { cwd: "/work", skills: [{ name: "a", path: "/s/a", description: "A2", scope: "user" }] },
          ],
        });
      },
    });
    await harness.page.start();
    await settle();
    expect(harness.transport.requestsOf("skills/list").at(-1)).toEqual({ cwds: ["/work"], forceReload: false });
    expect(harness.page.getSnapshot().skills.map((s) => [s.name, s.description])).toEqual([
      ["a", "A2"],
      ["b", "B"],
    ]);
  });
});

describe("the browser demo", () => {
  it("without the shell bridge the page shows the demo conversation, without any command", async () => {
    harness = fakePage({ inShell: false, providerConfigs: null });
    harness.bridge.calls.length = 0;
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(state.platform).toEqual({ os: "browser", family: "web", isMobile: false, version: "dev" });
    expect(harness.transport.choice).toEqual({ mode: "demo" });
    expect(state.connection).toBe("connected");
    expect(harness.bridge.calls).toEqual([]);
  });
});

describe("the gateway at connection", () => {
  it.each([
    ["its state cannot be read", { gatewayEnabled: false }, "get_gateway_status", ""],
    ["it does not start", { gatewayEnabled: true }, "start_gateway", "无法启动网关: 端口被占用"],
  ])("when %s, the agents stay connected", async (_, settings, failing, banner) => {
    harness = fakePage({ settings });
    harness.bridge.handle(failing, () => {
      throw new Error("无法启动网关: 端口被占用");
    });
    await harness.page.start();
    const state = harness.page.getSnapshot();
    expect(state.connection).toBe("connected");
    expect(state.gateway).toEqual({ running: false });
    expect(state.error).toBe(banner);
    expect(state.settings.gatewayEnabled).toBe(settings.gatewayEnabled);
  });

  it("a gateway the settings want is started with the default kind and the sleep setting", async () => {
    harness = fakePage({ settings: { gatewayEnabled: true, preventSystemSleep: true } });
    await harness.page.start();
    expect(harness.bridge.callsOf("start_gateway")).toEqual([
      { provider: "codex", port: null, preventSystemSleep: true },
    ]);
    expect(harness.page.getSnapshot().gateway).toEqual({ running: true });
  });
});

describe("settings changes while disconnected", () => {
  it("editing the model starts nothing; a changed kind selection connects", async () => {
    harness = fakePage({ providerConfigs: null });
    await harness.page.start();
    await harness.page.reconnectRuntime({ model: "gpt-5" });
    expect(harness.transports).toHaveLength(0);
    await harness.page.reconnectRuntime({ connectedProviders: ["cursor"], provider: "cursor" });
    expect(harness.transports).toHaveLength(1);
    expect(harness.transport.choice).toMatchObject({ providers: ["cursor"] });
  });
});

describe("events dropped on the way", () => {
  it("the open conversation and the list are read again", async () => {
    harness = fakePage({
      setup: (t) => {
        twoConversations(t);
        t.answer("thread/read", (params: { threadId: string }) => ({ thread: listed(params.threadId) }));
      },
    });
    await harness.page.start();
    const reads = harness.transport.requestsOf("thread/read").length;
    const lists = harness.transport.requestsOf("thread/list").length;
    harness.transport.emitEventsDropped();
    await settle();
    const reread = harness.transport.requestsOf("thread/read").slice(reads);
    expect(reread.map((p) => p.threadId)).toContain("t-new");
    expect(harness.transport.requestsOf("thread/list").length).toBeGreaterThan(lists);
  });
});

describe("the running conversation's re-read", () => {
  it("is read every second while it runs, not while its turn's events keep coming, and again once they stop", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    harness = fakePage({
      setup: (t) => {
        twoConversations(t);
        t.answer("thread/resume", (params: { threadId: string }) => ({
          thread: listed(params.threadId, {
            status: { type: "active" },
            turns: [{ id: "turn-1", status: "inProgress", items: [{ type: "agentMessage", id: "a", text: "" }] }],
          }),
        }));
        t.answer("thread/read", (params: { threadId: string }) => ({ thread: listed(params.threadId) }));
        t.answer("thread/turns/list", {
          data: [{ id: "turn-1", status: "inProgress", items: [{ type: "agentMessage", id: "a", text: "" }] }],
          nextCursor: null,
        });
      },
    });
    await harness.page.start();
    const reads = () => harness.transport.requestsOf("thread/read").length;
    const delta = (text: string) =>
      harness.transport.agent("codex", {
        method: "item/agentMessage/delta",
        params: { threadId: "t-new", turnId: "turn-1", itemId: "a", delta: text },
      });

    // Quiet: one read a second.
    const quiet = reads();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(reads() - quiet).toBe(3);

    // Streaming: none while the deltas come.
    const streaming = reads();
    for (let i = 0; i < 30; i++) {
      delta(`${i} `);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(reads()).toBe(streaming);

    // The stream stops: read again within two rounds.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(reads()).toBeGreaterThan(streaming);
  });
});
