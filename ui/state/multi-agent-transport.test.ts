import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { JsonObject } from "../lib/json";
import type { AgentKind } from "../lib/kinds";
import { FakeShell } from "../native/fake";
import { setShell } from "../native/shell";
import { MultiAgentTransport } from "./multi-agent-transport";

let shell: FakeShell;
const failingKinds = new Map<AgentKind, string>();
const answers = new Map<string, (kind: AgentKind, params: JsonObject) => unknown>();

beforeEach(() => {
  failingKinds.clear();
  answers.clear();
  shell = new FakeShell()
    .handle("provider_connect", (args) => {
      const kind = (args as { config: { provider: AgentKind } }).config.provider;
      const failure = failingKinds.get(kind);
      if (failure) throw new Error(failure);
      return null;
    })
    .handle("provider_disconnect", () => null)
    .handle("provider_pending_requests", () => [])
    .handle("provider_respond", () => null)
    .handle("provider_sync_queue", () => ({ snapshot: { revision: 1, messages: [] }, claimed: null }))
    .handle("provider_request", (args) => {
      const { provider, method, params } = args as { provider: AgentKind; method: string; params: JsonObject };
      const answer = answers.get(method);
      if (!answer) return { from: provider };
      return answer(provider, params);
    });
  setShell(shell);
});

afterEach(() => setShell(undefined));

/** The requests sent, without the order each carries. */
const sentRequests = () => shell.callsOf("provider_request").map((c) => ({ ...(c as object), order: undefined }));

const requestsTo = (method: string) =>
  shell
    .callsOf("provider_request")
    .filter((c) => (c as { method: string }).method === method)
    .map((c) => (c as { provider: string }).provider);

describe("connecting", () => {
  it("one kind failing does not block the others; its requests fail with the not-connected text", async () => {
    failingKinds.set("grok", "grok: 未找到可执行文件");
    const transport = new MultiAgentTransport("", ["codex", "grok"], "codex", {});
    const statuses: string[] = [];
    transport.onStatus((s) => statuses.push(s));
    await transport.connect();
    expect(statuses.at(-1)).toBe("connected");
    expect(transport.getConnectedKinds()).toEqual(["codex"]);
    expect(transport.getConnectionErrors()).toEqual({ grok: "连接失败：grok: 未找到可执行文件" });
    await expect(transport.request("turn/start", {}, "grok")).rejects.toThrow("Grok 尚未连接");
    // The failed kind stays attached: asking again answers without a new attempt.
    await expect(transport.connectKind("grok")).resolves.toBe(false);
    expect(shell.callsOf("provider_connect")).toHaveLength(2);
  });

  it("when every kind fails, connect fails with the first kind's error in selection order", async () => {
    failingKinds.set("cursor", "cursor broke");
    failingKinds.set("grok", "grok broke");
    const transport = new MultiAgentTransport("", ["cursor", "grok"], "cursor", {});
    await expect(transport.connect()).rejects.toThrow("cursor broke");
    await expect(new MultiAgentTransport("", [], "codex", {}).connect()).rejects.toThrow("没有可连接的运行客户端");
  });

  it("a kind whose agent exits leaves the connected kinds; the transport stays connected while one is left", async () => {
    const transport = new MultiAgentTransport("", ["codex", "cursor"], "codex", {});
    const perKind: string[] = [];
    const statuses: string[] = [];
    transport.onKindStatus((kind, status) => perKind.push(`${kind}:${status}`));
    await transport.connect();
    transport.onStatus((s) => statuses.push(s));
    shell.emit("provider-status-cursor", "disconnected");
    expect(transport.getConnectedKinds()).toEqual(["codex"]);
    expect(perKind.at(-1)).toBe("cursor:disconnected");
    expect(statuses).toEqual(["connected"]);
    shell.emit("provider-status-codex", "disconnected");
    expect(statuses).toEqual(["connected", "disconnected"]);
    await expect(transport.request("thread/read", {})).rejects.toThrow("Codex 尚未连接");
  });

  it("changing the selection from [codex] to [codex, cursor] connects Cursor only", async () => {
    const transport = new MultiAgentTransport("", ["codex"], "codex", {});
    await transport.connect();
    await transport.updateKindSelection(["codex", "cursor"], "cursor");
    expect(
      shell.callsOf("provider_connect").map((c) => (c as { config: { provider: string } }).config.provider),
    ).toEqual(["codex", "cursor"]);
    expect(transport.getConnectedKinds()).toEqual(["codex", "cursor"]);
    await transport.updateKindSelection(["cursor"], "cursor");
    expect(shell.callsOf("provider_disconnect")).toEqual([{ provider: "codex" }]);
    expect(transport.getConnectedKinds()).toEqual(["cursor"]);
  });
});

