import { describe, expect, it } from "vitest";

import type { QueueOperation, QueueSnapshot } from "../native/commands";
import { DemoTransport } from "./demo-transport";

const NOW_MS = 1_700_000_000_900;
const msg = (id: string, threadId = "demo-thread") => ({ id, threadId, text: id });

function demo() {
  const transport = new DemoTransport(NOW_MS);
  const published: QueueSnapshot[] = [];
  transport.onQueueChanged((s) => published.push(s));
  const sync = (operation: QueueOperation) => transport.syncQueue(operation);
  return { transport, published, sync };
}

describe("answers", () => {
  it("shows one finished conversation with its four items and times in whole seconds", async () => {
    const { transport } = demo();
    const { thread } = (await transport.request("thread/read")) as { thread: typeof transport.thread };
    expect(thread).toMatchObject({ id: "demo-thread", createdAt: 1_700_000_000 - 3600, updatedAt: 1_700_000_000 - 90 });
    expect(thread.turns[0].items.map((i) => i.type)).toEqual([
      "userMessage",
      "reasoning",
      "commandExecution",
      "agentMessage",
    ]);
    expect(thread.turns[0]).toMatchObject({ durationMs: 145_000, startedAt: 1_700_000_000 - 240 });
  });

  it.each([
    ["thread/list", { data: [expect.objectContaining({ id: "demo-thread" })], nextCursor: null }],
    ["thread/start", { thread: expect.objectContaining({ id: "demo-thread" }) }],
    ["turn/start", { turn: expect.objectContaining({ id: "demo-turn" }) }],
    ["review/start", { reviewThreadId: "demo-thread", turn: expect.objectContaining({ id: "demo-turn" }) }],
    [
      "model/list",
      { data: [expect.objectContaining({ id: "gpt-5.4", description: "Quellmar 演示模型", isDefault: true })] },
    ],
    ["skills/list", { data: [{ cwd: "/Users/demo/workspace/quellmar", skills: [] }] }],
    ["thread/compact/start", {}],
    ["anything/else", {}],
  ])("%s", async (method, expected) => {
    await expect(demo().transport.request(method, { ignored: true })).resolves.toEqual(expected);
  });

  it("connect reports connecting, then connected after the current task", async () => {
    const { transport } = demo();
    const statuses: string[] = [];
    transport.onStatus((s) => statuses.push(s));
    const connecting = transport.connect();
    expect(statuses).toEqual(["connecting"]);
    await connecting;
    expect(statuses).toEqual(["connecting", "connected"]);
    await transport.disconnect();
    expect(statuses.at(-1)).toBe("disconnected");
  });

  it("refuses uploads; switching to release shows in later branch lists and reads", async () => {
    const { transport } = demo();
    await expect(transport.stageAttachment()).rejects.toThrow("演示模式不支持文件上传");
    await expect(transport.switchGitBranch("/x", "nope")).rejects.toThrow("分支不存在");
    await expect(transport.switchGitBranch("/x", "release")).resolves.toEqual({ name: "release", current: true });
    expect((await transport.listGitBranches()).filter((b) => b.current).map((b) => b.name)).toEqual(["release"]);
    const read = (await transport.request("thread/read")) as { thread: { gitInfo: { branch: string } } };
    expect(read.thread.gitInfo.branch).toBe("release");
  });
});

