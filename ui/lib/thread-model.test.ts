import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import {
  addPendingTurn,
  addTurnError,
  appendToRunningTurn,
  applyDelta,
  isRunning,
  listEntryOf,
  listSignature,
  mergeFreshThread,
  mergeItem,
  mergeListEntry,
  mergeTurnErrors,
  normaliseItem,
  normaliseThread,
  openSignature,
  preferCachedTurns,
  replacePendingTurn,
  sameList,
  settleEndedTurn,
  sortThreads,
  threadFromAnswer,
  turnsUpTo,
  upsertItem,
  upsertTurn,
  type StreamDelta,
  type ThreadItem,
  type ThreadState,
  type TurnError,
  type TurnState,
} from "./thread-model";
import type { QueuedMessage } from "./turn-input";

const NOW = 1_700_000_500;

function turn(id: string, items: ThreadItem[] = [], extra: Partial<TurnState> = {}): TurnState {
  return {
    id,
    items,
    status: "completed",
    error: null,
    startedAt: null,
    completedAt: null,
    durationMs: null,
    ...extra,
  };
}

function thread(turns: TurnState[], extra: Partial<ThreadState> = {}): ThreadState {
  return deepFreeze({ id: "t1", cwd: "/w", createdAt: 100, updatedAt: 200, status: { type: "idle" }, turns, ...extra });
}

const agent = (id: string, text: string): ThreadItem => ({ type: "agentMessage", id, text });
const user = (id: string, clientId?: string, text = "hi"): ThreadItem => ({
  type: "userMessage",
  id,
  ...(clientId ? { clientId } : {}),
  content: [{ type: "text", text }],
});
const failure = (message: string, willRetry = false): TurnError => ({ message, additionalDetails: null, willRetry });
const errorItem = (id: string, error: TurnError): ThreadItem => ({ type: "turnError", id, error });

const message: QueuedMessage = deepFreeze({
  id: "m1",
  provider: "codex",
  threadId: "t1",
  text: "do it",
  createdAt: 0,
  attachments: [],
});

describe("normaliseItem", () => {
  it.each([
    [
      "a known item unchanged",
      { type: "agentMessage", id: "a", text: "x" },
      0,
      { type: "agentMessage", id: "a", text: "x" },
    ],
    [
      "an unknown type wrapped with its id",
      { type: "hologram", id: "h" },
      1,
      { type: "unknown", id: "h", itemType: "hologram", payload: { type: "hologram", id: "h" } },
    ],
    [
      "a plain text at position 3",
      "oops",
      3,
      { type: "unknown", id: "unknown-3", itemType: "unknown", payload: "oops" },
    ],
    ["an item without type", { id: "q" }, 0, { type: "unknown", id: "q", itemType: "unknown", payload: { id: "q" } }],
    [
      "a known item without id gets type-index",
      { type: "plan", text: "p" },
      2,
      { type: "plan", id: "plan-2", text: "p" },
    ],
    [
      "the page's own error item passes through",
      { type: "turnError", id: "e", error: failure("x") },
      0,
      { type: "turnError", id: "e", error: failure("x") },
    ],
  ])("%s", (_, input, index, expected) => {
    expect(normaliseItem(deepFreeze(input), index)).toEqual(expected);
  });
});

describe("threadFromAnswer", () => {
  it.each([
    ["no settings at all", {}, undefined, undefined],
    ["a model", { model: "m" }, undefined, { model: "m" }],
    ["a granular policy object", { approvalPolicy: { granular: {} } }, undefined, { approvalPolicy: "granular" }],
    ["a sandbox object", { sandbox: { type: "dangerFullAccess" } }, undefined, { sandbox: "danger-full-access" }],
    ["a null effort without a given one", { reasoningEffort: null }, undefined, { reasoningEffort: null }],
    [
      "a null effort keeps the given one",
      { reasoningEffort: null },
      { reasoningEffort: "low" },
      { reasoningEffort: "low" },
    ],
    ["a null model keeps the given one", { model: null }, { model: "g" }, { model: "g" }],
  ])("%s", (_, extra, given, expected) => {
    const answer = deepFreeze({ thread: { id: "t1", turns: [{ id: "u", items: ["x"] }] }, ...extra });
    const result = threadFromAnswer(answer, given && deepFreeze(given));
    expect(result.runtimeSettings).toEqual(expected);
    expect(result.turns[0].items[0]).toMatchObject({ type: "unknown", id: "unknown-0" });
  });
});

