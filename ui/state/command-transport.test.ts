import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { JsonObject } from "../lib/json";
import { FakeShell } from "../native/fake";
import { setShell } from "../native/shell";
import { LocalAgentTransport, RemoteDesktopTransport } from "./command-transport";
import { settle } from "./testing/fake-page";
import type { AgentPacket } from "./transport";

let shell: FakeShell;

function record(transport: LocalAgentTransport | RemoteDesktopTransport) {
  const messages: AgentPacket[] = [];
  const statuses: string[] = [];
  const queues: unknown[] = [];
  transport.onMessage((m) => messages.push(m));
  transport.onStatus((s) => statuses.push(s));
  transport.onQueueChanged((q) => queues.push(q));
  return { messages, statuses, queues };
}

beforeEach(() => {
  shell = new FakeShell()
    .handle("provider_connect", () => null)
    .handle("provider_disconnect", () => null)
    .handle("provider_pending_requests", () => [])
    .handle("provider_request", () => ({ ok: true }))
    .handle("provider_respond", () => null);
  setShell(shell);
});

afterEach(() => setShell(undefined));

describe("LocalAgentTransport", () => {
  it("connects its kind, re-shows waiting requests as its kind's, and reports its states", async () => {
    shell.handle("provider_pending_requests", () => [
      { id: 4, method: "item/fileChange/requestApproval", params: { threadId: "t" } },
    ]);
    const transport = new LocalAgentTransport("", "cursor", { K: "v" });
    const seen = record(transport);
    await transport.connect();
    expect(shell.callsOf("provider_connect")).toEqual([
      { config: { provider: "cursor", codexBinary: null, providerEnv: { K: "v" } } },
    ]);
    expect(shell.listenerCount("provider-message-cursor")).toBe(1);
    expect(shell.listenerCount("provider-message-codex")).toBe(0);
    expect(seen.messages).toEqual([
      { kind: "cursor", message: { id: 4, method: "item/fileChange/requestApproval", params: { threadId: "t" } } },
    ]);
    expect(seen.statuses).toEqual(["connecting", "connected"]);

    shell.emit("provider-status-cursor", "disconnected");
    shell.emit("provider-status-codex", "connected"); // another kind's status is not ours
    shell.emit("queue-changed", { revision: 3, messages: [] });
    expect(seen.statuses).toEqual(["connecting", "connected", "disconnected"]);
    expect(seen.queues).toEqual([{ revision: 3, messages: [] }]);
  });

  it("told that events were dropped, receives its waiting requests again and says so", async () => {
    const transport = new LocalAgentTransport("", "grok", {});
    const seen = record(transport);
    let drops = 0;
    transport.onEventsDropped(() => drops++);
    await transport.connect();
    shell.handle("provider_pending_requests", () => [{ id: 9, method: "session/request_permission", params: {} }]);
    shell.emit("quellmar-events-dropped", { count: 3, events: { "provider-message-grok": 3 } });
    await settle();
    expect(drops).toBe(1);
    expect(seen.messages).toEqual([
      { kind: "grok", message: { id: 9, method: "session/request_permission", params: {} } },
    ]);
    await transport.disconnect();
    expect(shell.listenerCount("quellmar-events-dropped")).toBe(0);
  });

  it("hands on every message unchanged, with the kind whose event it came in", async () => {
    const transport = new LocalAgentTransport("/bin/codex", "codex", {});
    const seen = record(transport);
    await transport.connect();
    shell.emit("provider-message-codex", { method: "turn/started" });
    shell.emit("provider-message-codex", { id: "x", result: { a: 1 } });
    expect(seen.messages).toEqual([
      { kind: "codex", message: { method: "turn/started" } },
      { kind: "codex", message: { id: "x", result: { a: 1 } } },
    ]);
    expect(shell.callsOf("provider_connect")[0]).toMatchObject({ config: { codexBinary: "/bin/codex" } });
  });

  it("the kind named with a request or an answer chooses the agent; without one it is the transport's own", async () => {
    const transport = new LocalAgentTransport("", "codex", {});
    await transport.request("turn/start", { threadId: "t" }, "cursor");
    await transport.request("thread/list");
    await transport.respond(7, { answers: {} }, "grok");
    await transport.respond(8, {});
    const calls = shell.callsOf("provider_request") as { order: { run: string; number: number } }[];
    expect(calls.map(({ order: _, ...call }) => call)).toEqual([
      { provider: "cursor", method: "turn/start", params: { threadId: "t" } },
      { provider: "codex", method: "thread/list", params: {} },
    ]);
    // Each request carries the order it was sent in: one page run, counted as sent.
    const [first, second] = calls.map((call) => call.order);
    expect(first.run).not.toBe("");
    expect(second).toEqual({ run: first.run, number: first.number + 1 });
    expect(shell.callsOf("provider_respond")).toEqual([
      { provider: "grok", id: 7, result: { answers: {} } },
      { provider: "codex", id: 8, result: {} },
    ]);
  });

  it("a failed connect leaves no listener behind, ends disconnected and fails with the same error", async () => {
    shell.handle("provider_connect", () => {
      throw new Error("未找到 Codex 可执行文件");
    });
    const transport = new LocalAgentTransport("", "codex", {});
    const seen = record(transport);
    await expect(transport.connect()).rejects.toThrow("未找到 Codex 可执行文件");
    for (const event of ["provider-message-codex", "provider-status-codex", "queue-changed"]) {
      expect(shell.listenerCount(event)).toBe(0);
    }
    expect(seen.statuses).toEqual(["connecting", "disconnected"]);
  });

  it("pending requests that cannot be read count as none", async () => {
    shell.handle("provider_pending_requests", () => {
      throw new Error("busy");
    });
    const transport = new LocalAgentTransport("", "grok", {});
    const seen = record(transport);
    await transport.connect();
    expect(seen.statuses).toEqual(["connecting", "connected"]);
  });

  it("disconnect removes the listeners, ignores a failure and reports disconnected", async () => {
    shell.handle("provider_disconnect", () => {
      throw new Error("already gone");
    });
    const transport = new LocalAgentTransport("", "codex", {});
    const seen = record(transport);
    await transport.connect();
    await transport.disconnect();
    expect(shell.listenerCount("provider-message-codex")).toBe(0);
    expect(seen.statuses.at(-1)).toBe("disconnected");
  });
});