describe("the queue imitation", () => {
  it("two claims with two queued messages: the first gets the first, the second nothing, no revision change", async () => {
    const { sync, published } = demo();
    await sync({ type: "enqueue", message: msg("a") });
    await sync({ type: "enqueue", message: msg("b") });
    expect(published.map((s) => s.revision)).toEqual([1, 2]);
    await expect(sync({ type: "claim", threadId: "demo-thread" })).resolves.toMatchObject({
      claimed: { id: "a" },
      snapshot: { revision: 2 },
    });
    await expect(sync({ type: "claim", threadId: "demo-thread" })).resolves.toMatchObject({
      claimed: null,
      snapshot: { revision: 2 },
    });
    expect(published).toHaveLength(2);
  });

  it("a reorder with one id missing fails and leaves the snapshot unchanged", async () => {
    const { sync, transport } = demo();
    await sync({ type: "enqueue", message: msg("a") });
    await sync({ type: "enqueue", message: msg("b") });
    const before = transport.queueSnapshot;
    await expect(sync({ type: "reorder", threadId: "demo-thread", messageIds: ["b"] })).rejects.toThrow(
      "队列已变化，请重新排序",
    );
    await expect(sync({ type: "reorder", threadId: "demo-thread", messageIds: ["b", "b"] })).rejects.toThrow(
      "队列已变化，请重新排序",
    );
    expect(transport.queueSnapshot).toBe(before);
  });

  it("reorder refills the thread's places and keeps other threads' messages where they are", async () => {
    const { sync, transport } = demo();
    for (const m of [msg("a"), msg("x", "other"), msg("b")]) await sync({ type: "enqueue", message: m });
    await sync({ type: "reorder", threadId: "demo-thread", messageIds: ["b", "a"] });
    expect(transport.queueSnapshot.messages.map((m) => m.id)).toEqual(["b", "x", "a"]);
  });

  it.each<[string, QueueOperation[], QueueOperation, { ids: string[]; published: boolean } | string]>([
    ["enqueue of an id already queued", [], { type: "enqueue", message: msg("a") }, { ids: ["a"], published: false }],
    [
      "update of a claimed message",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "update", messageId: "a", text: "x" },
      "队列任务正在发送，无法编辑",
    ],
    [
      "reorder while the thread has a claim",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "reorder", threadId: "demo-thread", messageIds: ["a"] },
      "队列正在发送，请稍后重试",
    ],
    [
      "remove of a claimed message",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "remove", messageId: "a" },
      { ids: ["a"], published: false },
    ],
    ["remove of an unclaimed message", [], { type: "remove", messageId: "a" }, { ids: [], published: true }],
    [
      "acknowledge of nothing known still publishes",
      [],
      { type: "acknowledge", messageIds: ["zz"] },
      { ids: ["a"], published: true },
    ],
    [
      "completeClaim of the claimed message",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "completeClaim", threadId: "demo-thread", messageId: "a" },
      { ids: [], published: true },
    ],
    [
      "completeClaim of another message",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "completeClaim", threadId: "demo-thread", messageId: "b" },
      { ids: ["a"], published: false },
    ],
    [
      "restoreClaim keeps the message and never publishes",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "restoreClaim", threadId: "demo-thread", messageId: "a" },
      { ids: ["a"], published: false },
    ],
    [
      "markThreadRead without a mark",
      [],
      { type: "markThreadRead", threadId: "demo-thread" },
      { ids: ["a"], published: false },
    ],
    ["get", [], { type: "get" }, { ids: ["a"], published: false }],
    [
      "removeThread",
      [{ type: "claim", threadId: "demo-thread" }],
      { type: "removeThread", threadId: "demo-thread" },
      { ids: [], published: true },
    ],
  ])("%s", async (_, before, operation, expected) => {
    const { sync, transport, published } = demo();
    await sync({ type: "enqueue", message: msg("a") });
    for (const op of before) await sync(op);
    const count = published.length;
    if (typeof expected === "string") {
      await expect(sync(operation)).rejects.toThrow(expected);
      return;
    }
    await sync(operation);
    expect(transport.queueSnapshot.messages.map((m) => m.id)).toEqual(expected.ids);
    expect(published.length > count).toBe(expected.published);
  });

  it("update replaces text, keeps an absent skill, removes an empty one; a claim after removeThread is possible again", async () => {
    const { sync, transport } = demo();
    await sync({ type: "enqueue", message: { ...msg("a"), skill: { name: "s" }, collaborationMode: "plan" } });
    await sync({ type: "update", messageId: "a", text: "new", collaborationMode: null });
    expect(transport.queueSnapshot.messages[0]).toEqual({ ...msg("a"), text: "new", skill: { name: "s" } });
    await sync({ type: "claim", threadId: "demo-thread" });
    await sync({ type: "removeThread", threadId: "demo-thread" });
    await sync({ type: "enqueue", message: msg("b") });
    await expect(sync({ type: "claimMessage", threadId: "demo-thread", messageId: "b" })).resolves.toMatchObject({
      claimed: { id: "b" },
    });
  });
});