describe("list order and running", () => {
  it("sorts by recency (recencyAt, else updatedAt), newest first, then by id", () => {
    const list = deepFreeze([
      { id: "b", updatedAt: 5, turns: [] },
      { id: "a", updatedAt: 5, turns: [] },
      { id: "c", updatedAt: 1, recencyAt: 9, turns: [] },
    ]) as ThreadState[];
    expect(sortThreads(list).map((t) => t.id)).toEqual(["c", "a", "b"]);
  });

  it.each([
    ["active status", { status: { type: "active" } }, [turn("a")], true],
    ["last turn in progress", {}, [turn("a"), turn("b", [], { status: "inProgress" })], true],
    ["an earlier turn in progress only", {}, [turn("a", [], { status: "inProgress" }), turn("b")], false],
    ["idle without turns", {}, [], false],
  ])("isRunning: %s", (_, extra, turns, expected) => {
    expect(isRunning(thread(turns, extra))).toBe(expected);
  });

  it("a list entry keeps only the last turn, without items", () => {
    const entry = listEntryOf(thread([turn("a", [agent("x", "1")]), turn("b", [agent("y", "2")])]));
    expect(entry.turns).toEqual([turn("b")]);
  });
});

describe("errors", () => {
  const final = failure("boom");
  const retrying = failure("again", true);

  it.each([
    [
      "a completed turn without error loses its error items",
      turn("a", [errorItem("a-error-1", final)]),
      turn("a", [agent("x", "ok"), errorItem("a-error-1", final)]),
      turn("a", [agent("x", "ok")]),
    ],
    [
      "a failed turn keeps the last final error when the new answer omits it",
      turn("a", [errorItem("a-error-1", final)], { status: "failed", error: final }),
      turn("a", [agent("x", "partial")], { status: "failed" }),
      turn("a", [agent("x", "partial"), errorItem("a-error-1", final)], { status: "failed", error: final }),
    ],
    [
      "a final turn drops error items that will be retried",
      turn("a", [], { status: "failed", error: final }),
      turn("a", [errorItem("a-error-1", retrying)], { status: "failed" }),
      turn("a", [], { status: "failed", error: final }),
    ],
    [
      "a running turn keeps its items whole",
      turn("a", [], { error: final, status: "inProgress" }),
      turn("a", [errorItem("a-error-1", retrying)], { status: "inProgress" }),
      turn("a", [errorItem("a-error-1", retrying)], { status: "inProgress", error: final }),
    ],
    [
      "nothing final anywhere: the new turn unchanged",
      turn("a", [errorItem("a-error-1", retrying)], { status: "inProgress" }),
      turn("a", [], { status: "failed" }),
      turn("a", [], { status: "failed" }),
    ],
  ])("%s", (_, old, fresh, expected) => {
    expect(mergeTurnErrors(deepFreeze(old), deepFreeze(fresh))).toEqual(expected);
  });

  it("three errors on one turn are numbered 1, 2, 3", () => {
    let t = thread([turn("a", [], { status: "inProgress" })]);
    for (const text of ["x", "y", "z"]) t = addTurnError(t, "a", failure(text), NOW);
    expect(t.turns[0].items.map((i) => i.id)).toEqual(["a-error-1", "a-error-2", "a-error-3"]);
    expect(t.turns[0].error?.message).toBe("z");
  });

  it("an error for an unknown turn inserts a running turn holding it", () => {
    const t = addTurnError(thread([]), "new", failure("x"), NOW);
    expect(t.turns).toEqual([
      turn("new", [errorItem("new-error-1", failure("x"))], { status: "inProgress", error: failure("x") }),
    ]);
  });
});

