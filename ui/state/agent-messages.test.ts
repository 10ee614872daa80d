import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { JsonObject } from "../lib/json";
import { taskStatusBadge } from "../lib/task-list";
import { setShell } from "../native/shell";
import type { Approval } from "./approvals";
import { fakePage, settle, type FakePage } from "./testing/fake-page";
import { updateActiveThread } from "./threads";

const OPEN = "open-thread";
const OTHER = "other-thread";

const thread = (id: string, turns: unknown[] = [], extra: JsonObject = {}) => ({
  id,
  preview: id,
  cwd: "/work",
  createdAt: 100,
  updatedAt: 200,
  status: { type: "idle" },
  turns,
  ...extra,
});
const turn = (id: string, status = "completed", items: unknown[] = []) => ({ id, status, error: null, items });

let harness: FakePage;

/** A connected page with two conversations; OPEN is open with one running turn. */
async function connectedPage(): Promise<FakePage> {
  harness = fakePage({
    settings: { connectedProviders: ["codex", "cursor"] },
    setup: (t) =>
      t
        .answer("thread/list", {
          data: [
            thread(OPEN, [turn("live", "inProgress")], { updatedAt: 300 }),
            thread(OTHER, [turn("o1")], { provider: "cursor" }),
          ],
        })
        .answer("thread/resume", { thread: thread(OPEN, [turn("done"), turn("live", "inProgress")]) })
        .answer("thread/read", (params: { threadId: string }) => ({ thread: thread(params.threadId, [turn("done")]) })),
  });
  await harness.page.start();
  expect(harness.page.getSnapshot().activeThread?.id).toBe(OPEN);
  harness.transport.requests.length = 0;
  harness.transport.queueOperations.length = 0;
  return harness;
}

const request = (method: string, params: JsonObject, id: unknown = 7) => ({ id, method, params });
const note = (method: string, params: JsonObject) => ({ method, params });
const state = () => harness.page.getSnapshot();
const openTurns = () => state().activeThread!.turns;

beforeEach(() => {
  localStorage.clear();
});

afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
  vi.useRealTimers();
});