describe("kinds that come and go", () => {
  it("a kind deselected while it connects is disconnected once its connect ends and never counts as connected", async () => {
    const transport = new MultiAgentTransport("", ["codex"], "codex", {});
    await transport.connect();
    let release: () => void = () => undefined;
    shell.handle("provider_connect", () => new Promise((resolve) => (release = () => resolve(null))));
    const adding = transport.updateKindSelection(["codex", "cursor"], "codex");
    await new Promise((resolve) => setTimeout(resolve, 0));
    const removing = transport.updateKindSelection(["codex"], "codex");
    release();
    await Promise.all([adding, removing]);
    expect(transport.getConnectedKinds()).toEqual(["codex"]);
    expect(
      shell.callsOf("provider_disconnect").filter((c) => (c as { provider: string }).provider === "cursor").length,
    ).toBeGreaterThan(0);
    await expect(transport.request("turn/start", {}, "cursor")).rejects.toThrow("Cursor 尚未连接");
  });

  it("a kind whose agent went away is connected again alone, and its messages arrive once", async () => {
    const transport = new MultiAgentTransport("", ["codex", "cursor"], "codex", {});
    await transport.connect();
    shell.emit("provider-status-cursor", "disconnected");
    expect(transport.getConnectedKinds()).toEqual(["codex"]);
    await expect(transport.reconnectKind("cursor")).resolves.toBe("connected");
    expect(transport.getConnectedKinds()).toEqual(["codex", "cursor"]);
    const seen: unknown[] = [];
    transport.onMessage((message) => seen.push(message));
    shell.emit("provider-message-cursor", { method: "thread/started", params: { thread: { id: "c1" } } });
    expect(seen).toHaveLength(1);
    await expect(transport.reconnectKind("grok")).resolves.toBe("unselected");
    expect(shell.callsOf("provider_disconnect")).toEqual([]);
  });
});