describe("mergeItem", () => {
  it.each([
    ["agent text keeps the longer old text", agent("a", "hello"), agent("a", "he"), agent("a", "hello")],
    ["agent text takes a longer new text", agent("a", "he"), agent("a", "hello"), agent("a", "hello")],
    ["different ids take the new item", agent("a", "hello"), agent("b", "h"), agent("b", "h")],
    [
      "command output keeps the longer old output",
      { type: "commandExecution", id: "c", aggregatedOutput: "abc", status: "inProgress" },
      { type: "commandExecution", id: "c", status: "completed" },
      { type: "commandExecution", id: "c", aggregatedOutput: "abc", status: "completed" },
    ],
    [
      "reasoning takes the longer text position by position",
      { type: "reasoning", id: "r", summary: ["long one", "b"], content: [] },
      { type: "reasoning", id: "r", summary: ["short", "bee", "c"], content: [{ text: "x" }] },
      { type: "reasoning", id: "r", summary: ["long one", "bee", "c"], content: ["x"] },
    ],
  ])("%s", (_, old, fresh, expected) => {
    expect(mergeItem(deepFreeze(old) as ThreadItem, deepFreeze(fresh) as ThreadItem)).toEqual(expected);
  });
});

describe("mergeFreshThread", () => {
  it("keeps the longer streamed text while an older read arrives", () => {
    const current = thread([turn("a", [agent("x", "Hello there")], { status: "inProgress" })]);
    const fresh = thread([turn("a", [agent("x", "Hel")], { status: "inProgress" })]);
    expect(mergeFreshThread(current, fresh).turns[0].items).toEqual([agent("x", "Hello there")]);
  });

  it("never shows a completed turn as running again, and keeps items the read lacks", () => {
    const current = thread([turn("a", [user("u"), agent("x", "done")])]);
    const fresh = thread([turn("a", [user("u")], { status: "inProgress" })]);
    const merged = mergeFreshThread(current, fresh);
    expect(merged.turns[0].status).toBe("completed");
    expect(merged.turns[0].items.map((i) => i.id)).toEqual(["u", "x"]);
  });

  it("a finished turn read back unchanged keeps its identity; a changed one is replaced", () => {
    const current = thread([turn("a", [agent("x", "done")]), turn("b", [agent("y", "short")])]);
    const fresh = thread([turn("a", [agent("x", "done")]), turn("b", [agent("y", "longer text")])]);
    const merged = mergeFreshThread(current, fresh);
    expect(merged.turns[0]).toBe(current.turns[0]);
    expect(merged.turns[1]).not.toBe(current.turns[1]);
    expect(merged.turns[1].items[0]).toEqual(agent("y", "longer text"));
  });

  it("appends the current turns that a shorter read lacks; another thread replaces", () => {
    const current = thread([turn("a"), turn("b")]);
    expect(mergeFreshThread(current, thread([turn("a")])).turns.map((t) => t.id)).toEqual(["a", "b"]);
    const other = thread([turn("z")], { id: "t2" });
    expect(mergeFreshThread(current, other)).toBe(other);
  });

  it("preferCachedTurns keeps the fuller cached list, refreshed by the fresh turns", () => {
    const cached = thread([turn("a"), turn("b"), turn("c")]);
    const fresh = thread([turn("c", [agent("x", "new")]), turn("d")]);
    const result = preferCachedTurns(cached, fresh);
    expect(result.turns.map((t) => t.id)).toEqual(["a", "b", "c", "d"]);
    expect(result.turns[2].items).toEqual([agent("x", "new")]);
    expect(preferCachedTurns(cached, thread([turn("a"), turn("b"), turn("c"), turn("d")])).turns).toHaveLength(4);
  });
});

describe("list entries and signatures", () => {
  it("mergeListEntry keeps the larger times and old turns when the new entry has none", () => {
    const old = thread([turn("a", [agent("x", "1")])], { updatedAt: 300, name: "old" });
    const fresh = thread([], { updatedAt: 250, recencyAt: 400, name: "new" });
    const merged = mergeListEntry(old, fresh);
    expect(merged).toMatchObject({ updatedAt: 300, recencyAt: 400, name: "new" });
    expect(merged.turns).toEqual([turn("a")]);
  });

  it("sameList ignores items but sees names and order", () => {
    const a = thread([turn("a", [agent("x", "1")])]);
    const b = thread([turn("a", [agent("x", "changed")])]);
    expect(sameList([a], [b])).toBe(true);
    expect(sameList([a], [{ ...a, name: "n" }])).toBe(false);
    expect(listSignature(a)).toContain("temporary");
  });

  it("openSignature changes with the streamed text of the last item", () => {
    const a = thread([turn("a", [agent("x", "Hello")], { status: "inProgress" })]);
    const b = thread([turn("a", [agent("x", "Hello!")], { status: "inProgress" })]);
    expect(openSignature(a)).not.toBe(openSignature(b));
    expect(openSignature(a)).toBe(openSignature(thread(a.turns)));
  });
});