describe("approvals and questions", () => {
  it.each([
    [
      "a command with a network host",
      "item/commandExecution/requestApproval",
      {
        threadId: OPEN,
        turnId: "live",
        itemId: "c1",
        command: "curl x",
        cwd: "/w",
        reason: "net",
        networkApprovalContext: { host: "x.org", protocol: 443 },
        availableDecisions: ["accept"],
      },
      {
        kind: "command",
        title: "允许网络访问",
        networkApprovalContext: { host: "x.org", protocol: "" },
        command: "curl x",
        availableDecisions: ["accept"],
      },
    ],
    [
      "a command without a host",
      "item/commandExecution/requestApproval",
      { threadId: OPEN, turnId: "live", itemId: "c1", command: "ls" },
      { kind: "command", title: "允许执行命令", networkApprovalContext: null },
    ],
    [
      "a file change",
      "item/fileChange/requestApproval",
      { threadId: OPEN, turnId: "live", itemId: "f", grantRoot: "/w" },
      { kind: "file-change", title: "允许修改文件", grantRoot: "/w" },
    ],
    [
      "extra permissions",
      "item/permissions/requestApproval",
      { threadId: OPEN, turnId: 3, itemId: "p", permissions: { network: true } },
      { kind: "permissions", title: "允许额外权限", turnId: "3", permissions: { network: true } },
    ],
    [
      "an MCP elicitation with defaults",
      "mcpServer/elicitation/request",
      { threadId: OPEN },
      {
        kind: "mcp",
        title: "MCP 请求确认",
        reason: "MCP 请求你的确认",
        itemId: "mcp-7",
        turnId: "",
        mcpRequest: {
          method: "mcpServer/elicitation/request",
          serverName: "MCP",
          mode: "confirmation",
          message: "MCP 请求你的确认",
          url: null,
          elicitationId: null,
          meta: null,
          requestedSchema: null,
          rawParams: { threadId: OPEN },
        },
      },
    ],
    [
      "a browser tool without a title",
      "item/tool/browser/requestApproval",
      { threadId: OPEN, toolName: "browser" },
      { kind: "tool", title: "允许访问网页", itemId: "browser", reason: null },
    ],
    [
      "a named tool",
      "item/dynamicTool/requestApproval",
      { threadId: OPEN, tool: "figma", turnId: "live" },
      { kind: "tool", title: "允许使用 figma", itemId: "figma" },
    ],
    [
      "a tool without a name",
      "item/x/requestApproval",
      { threadId: OPEN },
      { kind: "tool", title: "允许使用工具", itemId: "tool" },
    ],
  ])("%s", async (_, method, params, expected) => {
    await connectedPage();
    harness.transport.agent("codex", request(method, params));
    expect(state().approvals).toEqual([
      expect.objectContaining({ id: 7, provider: "codex", threadId: OPEN, ...expected }),
    ]);
  });

  it("a request without a thread is filed under the conversation that holds its turn", async () => {
    await connectedPage();
    harness.transport.agent("cursor", request("item/commandExecution/requestApproval", { turnId: "o1" }));
    expect(state().approvals[0].threadId).toBe(OTHER);
    harness.transport.agent("cursor", request("item/commandExecution/requestApproval", { turnId: "nowhere" }, 8));
    expect(state().approvals[1].threadId).toBe(OPEN);
  });

  it("the same id from two agents is two requests; each answer goes to the agent that asked", async () => {
    await connectedPage();
    const ask = request("item/commandExecution/requestApproval", { threadId: OPEN, turnId: "live" }, 1);
    harness.transport.agent("codex", ask);
    harness.transport.agent("cursor", ask);
    harness.transport.agent("cursor", ask); // a repeat replaces, it does not add
    expect(state().approvals.map((a) => a.provider)).toEqual(["codex", "cursor"]);

    await harness.page.decideApproval(state().approvals[1], "decline");
    expect(harness.transport.answers).toEqual([{ id: 1, result: { decision: "decline" }, kind: "cursor" }]);
    expect(state().approvals.map((a) => a.provider)).toEqual(["codex"]);

    harness.transport.agent("cursor", note("serverRequest/resolved", { requestId: 1 }));
    expect(state().approvals.map((a) => a.provider)).toEqual(["codex"]);
    harness.transport.agent("codex", note("serverRequest/resolved", { requestId: 1 }));
    expect(state().approvals).toEqual([]);
  });

  it.each([
    [
      "an MCP URL elicitation accepted answers content null",
      "mcpServer/elicitation/request",
      { mode: "url", url: "https://x" },
      "accept",
      { action: "accept", content: null, _meta: null },
    ],
    [
      "an MCP form accepted sends the form",
      "mcpServer/elicitation/request",
      { requestedSchema: {} },
      "accept",
      { action: "accept", content: { a: 1 }, _meta: null },
    ],
    [
      "an MCP declined",
      "mcpServer/elicitation/request",
      {},
      "decline",
      { action: "decline", content: null, _meta: null },
    ],
    [
      "permissions declined",
      "item/permissions/requestApproval",
      { permissions: { x: 1 } },
      "decline",
      { permissions: {}, scope: "turn" },
    ],
    [
      "permissions accepted",
      "item/permissions/requestApproval",
      { permissions: { x: 1 } },
      "accept",
      { permissions: { x: 1 }, scope: "turn" },
    ],
    ["a command", "item/commandExecution/requestApproval", {}, "accept", { decision: "accept" }],
  ])("%s", async (_, method, params, decision, result) => {
    await connectedPage();
    harness.transport.agent("codex", request(method, { threadId: OPEN, turnId: "live", ...params }));
    await harness.page.decideApproval(state().approvals[0], decision, { a: 1 });
    expect(harness.transport.answers).toEqual([{ id: 7, result, kind: "codex" }]);
    expect(state().approvals).toEqual([]);
  });

  it("a failed answer keeps the approval and shows the failure", async () => {
    await connectedPage();
    harness.transport.respondWith = () => {
      throw new Error("Codex 尚未连接");
    };
    harness.transport.agent("codex", request("item/fileChange/requestApproval", { threadId: OPEN }));
    await harness.page.decideApproval(state().approvals[0], "accept");
    expect(state().approvals).toHaveLength(1);
    expect(state().error).toBe("Codex 尚未连接");
  });

  it("after 'acceptAndAutoApprove' the turn's pending and later approvals are answered without being shown; a form is still shown", async () => {
    await connectedPage();
    const t = harness.transport;
    t.agent("codex", request("item/commandExecution/requestApproval", { threadId: OPEN, turnId: "live" }, 1));
    t.agent("codex", request("item/fileChange/requestApproval", { threadId: OPEN, turnId: "live" }, 2));
    await harness.page.decideApproval(state().approvals[0], "acceptAndAutoApprove");
    expect(t.answers.map((a) => [a.id, a.result])).toEqual([
      [1, { decision: "accept" }],
      [2, { decision: "accept" }],
    ]);
    expect(state().sessionAutoApproveTurnIds).toEqual(["live"]);

    t.agent("codex", request("item/commandExecution/requestApproval", { threadId: OPEN, turnId: "live" }, 3));
    await settle();
    expect(t.answers.map((a) => a.id)).toEqual([1, 2, 3]);
    t.agent(
      "codex",
      request(
        "mcpServer/elicitation/request",
        { threadId: OPEN, turnId: "live", requestedSchema: { type: "object" } },
        4,
      ),
    );
    await settle();
    expect(state().approvals.map((a: Approval) => a.id)).toEqual([4]);

    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: turn("live") }));
    expect(state().sessionAutoApproveTurnIds).toEqual([]);
  });

  it("a failed 'acceptAndAutoApprove' takes the turn out of the set again", async () => {
    await connectedPage();
    harness.transport.respondWith = () => {
      throw new Error("broken pipe");
    };
    harness.transport.agent(
      "codex",
      request("item/commandExecution/requestApproval", { threadId: OPEN, turnId: "live" }),
    );
    await harness.page.decideApproval(state().approvals[0], "acceptAndAutoApprove");
    expect(state().sessionAutoApproveTurnIds).toEqual([]);
    expect(state().approvals).toHaveLength(1);
  });

  it("questions replace by id, are answered in the agent's form, and leave when resolved", async () => {
    await connectedPage();
    const ask = request(
      "item/tool/requestUserInput",
      { threadId: OPEN, turnId: "live", itemId: "q", questions: [{ id: "color" }] },
      "q-1",
    );
    harness.transport.agent("grok", ask);
    harness.transport.agent("grok", request("item/tool/requestUserInput", { turnId: "live" }, "q-2"));
    harness.transport.agent("grok", ask);
    expect(state().inputRequests.map((r) => r.id)).toEqual(["q-2", "q-1"]);
    await harness.page.answerInputRequest(state().inputRequests[1], { color: ["blue"] });
    expect(harness.transport.answers).toEqual([
      { id: "q-1", result: { answers: { color: { answers: ["blue"] } } }, kind: "grok" },
    ]);
    harness.transport.agent("grok", note("serverRequest/resolved", { requestId: "q-2" }));
    expect(state().inputRequests).toEqual([]);
  });
});