describe("LocalAgentTransport disconnect", () => {
  it("takes in the messages that end the agent's work and reports disconnected once", async () => {
    const ended = { method: "turn/completed", params: { threadId: "s1", turn: { id: "u1", status: "failed" } } };
    const resolved = { method: "serverRequest/resolved", params: { threadId: "s1", requestId: 9 } };
    shell.handle("provider_disconnect", () => {
      shell.emit("provider-message-cursor", ended);
      shell.emit("provider-message-cursor", resolved);
      shell.emit("provider-status-cursor", "disconnected");
      return null;
    });
    const transport = new LocalAgentTransport("", "cursor", {});
    const seen = record(transport);
    await transport.connect();
    await transport.disconnect();
    expect(seen.messages).toEqual([
      { kind: "cursor", message: ended },
      { kind: "cursor", message: resolved },
    ]);
    expect(seen.statuses).toEqual(["connecting", "connected", "disconnected"]);
    shell.emit("provider-message-cursor", { method: "late" });
    expect(seen.messages).toHaveLength(2);
  });
});

describe("RemoteDesktopTransport", () => {
  const answers = new Map<string, (params: JsonObject) => unknown>();
  beforeEach(() => {
    answers.clear();
    shell.handle("provider_request", (args) => {
      const { method, params } = args as { method: string; params: JsonObject };
      const answer = answers.get(method);
      if (!answer) throw new Error(`no ${method}`);
      return answer(params);
    });
  });

  it("listens to every kind; an agent request with the number 7 is answered with 7 through the kind that sent it", async () => {
    answers.set("quellmar/provider/status", () => ({ connectedProviders: ["codex", "grok", "other"] }));
    const transport = new RemoteDesktopTransport("desk-1", "codex");
    const seen = record(transport);
    await transport.connect();
    expect(shell.callsOf("provider_connect")).toEqual([
      {
        config: {
          provider: "codex",
          codexBinary: null,
          remoteConnectionId: "desk-1",
          providerEnv: {},
          listenAllProviders: true,
        },
      },
    ]);
    // The desktop's own pending list is not read locally for a remote link.
    expect(shell.callsOf("provider_pending_requests")).toEqual([]);
    expect(transport.connectedKinds).toEqual(["codex", "grok"]);

    shell.emit("provider-message-grok", { id: 7, method: "item/commandExecution/requestApproval", params: {} });
    shell.emit("provider-message-grok", { method: "turn/started", params: { threadId: "g" } });
    expect(seen.messages).toEqual([
      { kind: "grok", message: { id: 7, method: "item/commandExecution/requestApproval", params: {} } },
      { kind: "grok", message: { method: "turn/started", params: { threadId: "g" } } },
    ]);
    await transport.respond(7, { decision: "accept" }, seen.messages[0]!.kind);
    expect(shell.callsOf("provider_respond")).toEqual([{ provider: "grok", id: 7, result: { decision: "accept" } }]);
  });

  it("re-shows each kind's waiting requests and falls back to its own kind when the status fails", async () => {
    answers.set("quellmar/provider/pending-requests", (params) =>
      params.provider === "cursor" ? { requests: [{ id: "c1", method: "item/tool/requestUserInput" }] } : {},
    );
    const transport = new RemoteDesktopTransport("desk-1", "cursor");
    const seen = record(transport);
    await transport.connect();
    expect(seen.messages).toEqual([{ kind: "cursor", message: { id: "c1", method: "item/tool/requestUserInput" } }]);
    expect(transport.connectedKinds).toEqual(["cursor"]);
  });

  it("pages thread lists per kind, stopping at a repeated cursor; each request carries its kind's marker", async () => {
    let codexPages = 0;
    answers.set("thread/list", (params) => {
      if (params.__quellmarProvider === "codex") {
        codexPages += 1;
        return { data: [{ id: `c${codexPages}` }, { no: "id" }], nextCursor: "same" };
      }
      if (params.__quellmarProvider === "grok") return { data: [{ id: "g1" }] };
      throw new Error("cursor down");
    });
    answers.set("thread/read", () => ({ thread: { id: "g1" } }));
    const transport = new RemoteDesktopTransport("desk-1", "codex");
    const list = (await transport.request("thread/list", { limit: 5, cursor: "caller" })) as {
      data: JsonObject[];
    };
    expect(codexPages).toBe(2);
    expect(list).toEqual({
      data: [
        { id: "c1", provider: "codex" },
        { id: "c2", provider: "codex" },
        { id: "g1", provider: "grok" },
      ],
      nextCursor: null,
    });
    expect(shell.callsOf("provider_request")[0]).toMatchObject({
      provider: "codex",
      method: "thread/list",
      params: { limit: 5, __quellmarProvider: "codex" },
    });

    await expect(transport.request("thread/read", { threadId: "g1" }, "grok")).resolves.toEqual({
      thread: { id: "g1", provider: "grok" },
    });
    // The marker stays in what is sent: the desktop's gateway routes by it.
    expect(shell.callsOf("provider_request").at(-1)).toMatchObject({
      provider: "grok",
      method: "thread/read",
      params: { threadId: "g1", __quellmarProvider: "grok" },
    });
  });

  it("model and skill lists are asked of every kind and joined in kind order", async () => {
    answers.set("model/list", (params) =>
      params.__quellmarProvider === "cursor" ? { data: "not a list" } : { data: [params.__quellmarProvider] },
    );
    const transport = new RemoteDesktopTransport("desk-1", "codex");
    await expect(transport.request("model/list", { limit: 1 })).resolves.toEqual({
      data: ["codex", "grok"],
      nextCursor: null,
    });
    await settle();
  });
});