describe("prompts shown before the agent confirms them", () => {
  it("a pending turn shows the message, marks the thread active and fills the preview", () => {
    const t = addPendingTurn(thread([], { preview: "" }), message, NOW);
    expect(t.status?.type).toBe("active");
    expect(t.preview).toBe("do it");
    expect(t.updatedAt).toBe(NOW);
    expect(t.turns).toEqual([
      turn(
        "quellmar-pending-m1",
        [{ type: "userMessage", id: "m1", clientId: "m1", content: [{ type: "text", text: "do it" }] }],
        { status: "inProgress" },
      ),
    ]);
    expect(addPendingTurn(t, message, NOW)).toBe(t);
  });

  it("a confirmed user message with the pending message's client id replaces the copy; the empty pending turn goes", () => {
    const pending = addPendingTurn(thread([turn("old")]), message, NOW);
    const confirmed = upsertTurn(pending, turn("real", [user("item-7", "m1", "do it")], { status: "inProgress" }), NOW);
    expect(confirmed.turns.map((t) => t.id)).toEqual(["old", "real"]);
  });

  it("replacePendingTurn puts the message first into an answered turn that lacks it", () => {
    const pending = addPendingTurn(thread([]), message, NOW);
    const replaced = replacePendingTurn(pending, message, turn("r1", [], { status: "inProgress" }), NOW);
    expect(replaced.turns.map((t) => t.id)).toEqual(["r1"]);
    expect(replaced.turns[0].items[0]).toMatchObject({ type: "userMessage", clientId: "m1" });
  });

  it("appendToRunningTurn adds to the running turn, or makes a pending turn", () => {
    const running = thread([turn("a", [agent("x", "...")], { status: "inProgress" })]);
    expect(appendToRunningTurn(running, message, NOW).turns[0].items.map((i) => i.id)).toEqual(["x", "m1"]);
    const idle = thread([turn("a")]);
    expect(appendToRunningTurn(idle, message, NOW).turns.map((t) => t.id)).toEqual(["a", "quellmar-pending-m1"]);
  });
});

describe("notifications", () => {
  it("upsertTurn appends a new turn and raises the times; a known turn keeps its items", () => {
    const base = thread([turn("a", [agent("x", "kept")], { status: "inProgress" })]);
    const known = upsertTurn(base, turn("a", [], { status: "completed" }), NOW);
    expect(known.turns[0]).toMatchObject({ status: "completed", items: [agent("x", "kept")] });
    expect(known.updatedAt).toBe(NOW);
    expect(known.recencyAt).toBeUndefined();
    const added = upsertTurn(base, turn("b", [], { status: "inProgress" }), NOW);
    expect(added.turns.map((t) => t.id)).toEqual(["a", "b"]);
    expect(added.recencyAt).toBe(NOW);
  });

  it("upsertItem replaces by id, merges reasoning lists, and creates a missing turn", () => {
    const base = thread([
      turn("a", [{ type: "reasoning", id: "r", summary: ["thought"], content: ["deep"] }], { status: "inProgress" }),
    ]);
    const replaced = upsertItem(base, "a", { type: "reasoning", id: "r", summary: [" "], content: [{ text: "new" }] });
    expect(replaced.turns[0].items[0]).toEqual({ type: "reasoning", id: "r", summary: ["thought"], content: ["new"] });
    const created = upsertItem(base, "b", agent("y", "hi"));
    expect(created.turns[1]).toEqual(turn("b", [agent("y", "hi")], { status: "inProgress" }));
  });

  it("a user item matched by client id replaces the optimistic item in place", () => {
    const base = addPendingTurn(thread([turn("a", [], { status: "inProgress" })]), message, NOW);
    const t = upsertItem(base, "a", user("server-id", "m1", "do it"));
    expect(t.turns.map((x) => x.id)).toEqual(["a"]);
    expect(t.turns[0].items).toEqual([user("server-id", "m1", "do it")]);
  });
});