describe("conversation notifications", () => {
  it("thread/started lists a new conversation, tagged with its kind, keeping the list order", async () => {
    await connectedPage();
    harness.transport.agent("cursor", note("thread/started", { thread: thread("fresh", [], { updatedAt: 50 }) }));
    expect(state().threads.map((t) => [t.id, t.provider])).toEqual([
      [OPEN, undefined],
      [OTHER, "cursor"],
      ["fresh", "cursor"],
    ]);
    expect(harness.page.threads.localThreadIds.has("fresh")).toBe(true);
  });

  it("a look-alike of a conversation being created is hidden as a candidate", async () => {
    await connectedPage();
    harness.page.threads.pendingCreation = {
      provider: "codex",
      cwd: "/work/",
      startedAtMs: Date.now(),
      candidateIds: new Set(),
      canonicalId: null,
      mode: "start",
    };
    harness.transport.agent(
      "codex",
      note("thread/started", { thread: thread("twin", [], { createdAt: Math.floor(Date.now() / 1000) }) }),
    );
    expect(state().threads.map((t) => t.id)).not.toContain("twin");
    expect(harness.page.threads.pendingCreation.candidateIds).toEqual(new Set(["twin"]));
  });

  it.each([
    ["thread/archived", OTHER],
    ["thread/deleted", OPEN],
  ])("%s removes the conversation and its requests", async (method, id) => {
    await connectedPage();
    harness.transport.agent("codex", request("item/fileChange/requestApproval", { threadId: id }));
    harness.transport.agent("codex", note(method, { threadId: id }));
    expect(state().threads.map((t) => t.id)).not.toContain(id);
    expect(state().approvals).toEqual([]);
    expect(harness.transport.queueOperations).toContainEqual({ type: "removeThread", threadId: id });
    if (id === OPEN) expect(state().activeThread).toBeNull();
  });

  it.each([
    ["a delete removes the conversation's shares", "thread/deleted", null, [{ threadId: OTHER }], ["s-open"], ""],
    ["an archive keeps them", "thread/archived", null, [], ["s-other", "s-open"], ""],
    [
      "a failed clean-up is shown",
      "thread/deleted",
      "share store locked",
      [{ threadId: OTHER }],
      ["s-other", "s-open"],
      "会话已删除，但分享链接清理失败：share store locked",
    ],
  ])("from another client, %s", async (_, method, failure, deletes, kept, banner) => {
    await connectedPage();
    const share = (id: string, threadId: string) => ({
      id,
      threadId,
      title: id,
      url: `https://x/share/${id}`,
      createdAt: 1,
    });
    harness.page.shares.set({ threadShares: [share("s-other", OTHER), share("s-open", OPEN)] });
    harness.bridge.handle("delete_thread_shares", () => {
      if (failure) throw new Error(failure);
      return 1;
    });
    harness.transport.agent("codex", note(method, { threadId: OTHER }));
    await settle();
    expect(harness.bridge.callsOf("delete_thread_shares")).toEqual(deletes);
    expect(state().threadShares.map((s) => s.id)).toEqual(kept);
    expect(state().error).toBe(banner);
  });

  it("thread/unarchived refreshes the list", async () => {
    await connectedPage();
    harness.transport.agent("codex", note("thread/unarchived", { threadId: OTHER }));
    expect(harness.transport.requestsOf("thread/list")).toHaveLength(1);
  });

  it("thread/closed, thread/name/updated and thread/status/changed change the conversation", async () => {
    await connectedPage();
    const dispatched = vi.spyOn(harness.page, "dispatchQueue");
    const t = harness.transport;
    t.agent("codex", note("thread/closed", { threadId: OTHER }));
    expect(state().threads.find((x) => x.id === OTHER)?.status).toEqual({ type: "notLoaded" });
    t.agent("codex", note("thread/name/updated", { threadId: OPEN, name: "Renamed" }));
    expect(state().activeThread?.name).toBe("Renamed");
    t.agent("codex", note("thread/name/updated", { threadId: OPEN }));
    expect(state().activeThread?.name).toBe("");
    t.agent(
      "codex",
      note("thread/status/changed", { threadId: OPEN, status: { type: "active", activeFlags: ["waitingOnApproval"] } }),
    );
    expect(state().activeThread?.status).toEqual({ type: "active", activeFlags: ["waitingOnApproval"] });
    expect(t.requestsOf("thread/read")).toHaveLength(0);
    t.agent("codex", note("thread/status/changed", { threadId: OPEN, status: { type: "idle" } }));
    // The open conversation is read without the turns it shows; this agent answers them anyway.
    expect(t.requestsOf("thread/read")).toEqual([{ threadId: OPEN, includeTurns: false, cwd: "/work" }]);
    expect(dispatched).toHaveBeenCalledWith(OPEN);
  });

  it.each([
    ["cursor", "cursor", [{ name: "review", description: "Review", inputHint: null }]],
    ["codex", "codex", undefined],
    ["grok, for a Cursor conversation", "grok", undefined],
  ])("quellmar/commands/updated from %s", async (_, provider, expected) => {
    await connectedPage();
    updateActiveThread(harness.page, (t) => ({ ...t, provider: "cursor" }));
    harness.transport.agent(
      "cursor",
      note("quellmar/commands/updated", {
        threadId: OPEN,
        provider,
        commands: [{ name: " //review ", description: "Review" }, { name: "  " }, "x"],
      }),
    );
    expect(state().activeThread?.availableCommands).toEqual(expected);
  });

  it("error adds a turn error to the named turn, else to the last one", async () => {
    await connectedPage();
    harness.transport.agent(
      "codex",
      note("error", { threadId: OPEN, error: { message: "rate limited", additionalDetails: 5 }, willRetry: true }),
    );
    harness.transport.agent("codex", note("error", { error: "not an object" }));
    const items = openTurns().at(-1)!.items;
    expect(items).toEqual([
      {
        type: "turnError",
        id: "live-error-1",
        error: { message: "rate limited", codexErrorInfo: undefined, additionalDetails: null, willRetry: true },
      },
      {
        type: "turnError",
        id: "live-error-2",
        error: {
          message: "Provider 返回了未知错误",
          codexErrorInfo: undefined,
          additionalDetails: null,
          willRetry: false,
        },
      },
    ]);
  });

  it("turn/started and turn/completed on the open conversation", async () => {
    await connectedPage();
    const dispatched = vi.spyOn(harness.page, "dispatchQueue");
    const t = harness.transport;
    t.agent("codex", note("turn/started", { threadId: OPEN, turn: turn("t2", "inProgress") }));
    expect(openTurns().map((x) => x.id)).toEqual(["done", "live", "t2"]);
    expect(state().activeThread?.status?.type).toBe("active");
    expect(harness.page.threads.liveTurnIds.has("t2")).toBe(true);

    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: turn("t2") }));
    expect(openTurns().at(-1)?.status).toBe("completed");
    expect(harness.page.threads.liveTurnIds.has("t2")).toBe(false);
    expect(t.queueOperations).toContainEqual({ type: "markThreadRead", threadId: OPEN });
    expect(dispatched).toHaveBeenCalledWith(OPEN);
    await settle();
    expect(t.requestsOf("thread/read").map((p) => p.threadId)).toEqual([OPEN]);
    expect(t.requestsOf("thread/list").length).toBeGreaterThan(0);
  });

  it("a stopped turn stays stopped whatever of it comes late; a new turn still shows running", async () => {
    await connectedPage();
    const t = harness.transport;
    const badge = () =>
      taskStatusBadge(state().activeThread!, { queued: false, approval: false, inputRequest: false, unread: false })
        ?.label;
    const answer = { type: "agentMessage", id: "a", text: "partial" };
    const tool = { type: "commandExecution", id: "c", command: "make" };
    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: turn("live", "interrupted", [answer]) }));
    t.agent("codex", note("thread/status/changed", { threadId: OPEN, status: { type: "idle" } }));
    await settle(20);
    expect(badge()).toBe("已中断");
    // What the agent sent before it took the stop in, reaching the page after the end.
    const late = [
      note("turn/started", { threadId: OPEN, turn: turn("live", "inProgress") }),
      note("item/started", { threadId: OPEN, turnId: "live", item: { type: "reasoning", id: "r", summary: [] } }),
      note("item/started", { threadId: OPEN, turnId: "live", item: { ...tool, status: "inProgress" } }),
      note("item/agentMessage/delta", { threadId: OPEN, turnId: "live", itemId: "a", delta: " more" }),
      note("item/completed", { threadId: OPEN, turnId: "live", item: { ...answer, text: "partial more" } }),
    ];
    for (const message of late) t.agent("codex", message);
    harness.frames.run();
    await settle(20);
    expect(openTurns().map((x) => [x.id, x.status])).toEqual([
      ["done", "completed"],
      ["live", "interrupted"],
    ]);
    expect(openTurns()[1].items.find((i) => i.id === "c")?.status).toBe("failed");
    expect(state().activeThread?.status?.type).toBe("idle");
    expect(harness.page.threads.liveTurnIds.has("live")).toBe(false);
    expect(badge()).toBe("已中断");

    t.agent("codex", note("turn/started", { threadId: OPEN, turn: turn("next", "inProgress") }));
    expect(openTurns().at(-1)).toMatchObject({ id: "next", status: "inProgress" });
    expect(badge()).toBe("思考中");
  });

  it("a tool still running when its turn fails or stops is shown failed, also after a read that says it runs", async () => {
    await connectedPage();
    const t = harness.transport;
    const running = { type: "commandExecution", id: "build", command: "make", status: "inProgress" };
    const dynamic = { type: "dynamicToolCall", id: "look", tool: "Read", status: "inProgress", success: null };
    t.agent("cursor", note("turn/started", { threadId: OPEN, turn: turn("live", "inProgress") }));
    expect(state().activeThread?.status?.type).toBe("active");
    for (const item of [running, dynamic])
      t.agent("cursor", note("item/started", { threadId: OPEN, turnId: "live", item }));
    // The end names no items: the page settles its own.
    t.agent("cursor", note("turn/completed", { threadId: OPEN, turn: turn("live", "failed") }));
    // Nothing runs any more: the conversation is idle without waiting for a read.
    expect(state().activeThread?.status).toEqual({ type: "idle" });
    const settled = () =>
      openTurns()
        .find((x) => x.id === "live")
        ?.items.map((i) => [i.id, i.status, i.success]);
    expect(settled()).toEqual([
      ["build", "failed", undefined],
      ["look", "failed", false],
    ]);
    // A read from an agent's memory that never heard the end.
    t.answer("thread/read", { thread: thread(OPEN, [turn("done"), turn("live", "inProgress", [running, dynamic])]) });
    await settle();
    expect(t.requestsOf("thread/read").length).toBeGreaterThan(0);
    expect(settled()).toEqual([
      ["build", "failed", undefined],
      ["look", "failed", false],
    ]);
  });

  it("turn/completed of another conversation updates its entry and dispatches its queue even without a turn", async () => {
    await connectedPage();
    const dispatched = vi.spyOn(harness.page, "dispatchQueue");
    harness.transport.agent("cursor", note("turn/completed", { threadId: OTHER }));
    expect(dispatched).toHaveBeenCalledWith(OTHER);
    expect(harness.transport.queueOperations).toEqual([]);
  });

  it.each([
    ["an agent that lists turns", true, [false]],
    ["an agent that cannot", false, [false, true]],
  ])("a turn that ends in a conversation not open has it read once, by %s", async (_, lists, includeTurns) => {
    await connectedPage();
    const t = harness.transport;
    const said = (id: string) => [{ type: "agentMessage", id: `${id}-a`, text: id }];
    const listedTurns = [turn("o1", "completed", said("o1")), turn("o2", "completed", said("o2"))];
    t.answer("thread/read", (params: { threadId: string; includeTurns: boolean }) => ({
      thread: thread(params.threadId, params.includeTurns ? listedTurns : []),
    }));
    if (lists) t.answer("thread/turns/list", () => ({ data: listedTurns, nextCursor: null }));
    t.agent("cursor", note("turn/completed", { threadId: OTHER, turn: turn("o2") }));
    await harness.page.threads.threadReads.get(OTHER);
    const reads = t.requestsOf("thread/read").filter((p) => p.threadId === OTHER);
    expect(reads.map((p) => p.includeTurns)).toEqual(includeTurns);
    expect(harness.page.threads.turnCache.get(OTHER)?.map((x) => x.id)).toEqual(["o1", "o2"]);
  });

  it.each([
    [
      "grok",
      "Invalid API key provided",
      "Invalid API key provided。请检查 Provider → Grok 中注入的 XAI_API_KEY 后重连",
    ],
    ["grok", "missing XAI_API_KEY (Provider → Grok)", "missing XAI_API_KEY (Provider → Grok)"],
    ["grok", "network down", ""],
    ["cursor", "Invalid API key provided", ""],
    ["codex", "Incorrect API key provided", ""],
  ] as const)("a %s turn ending with %j", async (kind, message, banner) => {
    await connectedPage();
    harness.transport.agent(
      kind,
      note("turn/completed", { threadId: OPEN, turn: { ...turn("live", "failed"), error: { message } } }),
    );
    expect(state().error).toBe(banner);
  });

  it("item/started and item/completed apply to the open conversation only; a user item acknowledges its queued prompt", async () => {
    await connectedPage();
    const t = harness.transport;
    t.agent(
      "codex",
      note("item/started", { threadId: OTHER, turnId: "o1", item: { type: "agentMessage", id: "z", text: "" } }),
    );
    expect(openTurns().flatMap((x) => x.items)).toEqual([]);
    t.agent(
      "codex",
      note("item/completed", {
        threadId: OPEN,
        turnId: "live",
        item: { type: "userMessage", id: "u1", clientId: "queued-1", content: [{ type: "text", text: "hi" }] },
      }),
    );
    expect(
      openTurns()
        .at(-1)
        ?.items.map((i) => i.id),
    ).toEqual(["u1"]);
    expect(t.queueOperations).toContainEqual({ type: "acknowledge", messageIds: ["queued-1"] });
    t.agent("codex", note("item/started", { threadId: OPEN, turnId: "live", item: "garbage" }));
    expect(openTurns().at(-1)?.items.at(-1)).toMatchObject({ type: "unknown", id: "unknown-0" });
  });

  it("skills/changed lists the skills again; quellmar/share/changed reads the shares", async () => {
    await connectedPage();
    harness.transport.agent("codex", note("skills/changed", {}));
    expect(harness.transport.requestsOf("skills/list")).toEqual([{ cwds: ["/work"], forceReload: false }]);
    const before = harness.bridge.callsOf("list_thread_shares").length;
    harness.transport.agent("codex", note("quellmar/share/changed", {}));
    await settle();
    expect(harness.bridge.callsOf("list_thread_shares")).toHaveLength(before + 1);
  });

  it("messages without a method, and unknown methods, change nothing", async () => {
    await connectedPage();
    const before = state();
    harness.transport.agent("codex", { id: 3, result: {} });
    harness.transport.agent("codex", note("account/updated", { threadId: OPEN }));
    harness.transport.agent("codex", request("turn/completed", { threadId: "nowhere" }, 9));
    expect(state()).toBe(before);
  });
});