describe("routing", () => {
  async function connected(kinds: AgentKind[], defaultKind: AgentKind) {
    const transport = new MultiAgentTransport("", kinds, defaultKind, {});
    await transport.connect();
    return transport;
  }

  it("config/ and account/ methods go to Codex even when the default kind is Cursor", async () => {
    const transport = await connected(["codex", "cursor"], "cursor");
    await transport.request("config/batchWrite", { edits: [] });
    await transport.request("account/read");
    await transport.request("thread/start", {});
    expect(shell.callsOf("provider_request").map((c) => (c as { provider: string }).provider)).toEqual([
      "codex",
      "codex",
      "cursor",
    ]);
  });

  it("each kind's messages come with their kind; a request goes to the kind named with it, params as they are", async () => {
    const transport = await connected(["codex", "cursor"], "codex");
    const seen: unknown[] = [];
    transport.onMessage((packet) => seen.push(packet));
    shell.emit("provider-message-cursor", { method: "item/started", params: { threadId: "t1" } });
    shell.emit("provider-message-codex", { method: "item/started", params: { threadId: "t2" } });
    expect(seen).toEqual([
      { kind: "cursor", message: { method: "item/started", params: { threadId: "t1" } } },
      { kind: "codex", message: { method: "item/started", params: { threadId: "t2" } } },
    ]);
    await transport.request("turn/start", { threadId: "t1" }, "cursor");
    await transport.request("turn/start", { threadId: "t2" });
    expect(sentRequests()).toEqual([
      { provider: "cursor", method: "turn/start", params: { threadId: "t1" } },
      { provider: "codex", method: "turn/start", params: { threadId: "t2" } },
    ]);
  });

  it("a call that names no kind goes to the kind its conversation or agent request was seen with", async () => {
    answers.set("thread/start", () => ({ thread: { id: "t3" } }));
    answers.set("thread/list", (kind) => ({ data: kind === "grok" ? [{ id: "t4" }] : [] }));
    const transport = await connected(["codex", "cursor", "grok"], "codex");
    shell.emit("provider-message-cursor", { method: "item/started", params: { threadId: "t1" } });
    shell.emit("provider-message-grok", { method: "thread/started", params: { thread: { id: "t2" } } });
    shell.emit("provider-message-cursor", { id: 7, method: "item/tool/requestUserInput", params: { threadId: "" } });
    await transport.request("thread/start", {}, "cursor");
    await transport.request("thread/list", {});
    const before = shell.callsOf("provider_request").length;
    for (const threadId of ["t1", "t2", "t3", "t4", "unknown"]) await transport.request("turn/start", { threadId });
    await transport.request("turn/start", { threadId: "t1", __quellmarProvider: "grok" });
    expect(sentRequests().slice(before)).toEqual([
      { provider: "cursor", method: "turn/start", params: { threadId: "t1" } },
      { provider: "grok", method: "turn/start", params: { threadId: "t2" } },
      { provider: "cursor", method: "turn/start", params: { threadId: "t3" } },
      { provider: "grok", method: "turn/start", params: { threadId: "t4" } },
      { provider: "codex", method: "turn/start", params: { threadId: "unknown" } },
      { provider: "grok", method: "turn/start", params: { threadId: "t1" } },
    ]);
    await transport.respond(7, {});
    await transport.respond(7, {});
    expect(shell.callsOf("provider_respond").map((c) => (c as { provider: string }).provider)).toEqual([
      "cursor",
      "codex",
    ]);
    // A kind that goes forgets its conversations.
    await transport.disconnectKind("cursor");
    await transport.request("turn/start", { threadId: "t1" });
    expect(requestsTo("turn/start").at(-1)).toBe("codex");
  });

  it("a thread in a result is tagged with the kind that made it", async () => {
    answers.set("thread/start", (kind) => ({ thread: { id: `${kind}-new` } }));
    const transport = await connected(["codex", "grok"], "codex");
    await expect(transport.request("thread/start", {}, "grok")).resolves.toEqual({
      thread: { id: "grok-new", provider: "grok" },
    });
    expect(requestsTo("thread/start")).toEqual(["grok"]);
  });

  it("answers go to the kind named with them, else the default kind; the queue goes through the default kind", async () => {
    const transport = await connected(["codex", "grok"], "codex");
    await transport.respond(9, { answers: {} }, "grok");
    await transport.respond("unknown", {});
    expect(shell.callsOf("provider_respond").map((c) => (c as { provider: string }).provider)).toEqual([
      "grok",
      "codex",
    ]);
    await transport.syncQueue({ type: "get" });
    expect(shell.callsOf("provider_sync_queue")).toEqual([{ operation: { type: "get" } }]);
  });

  it("without a connected kind the queue fails with the default kind's not-connected text", async () => {
    failingKinds.set("cursor", "x");
    const transport = new MultiAgentTransport("", ["codex", "cursor"], "cursor", {});
    await transport.connect();
    await transport.disconnect();
    await expect(transport.syncQueue({ type: "get" })).rejects.toThrow("Cursor 尚未连接");
  });
});