describe("items of a turn that ended", () => {
  const command = (status: string): ThreadItem => ({ type: "commandExecution", id: "c", status });
  const dynamic = (status: string): ThreadItem => ({ type: "dynamicToolCall", id: "d", status, success: null });
  const ended = (status: TurnState["status"]) => turn("a", [command("inProgress"), dynamic("inProgress")], { status });

  it.each([
    [
      "turn/completed without items",
      (s: TurnState["status"]) => upsertTurn(thread([ended("inProgress")]), turn("a", [], { status: s }), NOW),
    ],
    ["a read of the ended turn", (s: TurnState["status"]) => normaliseThread(thread([ended(s)]))],
    [
      "a read that says it still runs",
      (s: TurnState["status"]) =>
        mergeFreshThread(thread([turn("a", [], { status: s })]), thread([ended("inProgress")])),
    ],
  ])("a failed or stopped turn shows its running items failed, learnt by %s", (_, route) => {
    for (const status of ["failed", "interrupted"] as const) {
      const items = route(status).turns[0].items;
      expect(items).toEqual([
        { type: "commandExecution", id: "c", status: "failed" },
        { type: "dynamicToolCall", id: "d", status: "failed", success: false },
      ]);
    }
  });

  it("a read answered before the last turn ended does not make the conversation active again", () => {
    const failed = thread([turn("a", [], { status: "failed" })]);
    const stale = thread([ended("inProgress")], { status: { type: "active" } });
    expect(mergeFreshThread(failed, stale).status).toEqual({ type: "idle" });
    // A turn the page has not seen yet, running, is the agent's work and shows.
    const another = thread([ended("inProgress"), turn("b", [], { status: "inProgress" })], {
      status: { type: "active" },
    });
    expect(mergeFreshThread(failed, another).status).toEqual({ type: "active" });
    // Nor does an active read whose turns agree with the page change.
    const running = thread([turn("a", [], { status: "inProgress" })], { status: { type: "active" } });
    expect(mergeFreshThread(running, stale).status).toEqual({ type: "active" });
  });

  it("a completed turn, and items that finished, are left as they are", () => {
    const done = thread([turn("a", [command("inProgress")])]);
    expect(normaliseThread(done).turns[0]).toEqual(done.turns[0]);
    const finished = thread([turn("a", [command("declined"), dynamic("completed")], { status: "failed" })]);
    expect(settleEndedTurn(finished.turns[0])).toBe(finished.turns[0]);
  });
});

describe("applyDelta", () => {
  const delta = (kind: StreamDelta["kind"], itemId: string, text: string, index?: number): StreamDelta => ({
    threadId: "t1",
    turnId: "a",
    itemId,
    kind,
    delta: text,
    ...(index === undefined ? {} : { index }),
  });
  const running = thread([turn("a", [agent("x", "Hel")], { status: "inProgress" })]);

  it.each([
    ["appends to an agent message", delta("agentMessage", "x", "lo"), agent("x", "Hello")],
    ["creates a missing agent message", delta("agentMessage", "y", "Hi"), agent("y", "Hi")],
    ["creates a plan", delta("plan", "p", "1."), { type: "plan", id: "p", text: "1." }],
    [
      "creates command output with the thread's folder",
      delta("commandExecution", "c", "out"),
      {
        type: "commandExecution",
        id: "c",
        command: "执行命令",
        cwd: "/w",
        status: "inProgress",
        aggregatedOutput: "out",
        exitCode: null,
        durationMs: null,
      },
    ],
    [
      "a reasoning delta at index 2 pads the summary",
      delta("reasoningSummary", "r", "third", 2),
      { type: "reasoning", id: "r", summary: ["", "", "third"], content: [] },
    ],
    [
      "a content delta pads the content list",
      delta("reasoningContent", "r", "c", 1),
      { type: "reasoning", id: "r", summary: [], content: ["", "c"] },
    ],
  ])("%s", (_, d, expected) => {
    const result = applyDelta(running, d);
    const items = result.turns[0].items;
    expect(items.find((i) => i.id === d.itemId)).toEqual(expected);
  });

  it("a delta for another thread changes nothing", () => {
    expect(applyDelta(running, { ...delta("agentMessage", "x", "!"), threadId: "other" })).toBe(running);
  });
});

describe("turnsUpTo", () => {
  const turns = deepFreeze([turn("a"), turn("b"), turn("c")]);
  it.each([
    ["b", ["a", "b"]],
    ["missing", undefined],
    [null, undefined],
  ])("up to %s", (id, expected) => {
    expect(turnsUpTo(turns, id)?.map((t) => t.id)).toEqual(expected);
  });
});