describe("streamed deltas", () => {
  const delta = (method: string, params: JsonObject) => note(method, { threadId: OPEN, turnId: "live", ...params });

  it("four hundred deltas within one frame change the open conversation once, with the joined text", async () => {
    await connectedPage();
    let changes = 0;
    let last = state().activeThread;
    harness.page.subscribe(() => {
      if (state().activeThread !== last) changes += 1;
      last = state().activeThread;
    });
    for (let i = 0; i < 400; i++)
      harness.transport.agent("codex", delta("item/agentMessage/delta", { itemId: "a", delta: `${i % 10}` }));
    expect(changes).toBe(0);
    expect(harness.frames.requested).toBe(1);
    harness.frames.run();
    expect(changes).toBe(1);
    expect(openTurns().at(-1)?.items).toEqual([{ type: "agentMessage", id: "a", text: "0123456789".repeat(40) }]);
  });

  it("every kind of delta lands in its item, keyed by item, kind and index", async () => {
    await connectedPage();
    const t = harness.transport;
    t.agent("codex", delta("item/reasoning/summaryTextDelta", { itemId: "r", delta: "one", summaryIndex: 1 }));
    t.agent("codex", delta("item/reasoning/textDelta", { itemId: "r", delta: "deep" }));
    t.agent("codex", delta("item/plan/delta", { itemId: "p", delta: "1. " }));
    t.agent("codex", delta("item/commandExecution/outputDelta", { itemId: "c", delta: "out" }));
    t.agent("codex", delta("item/reasoning/summaryTextDelta", { itemId: "r", delta: " more", summaryIndex: 1 }));
    t.agent("codex", note("item/plan/delta", { threadId: OTHER, turnId: "o1", itemId: "x", delta: "ignored" }));
    harness.frames.run();
    expect(openTurns().at(-1)?.items).toEqual(
      [
        { type: "reasoning", id: "r", summary: ["", "one more"], content: [] },
        { type: "plan", id: "p", text: "1. " },
        {
          type: "commandExecution",
          id: "c",
          command: "执行命令",
          cwd: "/work",
          status: "inProgress",
          aggregatedOutput: "out",
          exitCode: null,
          durationMs: null,
        },
      ].map((item, i) => (i === 0 ? { ...item, content: ["deep"] } : item)),
    );
  });

  it("an item that starts or completes applies the buffered text first, keeping the agent's order", async () => {
    await connectedPage();
    const t = harness.transport;
    t.agent("codex", delta("item/agentMessage/delta", { itemId: "a", delta: "Hello" }));
    t.agent("codex", delta("item/agentMessage/delta", { itemId: "a", delta: " world" }));
    t.agent(
      "codex",
      note("item/completed", {
        threadId: OPEN,
        turnId: "live",
        item: { type: "agentMessage", id: "a", text: "Hello" },
      }),
    );
    expect(openTurns().at(-1)?.items).toEqual([{ type: "agentMessage", id: "a", text: "Hello world" }]);
    t.agent("codex", delta("item/agentMessage/delta", { itemId: "b", delta: "Next" }));
    t.agent(
      "codex",
      note("item/started", { threadId: OPEN, turnId: "live", item: { type: "plan", id: "p", text: "" } }),
    );
    harness.frames.run();
    expect(
      openTurns()
        .at(-1)
        ?.items.map((i) => i.id),
    ).toEqual(["a", "b", "p"]);
  });

  it("a delta that comes after its turn ended leaves the turn ended, and the next read shows the agent's text", async () => {
    await connectedPage();
    const t = harness.transport;
    t.agent("codex", note("turn/completed", { threadId: OPEN, turn: turn("live") }));
    await settle(20);
    t.agent("codex", delta("item/agentMessage/delta", { itemId: "a", delta: "stray" }));
    harness.frames.run();
    expect(openTurns().at(-1)).toMatchObject({ id: "live", status: "completed" });
    const told = [
      turn("done"),
      turn("live", "completed", [{ type: "agentMessage", id: "a", text: "the whole answer" }]),
    ];
    t.answer("thread/read", { thread: thread(OPEN, told) }).answer("thread/turns/list", { data: told });
    t.agent("codex", note("thread/status/changed", { threadId: OPEN, status: { type: "idle" } }));
    await settle(40);
    expect(openTurns().at(-1)).toMatchObject({
      id: "live",
      status: "completed",
      items: [{ text: "the whole answer" }],
    });
  });

  it("text buffered when its turn ends is shown, not lost; teardown cancels the pending frame", async () => {
    await connectedPage();
    harness.transport.agent("codex", delta("item/agentMessage/delta", { itemId: "a", delta: "last words" }));
    harness.transport.agent("codex", note("turn/completed", { threadId: OPEN, turn: turn("live") }));
    expect(harness.page.threads.deltaBuffer).toEqual([]);
    harness.frames.run();
    expect(openTurns().at(-1)).toMatchObject({ status: "completed", items: [{ id: "a", text: "last words" }] });
    harness.transport.agent("codex", delta("item/agentMessage/delta", { turnId: "next", itemId: "b", delta: "x" }));
    expect(harness.frames.pending).toBe(1);
    await harness.page.teardown();
    expect(harness.frames.pending).toBe(0);
  });
});