describe("events dropped", () => {
  it("the shell's one notice reaches the page once however many kinds it reaches, each kind reading its waiting requests", async () => {
    const transport = new MultiAgentTransport("", ["codex", "cursor", "grok"], "codex", {});
    await transport.connect();
    let drops = 0;
    transport.onEventsDropped(() => drops++);
    const before = shell.callsOf("provider_pending_requests").length;
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    shell.emit("quellmar-events-dropped", { count: 3, events: { "provider-message-grok": 3 } });
    await settle();
    expect(drops).toBe(1);
    const reads = shell.callsOf("provider_pending_requests").slice(before);
    expect(reads.map((c) => (c as { provider: string }).provider).sort()).toEqual(["codex", "cursor", "grok"]);
    // A later notice is told again.
    shell.emit("quellmar-events-dropped", { count: 1, events: { "provider-message-codex": 1 } });
    await settle();
    expect(drops).toBe(2);
  });
});

describe("merged lists", () => {
  it("thread lists of every kind, a repeated cursor ending a kind, a failing kind marked", async () => {
    let codexPages = 0;
    answers.set("thread/list", (kind, params) => {
      if (kind === "grok") throw new Error("session store locked");
      if (kind === "codex") {
        codexPages += 1;
        return { data: [{ id: `c${codexPages}` }], nextCursor: codexPages === 1 ? "p2" : "p2" };
      }
      return { data: [{ id: "k1" }], nextCursor: params.cursor === "k-next" ? null : "k-next" };
    });
    const transport = new MultiAgentTransport("", ["codex", "cursor", "grok"], "codex", {});
    await transport.connect();
    const list = (await transport.request("thread/list", { limit: 100, cursor: "mine" })) as {
      data: JsonObject[];
      unlistedKinds: AgentKind[];
    };
    expect(codexPages).toBe(2);
    expect(list.unlistedKinds).toEqual(["grok"]);
    expect(list.data.map((t) => `${t.provider}:${t.id}`).sort()).toEqual([
      "codex:c1",
      "codex:c2",
      "cursor:k1",
      "cursor:k1",
    ]);
    expect(transport.getConnectionErrors()).toEqual({ grok: "读取会话列表失败：session store locked" });
  });

  it("a kind not connected is named unlisted, so that what is known of its conversations stays", async () => {
    answers.set("thread/list", (kind) => ({ data: [{ id: `${kind}-1` }], nextCursor: null }));
    const transport = new MultiAgentTransport("", ["codex", "cursor"], "codex", {});
    await transport.connect();
    shell.emit("provider-status-cursor", "disconnected");
    const list = (await transport.request("thread/list", {})) as { data: JsonObject[]; unlistedKinds: string[] };
    expect(list.data.map((t) => t.id)).toEqual(["codex-1"]);
    expect(list.unlistedKinds).toEqual(["cursor"]);
  });

  it("a list that fails because the kind's agent went away leaves no list failure once it is connected again", async () => {
    let failList: (error: Error) => void = () => undefined;
    answers.set("thread/list", (kind) =>
      kind === "cursor" ? new Promise((_, reject) => (failList = reject)) : { data: [], nextCursor: null },
    );
    const transport = new MultiAgentTransport("", ["codex", "cursor"], "codex", {});
    await transport.connect();
    const listed = transport.request("thread/list", {});
    await new Promise((resolve) => setTimeout(resolve, 0));
    shell.emit("provider-status-cursor", "disconnected");
    await expect(transport.reconnectKind("cursor")).resolves.toBe("connected");
    failList(new Error("Provider 尚未连接"));
    await listed;
    expect(transport.getConnectionErrors()).toEqual({});
  });

  it("model entries are tagged with their kind, skill entries are not; failing kinds are skipped", async () => {
    answers.set("model/list", (kind) => {
      if (kind === "cursor") throw new Error("no models");
      return { data: [{ id: `${kind}-m` }] };
    });
    answers.set("skills/list", (kind) => ({ data: [{ cwd: kind }] }));
    const transport = new MultiAgentTransport("", ["codex", "cursor"], "codex", {});
    await transport.connect();
    await expect(transport.request("model/list", {})).resolves.toEqual({
      data: [{ id: "codex-m", provider: "codex" }],
    });
    const skills = (await transport.request("skills/list", {})) as { data: unknown[] };
    expect(skills.data).toHaveLength(2);
    expect(skills.data).toContainEqual({ cwd: "cursor" });
  });
});
