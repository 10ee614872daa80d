import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { JsonObject } from "../lib/json";
import { setShell } from "../native/shell";
import { chooseModel, historyItems } from "./thread-operations";
import type { FakeTransport } from "./testing/fake-transport";
import { fakePage, settle, type FakePage } from "./testing/fake-page";
import { defaultSettings } from "../lib/settings";
import type { TurnState } from "../lib/thread-model";

const turn = (id: string, status = "completed", items: JsonObject[] = []): JsonObject => ({
  id,
  status,
  items,
  error: null,
});
const user = (id: string, text: string) => ({ type: "userMessage", id, content: [{ type: "text", text }] });
const answer = (id: string, text: string) => ({ type: "agentMessage", id, text });
const listed = (id: string, extra: JsonObject = {}): JsonObject => ({
  id,
  preview: id,
  cwd: "/work",
  createdAt: 100,
  updatedAt: 200,
  status: { type: "idle" },
  turns: [],
  ...extra,
});

const HISTORY = [
  turn("turn-1", "completed", [user("u1", "first"), answer("a1", "one")]),
  turn("turn-2", "completed", [user("u2", "second"), answer("a2", "two")]),
  turn("turn-3", "completed", [user("u3", "third"), answer("a3", "three")]),
];

/** An agent with one conversation "t1" holding three turns; it opens at start. */
function oneConversation(transport: FakeTransport): void {
  transport
    .answer("thread/list", { data: [listed("t1")], nextCursor: null })
    .answer("thread/resume", (params: { threadId: string }) => ({
      thread: listed(params.threadId, { turns: HISTORY }),
    }))
    .answer("thread/read", (params: { threadId: string }) => ({ thread: listed(params.threadId, { turns: HISTORY }) }))
    .answer("thread/turns/list", { data: HISTORY, nextCursor: null });
}

let harness: FakePage;

async function started(setup: (t: FakeTransport) => void = oneConversation, settings?: JsonObject) {
  harness = fakePage({ setup, settings });
  await harness.page.start();
  await settle();
  return { page: harness.page, t: harness.transport };
}

/** Runs the frames the page asks for until it asks for none. */
async function drawFrames() {
  for (let i = 0; i < 10 && harness.frames.pending > 0; i++) {
    harness.frames.run();
    await settle();
  }
}

beforeEach(() => localStorage.clear());

afterEach(async () => {
  await harness?.page.teardown();
  setShell(undefined);
  vi.useRealTimers();
});

describe("reads are single-flight", () => {
  it("a second read of the same conversation while one is in flight shares its request and result", async () => {
    const { page, t } = await started();
    const gate = t.hold("thread/read");
    const first = page.readThread("t1");
    const second = page.readThread("t1");
    gate.resolve(undefined);
    const [a, b] = await Promise.all([first, second]);
    expect(t.requestsOf("thread/read")).toHaveLength(1);
    expect(a).toBe(b);
    await page.readThread("t1");
    expect(t.requestsOf("thread/read")).toHaveLength(2);
  });

  it("list refreshes overlapping in time make one list request", async () => {
    const { page, t } = await started();
    const before = t.requestsOf("thread/list").length;
    const gate = t.hold("thread/list");
    const runs = [page.refreshThreadList(), page.refreshThreadList(), page.refreshThreadList()];
    gate.resolve(undefined);
    await Promise.all(runs);
    expect(t.requestsOf("thread/list")).toHaveLength(before + 1);
  });
});

describe("opening a conversation", () => {
  it("shows the loading state, then the resumed conversation with all its turns", async () => {
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/list", { data: [listed("t1"), listed("t2", { updatedAt: 100 })], nextCursor: null });
    });
    const gate = t.hold("thread/resume");
    const opening = page.selectThread("t2", "codex");
    expect(page.state.selectingThreadId).toBe("t2");
    gate.resolve(undefined);
    await opening;
    expect(page.state.selectingThreadId).toBeNull();
    expect(page.state.activeThread).toMatchObject({ id: "t2", provider: "codex" });
    expect(page.state.activeThread!.turns.map((x) => x.id)).toEqual(["turn-1", "turn-2", "turn-3"]);
    expect(t.requestsOf("thread/resume").at(-1)).toEqual({
      threadId: "t2",
      cwd: "/work",
      excludeTurns: true,
      approvalPolicy: "on-request",
      sandbox: "workspace-write",
    });
    expect(t.kindsOf("thread/resume").at(-1)).toBe("codex");
    expect(localStorage.getItem("quellmar.active-thread.v1")).toBe("t2");
  });

  it("resumes a conversation with its own approval policy and sandbox, else those of the settings", async () => {
    const { page, t } = await started(
      (transport) => {
        oneConversation(transport);
        transport.answer("thread/list", { data: [listed("t1"), listed("t2")], nextCursor: null });
        transport.answer("thread/resume", (params: { threadId: string }) => ({
          thread: listed(params.threadId, { turns: HISTORY }),
          ...(params.threadId === "t2" ? { approvalPolicy: "never", sandbox: { type: "dangerFullAccess" } } : {}),
        }));
      },
      { sandbox: "read-only", approvalPolicy: "untrusted" },
    );
    await page.selectThread("t2", "codex");
    await page.selectThread("t1", "codex");
    await page.selectThread("t2", "codex");
    expect(t.requestsOf("thread/resume").map((p) => [p.threadId, p.approvalPolicy, p.sandbox])).toEqual([
      ["t1", "untrusted", "read-only"],
      ["t2", "untrusted", "read-only"],
      ["t1", "untrusted", "read-only"],
      ["t2", "never", "danger-full-access"],
    ]);
  });

  it("a later selection wins over a slower earlier one, and a stale failure stays silent", async () => {
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/list", { data: [listed("t1"), listed("t2"), listed("t3")], nextCursor: null });
    });
    const slow = t.hold("thread/resume");
    const first = page.selectThread("t2");
    const second = page.selectThread("t3");
    await second;
    expect(page.state.activeThread?.id).toBe("t3");
    slow.reject(new Error("late failure"));
    await first;
    expect(page.state.activeThread?.id).toBe("t3");
    expect(page.state.error).toBe("");
  });

  it("a long conversation is drawn from its newest turns, then read whole in order under what is shown", async () => {
    const long = Array.from({ length: 45 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `answer ${i}`)]));
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/turns/list", { data: long, nextCursor: null });
    });
    const ids = () => page.state.activeThread!.turns.map((x) => x.id);
    await page.selectThread("t1");
    expect(ids()).toEqual(long.slice(-20).map((x) => x.id));
    expect(t.requestsOf("thread/turns/list").at(-1)).toMatchObject({ limit: 20, sortDirection: "desc" });
    // A read meanwhile (a turn ended) waits for the whole conversation.
    const read = page.readThread("t1");
    await drawFrames();
    expect(ids()).toEqual(long.map((x) => x.id));
    expect(t.requestsOf("thread/turns/list")).toContainEqual(
      expect.objectContaining({ sortDirection: "desc", cursor: "20" }),
    );
    await read;
    expect(ids()).toEqual(long.map((x) => x.id));
  });

  it("the older turns of a long conversation are not read once another conversation is opened", async () => {
    const long = Array.from({ length: 45 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `answer ${i}`)]));
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/list", { data: [listed("t1"), listed("t2")], nextCursor: null });
      transport.answer("thread/turns/list", { data: long, nextCursor: null });
    });
    await page.selectThread("t1");
    await page.selectThread("t2");
    await drawFrames();
    const listings = t.requestsOf("thread/turns/list");
    expect(listings.filter((p) => p.threadId === "t1" && p.sortDirection === "asc")).toEqual([]);
    expect(page.state.activeThread?.id).toBe("t2");
  });

  it("a long conversation whose older turns cannot be listed is read whole", async () => {
    const long = Array.from({ length: 45 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `answer ${i}`)]));
    const { page } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/read", (params: { threadId: string }) => ({
        thread: listed(params.threadId, { turns: long }),
      }));
      transport.answer("thread/turns/list", (params: { sortDirection: string }) => {
        if (params.sortDirection !== "desc") throw new Error("listing failed");
        return { data: long, nextCursor: null };
      });
    });
    await page.selectThread("t1");
    expect(page.state.activeThread!.turns).toHaveLength(20);
    await drawFrames();
    expect(page.state.activeThread!.turns.map((x) => x.id)).toEqual(long.map((x) => x.id));
  });

  it("the older turns are folded in a page per frame, newest first, and a listing that fails midway reads the conversation whole", async () => {
    const long = Array.from({ length: 250 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `a ${i}`)]));
    const ids = long.map((x) => x.id);
    for (const failFrom of [Infinity, 120]) {
      const { page, t } = await started((transport) => {
        oneConversation(transport);
        transport.answer("thread/read", (params: { threadId: string }) => ({
          thread: listed(params.threadId, { turns: long }),
        }));
        // The agent pages the list newest first from the cursor (an offset from the newest).
        transport.answer("thread/turns/list", (params: { cursor?: string }) => {
          if (Number(params.cursor ?? 0) >= failFrom) throw new Error("listing failed");
          return { data: long, nextCursor: null };
        });
      });
      // The conversation was opened the same way at start-up; what follows counts from the click.
      const earlier = t.requestsOf("thread/turns/list").length;
      await page.selectThread("t1");
      const shown = () => page.state.activeThread!.turns;
      expect(shown().map((x) => x.id)).toEqual(ids.slice(-20));
      // Each frame folds one more page in above what is shown: the newest turns
      // in order, and those shown before still the same records.
      for (let frame = 1; frame <= 2; frame++) {
        const before = shown();
        harness.frames.run();
        await settle();
        // A listing that fails reads the whole conversation at once.
        const whole = frame === 2 && failFrom !== Infinity;
        expect(
          shown().map((x) => x.id),
          `frame ${frame}`,
        ).toEqual(whole ? ids : ids.slice(-20 - 100 * frame));
        expect(
          shown()
            .slice(-before.length)
            .every((x, i) => x === before[i]),
        ).toBe(true);
      }
      expect(t.requestsOf("thread/turns/list").slice(earlier)).toEqual([
        { threadId: "t1", limit: 20, sortDirection: "desc", itemsView: "full" },
        { threadId: "t1", limit: 100, sortDirection: "desc", itemsView: "full", cursor: "20" },
        { threadId: "t1", limit: 100, sortDirection: "desc", itemsView: "full", cursor: "120" },
      ]);
      await drawFrames();
      expect(
        shown().map((x) => x.id),
        `failing from ${failFrom}`,
      ).toEqual(ids);
      expect(t.requestsOf("thread/read").some((p) => p.includeTurns === true)).toBe(failFrom !== Infinity);
      await harness.page.teardown();
    }
  });

  it("every older turn is read however small the agent's pages, and an agent going round in circles is left", async () => {
    const long = Array.from({ length: 900 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `a ${i}`)]));
    const newest = [...long].reverse();
    for (const circling of [false, true]) {
      const { page, t } = await started((transport) => {
        oneConversation(transport);
        // Two turns a page whatever the limit; circling, every older page is the same two turns.
        transport.answer("thread/turns/list", (params: { cursor?: string }) => {
          const from = Number(params.cursor ?? 0);
          const size = from === 0 ? 20 : 2;
          const at = circling && from >= 20 ? 20 : from;
          const end = from + size;
          // The last page gives back its own cursor (a null one would have the fake page the list itself).
          return { data: newest.slice(at, at + size), nextCursor: String(end < newest.length ? end : from) };
        });
      });
      const earlier = t.requestsOf("thread/turns/list").length;
      await page.selectThread("t1");
      // A frame for each page, and a few more for what would come after the last.
      for (let i = 0; i < 460; i++) {
        harness.frames.run();
        await settle();
      }
      const shown = page.state.activeThread!.turns.map((x) => x.id);
      expect(shown, `circling: ${circling}`).toEqual(long.slice(circling ? -22 : 0).map((x) => x.id));
      // Circling: the first older page, then three that bring nothing new.
      if (circling) expect(t.requestsOf("thread/turns/list").length - earlier).toBe(1 + 1 + 3);
      await harness.page.teardown();
    }
  });

  /** A conversation of 250 turns opened on its newest 20, the older ones paged in on fake time. */
  async function openedWithOlderTurns() {
    const long = Array.from({ length: 250 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `a ${i}`)]));
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/turns/list", { data: long, nextCursor: null });
    });
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    await page.selectThread("t1");
    return {
      page,
      t,
      shown: () => page.state.activeThread!.turns.length,
      pagesAsked: () => t.requestsOf("thread/turns/list").filter((p) => p.cursor !== undefined).length,
      frame: async (ms = 0) => {
        await vi.advanceTimersByTimeAsync(ms);
        harness.frames.run();
        await settle();
      },
    };
  }

  // Each case nudges three times, 200 ms apart: nothing is asked for until
  // 300 ms after the last nudge, then a page per frame again.
  const delta = { threadId: "t1", turnId: "turn-249", itemId: "a249", delta: "+" };
  it.each([
    {
      // A press into the composer, a key, then text put in without a key.
      held: "the person types",
      nudges: ["pointerdown", "keydown", "input"].map(
        (event) => [event, () => harness.windowTarget.dispatchEvent(new Event(event))] as const,
      ),
    },
    {
      // Text, more text, and an item that starts.
      held: "an answer streams in",
      nudges: [
        { method: "item/agentMessage/delta", params: delta },
        { method: "item/agentMessage/delta", params: delta },
        { method: "item/started", params: { threadId: "t1", turnId: "turn-249", item: answer("b249", "") } },
      ].map((message) => [message.method, () => harness.transport.agent("codex", message)] as const),
    },
  ])("the older turns wait while $held, and come in once it has been still a moment", async ({ nudges }) => {
    const { shown, pagesAsked, frame } = await openedWithOlderTurns();
    for (const [name, nudge] of nudges) {
      nudge();
      await frame();
      await frame(199);
      expect([pagesAsked(), shown()], name).toEqual([0, 20]);
    }
    await frame(100);
    expect([pagesAsked(), shown()]).toEqual([0, 20]);
    await frame(1);
    expect([pagesAsked(), shown()]).toEqual([1, 120]);
    await frame();
    await frame();
    expect([pagesAsked(), shown()]).toEqual([3, 250]);
  });

  it("an answer that streams without a pause holds older turns back from a reader who has scrolled up only for a while, and meanwhile folds them in smaller pages", async () => {
    const { page, t, shown, frame } = await openedWithOlderTurns();
    page.setReaderAway(true);
    // Text every 100 ms for 5 s: the page asked for before it began waits 1.5 s at most, and comes in
    // as a smaller page, as does every page after it while the text goes on, each held back for less.
    const seen: number[] = [];
    for (let tick = 1; tick <= 50; tick++) {
      t.agent("codex", { method: "item/agentMessage/delta", params: delta });
      await frame(100);
      if (tick % 10 === 0) seen.push(shown());
    }
    expect(seen).toEqual([20, 70, 120, 195, 245]);
    const older = t.requestsOf("thread/turns/list").filter((p) => p.cursor !== undefined);
    expect(older.map((p) => p.limit)).toEqual(older.map(() => 25));
  });

  it("a reader at the newest rows gets the older turns once the streaming answer pauses, or as soon as they scroll up", async () => {
    const { page, t, shown, frame } = await openedWithOlderTurns();
    const stream = async (seconds: number) => {
      const seen: number[] = [];
      for (let tick = 1; tick <= seconds * 10; tick++) {
        t.agent("codex", { method: "item/agentMessage/delta", params: delta });
        await frame(100);
        if (tick % 10 === 0) seen.push(shown());
      }
      return seen;
    };
    expect(await stream(5)).toEqual([20, 20, 20, 20, 20]);
    // Up from the newest rows while the text goes on: the page that waited comes in at once, then
    // a smaller page at a time, as above.
    page.setReaderAway(true);
    expect(await stream(2)).toEqual([95, 145]);
    // Back at the bottom, the rest waits for the pause.
    page.setReaderAway(false);
    expect(await stream(2)).toEqual([145, 145]);
    await frame(300);
    await frame();
    await frame();
    expect(shown()).toBe(250);
  });

  it("while the reader scrolls, the older turns come in smaller pages without waiting, then in pages of the usual size", async () => {
    const { t, shown, frame } = await openedWithOlderTurns();
    const limits = () => t.requestsOf("thread/turns/list").flatMap((p) => (p.cursor === undefined ? [] : [p.limit]));
    // The scrolls the list makes itself to keep its place are not the reader's.
    harness.windowTarget.dispatchEvent(new Event("scroll"));
    await frame();
    expect([shown(), limits()]).toEqual([120, [100]]);
    // A wheel, a finger, a wheel.
    for (const event of ["wheel", "touchmove", "wheel"]) {
      harness.windowTarget.dispatchEvent(new Event(event));
      await frame();
    }
    expect([shown(), limits()]).toEqual([195, [100, 25, 25, 25]]);
    // Pages asked for less than a moment after the last scroll are small too.
    await frame(300);
    await frame();
    expect([shown(), limits()]).toEqual([250, [100, 25, 25, 25, 25, 25, 100]]);
  });

  it("a read of the open long conversation asks for its newest turns and keeps the older ones as shown", async () => {
    let long = Array.from({ length: 45 }, (_, i) => turn(`turn-${i}`, "completed", [answer(`a${i}`, `answer ${i}`)]));
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/read", (params: { threadId: string; includeTurns: boolean }) => ({
        thread: listed(params.threadId, { turns: params.includeTurns ? long : [] }),
      }));
      transport.answer("thread/turns/list", () => ({ data: long, nextCursor: null }));
    });
    await page.selectThread("t1");
    await drawFrames();
    const before = page.state.activeThread!.turns;
    expect(before).toHaveLength(45);
    long = [...long.slice(0, 44), turn("turn-44", "completed", [answer("a44", "answer 44, now longer")])];
    await page.readThread("t1");
    const after = page.state.activeThread!.turns;
    expect(after.map((x) => x.id)).toEqual(long.map((x) => x.id));
    expect(after.slice(0, 35).every((x, i) => x === before[i])).toBe(true);
    expect(after[44].items[0]).toMatchObject({ text: "answer 44, now longer" });
    expect(t.requestsOf("thread/read").at(-1)).toMatchObject({ includeTurns: false });
    expect(t.requestsOf("thread/turns/list").at(-1)).toMatchObject({ limit: 10, sortDirection: "desc" });
  });

  it.each([
    ["answers them with the resume", { thread: listed("t1", { turns: HISTORY }) }, 0],
    ["answers them only to a read", { thread: listed("t1") }, 1],
  ])("an agent that cannot list turns %s", async (_, resumed, reads) => {
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/resume", resumed).fail("thread/turns/list", "not supported");
    });
    const before = t.requestsOf("thread/read").length;
    await page.selectThread("t1");
    expect(page.state.activeThread!.turns.map((x) => x.id)).toEqual(["turn-1", "turn-2", "turn-3"]);
    expect(t.requestsOf("thread/read").length - before).toBe(reads);
  });

  it("a failed resume shows its text and ends the loading state", async () => {
    const { page, t } = await started();
    t.fail("thread/resume", "会话不存在");
    await page.selectThread("t1");
    expect(page.state.error).toBe("会话不存在");
    expect(page.state.selectingThreadId).toBeNull();
  });
});

describe("branches", () => {
  it("a refused switch says so before Git's own message, and the branch stays", async () => {
    const { page, t } = await started();
    await page.selectThread("t1");
    const refusal = "error: Your local changes to the following files would be overwritten by checkout:\n\tnotes.md";
    vi.spyOn(t, "switchGitBranch").mockRejectedValue(new Error(refusal));
    expect(await page.switchGitBranch("/work", "feature")).toBe(false);
    expect(page.state.error).toBe(`切换分支失败：${refusal}`);
    expect(page.state.activeThread?.gitInfo).toBeFalsy();
  });
});

describe("starting conversations", () => {
  it("a draft lives only in the page and carries the chosen model and settings", async () => {
    const { page, t } = await started(oneConversation, { model: "", approvalPolicy: "never", sandbox: "read-only" });
    const before = t.requests.length;
    const draft = page.createThread("  ", "openai", "codex", "gpt-x")!;
    expect(draft.id).toMatch(/^quellmar-draft-/);
    expect(draft).toMatchObject({
      provider: "codex",
      cwd: "",
      unassociatedProject: true,
      turns: [],
      runtimeSettings: { model: "gpt-x", approvalPolicy: "never", sandbox: "read-only" },
    });
    expect(page.state.newThreadDraft).toBe(draft);
    expect(page.state.activeThread).toBeNull();
    expect(t.requests.slice(before).filter((r) => r.method.startsWith("thread/"))).toEqual([]);
  });

  it("conversations that look like the one being started stay hidden; the answered one is shown", async () => {
    const { page, t } = await started();
    const now = Math.floor(Date.now() / 1000);
    const gate = t.hold("thread/start");
    t.answer("thread/start", () => ({ thread: listed("t-new", { createdAt: now, cwd: "/proj" }), model: "gpt" }));
    const starting = page.startThread("/proj", undefined, "codex");
    // The list arrives before the answer: the new conversation and a twin are both hidden.
    t.answer("thread/list", {
      data: [
        listed("t1"),
        listed("t-new", { createdAt: now, cwd: "/proj" }),
        listed("t-twin", { createdAt: now, cwd: "/proj" }),
      ],
      nextCursor: null,
    });
    await page.refreshThreadList();
    expect(page.state.threads.map((x) => x.id)).toEqual(["t1"]);
    gate.resolve(undefined);
    const thread = await starting;
    expect(thread).toMatchObject({ id: "t-new", provider: "codex", unassociatedProject: false });
    expect(page.state.activeThread?.id).toBe("t-new");
    await settle();
    expect(page.state.threads.map((x) => x.id).sort()).toEqual(["t-new", "t1"]);
    expect(t.requestsOf("thread/start")[0]).toMatchObject({ cwd: "/proj" });
    expect(t.kindsOf("thread/start")).toEqual(["codex"]);
  });

  it("a failed start is reported and forgets the creation", async () => {
    const { page, t } = await started();
    t.fail("thread/start", "启动失败");
    expect(await page.startThread("/proj")).toBeNull();
    expect(page.state.error).toBe("启动失败");
    expect(page.threads.pendingCreation).toBeUndefined();
  });
});

describe("forks", () => {
  it("on the same agent and supplier: thread/fork, then the fork read back", async () => {
    const { page, t } = await started();
    const forkedTurns = HISTORY.slice(0, 2);
    t.answer("thread/fork", { thread: listed("t-fork", { forkedFromId: "t1", turns: [] }) })
      .answer("thread/read", (params: { threadId: string }) =>
        params.threadId === "t-fork"
          ? { thread: listed("t-fork", { name: "分支", turns: forkedTurns }) }
          : { thread: listed("t1", { turns: HISTORY }) },
      )
      .answer("thread/turns/list", (params: { threadId: string }) => ({
        data: params.threadId === "t-fork" ? forkedTurns : HISTORY,
        nextCursor: null,
      }));
    const fork = await page.forkThread("turn-2");
    expect(t.requestsOf("thread/fork")).toEqual([{ threadId: "t1", lastTurnId: "turn-2" }]);
    expect(t.kindsOf("thread/fork")).toEqual(["codex"]);
    expect(fork).toMatchObject({ id: "t-fork", name: "分支", forkedFromId: "t1", provider: "codex" });
    expect(fork!.turns.map((x) => x.id)).toEqual(["turn-1", "turn-2"]);
    expect(page.state.activeThread?.id).toBe("t-fork");
    expect(t.requestsOf("thread/inject_items")).toEqual([]);
  });

  it("to another supplier: a new conversation gets the history up to the turn and becomes the default model", async () => {
    const { page, t } = await started();
    t.answer("thread/start", { thread: listed("t-copy", { turns: [] }) }).answer("thread/inject_items", {});
    const fork = await page.forkThread("turn-2", { modelProvider: "other", model: "other-model" });
    expect(t.requestsOf("thread/fork")).toEqual([]);
    expect(t.requestsOf("thread/start")[0]).toMatchObject({ modelProvider: "other", model: "other-model" });
    expect(t.requestsOf("thread/inject_items")).toEqual([
      {
        threadId: "t-copy",
        items: [
          { type: "message", role: "user", content: [{ type: "input_text", text: "first" }] },
          { type: "message", role: "assistant", content: [{ type: "output_text", text: "one" }] },
          { type: "message", role: "user", content: [{ type: "input_text", text: "second" }] },
          { type: "message", role: "assistant", content: [{ type: "output_text", text: "two" }] },
        ],
      },
    ]);
    expect(t.kindsOf("thread/inject_items")).toEqual(["codex"]);
    expect(fork!.turns.map((x) => x.id)).toEqual(["turn-1", "turn-2"]);
    expect(page.state.settings).toMatchObject({ model: "other-model", modelProvider: "other" });
  });

  it.each([
    ["an ACP source", { provider: "cursor" }, {}, "当前 Cursor ACP 不支持会话分叉"],
    ["an ACP target", {}, { provider: "grok" as const }, "当前 Grok ACP 不支持会话分叉"],
  ])("is refused for %s without asking the agent", async (_name, sourceExtra, options, text) => {
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/resume", { thread: listed("t1", { turns: HISTORY, ...sourceExtra }) });
    });
    await page.selectThread("t1", (sourceExtra as { provider?: string }).provider);
    expect(await page.forkThread("turn-1", options)).toBeNull();
    expect(page.state.error).toBe(text);
    expect(t.requestsOf("thread/fork")).toEqual([]);
    expect(t.requestsOf("thread/start")).toEqual([]);
  });

  it("history for injection keeps only text and picture parts of messages", () => {
    const turns = [
      turn("x", "completed", [
        {
          type: "userMessage",
          id: "u",
          content: [
            { type: "text", text: " " },
            { type: "localImage", path: "/a.png" },
          ],
        },
        {
          type: "userMessage",
          id: "v",
          content: [
            { type: "image", url: "data:x" },
            { type: "text", text: "看图" },
          ],
        },
        { type: "reasoning", id: "r", summary: ["…"] },
        answer("a-blank", "  "),
      ]),
    ] as unknown as TurnState[];
    expect(historyItems(turns)).toEqual([
      {
        type: "message",
        role: "user",
        content: [
          { type: "input_image", image_url: "data:x" },
          { type: "input_text", text: "看图" },
        ],
      },
    ]);
  });
});

describe("rollback", () => {
  it("keeps the agent's turns when they are the present ones without the last n", async () => {
    const { page, t } = await started();
    t.answer("thread/rollback", { thread: listed("t1", { turns: HISTORY.slice(0, 1) }) });
    expect(await page.rollbackThread(2)).toBe(true);
    expect(t.requestsOf("thread/rollback")).toEqual([{ threadId: "t1", numTurns: 2 }]);
    expect(t.kindsOf("thread/rollback")).toEqual(["codex"]);
    expect(page.state.activeThread!.turns.map((x) => x.id)).toEqual(["turn-1"]);
    expect(page.state.activeThread!.status).toEqual({ type: "idle" });
  });

  it("keeps the local turns without the last n when the agent's answer lists other ids", async () => {
    const { page, t } = await started();
    t.answer("thread/rollback", { thread: listed("t1", { turns: [turn("other")] }) });
    expect(await page.rollbackThread(2)).toBe(true);
    expect(page.state.activeThread!.turns.map((x) => x.id)).toEqual(["turn-1"]);
  });

  it.each([0, -1, 1.5, 4])("refuses a count of %s", async (count) => {
    const { page, t } = await started();
    expect(await page.rollbackThread(count)).toBe(false);
    expect(page.state.error).toBe("无法确定要回退的会话内容");
    expect(t.requestsOf("thread/rollback")).toEqual([]);
  });
});

describe("shortcuts", () => {
  it("compact asks the agent, then reads the conversation again", async () => {
    const { page, t } = await started();
    t.answer("thread/compact/start", {});
    const reads = t.requestsOf("thread/read").length;
    expect(await page.runShortcut("compact")).toBe(true);
    await settle();
    expect(t.requestsOf("thread/compact/start")).toEqual([{ threadId: "t1" }]);
    expect(t.requestsOf("thread/read").length).toBe(reads + 1);
  });

  it("review starts inline on uncommitted changes and shows the running review turn", async () => {
    const { page, t } = await started();
    t.answer("review/start", { turn: turn("review-1", "inProgress"), reviewThreadId: "t1" });
    t.hold("thread/read"); // the follow-up read stays out of the way
    expect(await page.runShortcut("review")).toBe(true);
    expect(t.requestsOf("review/start")).toEqual([
      { threadId: "t1", delivery: "inline", target: { type: "uncommittedChanges" } },
    ]);
    expect(page.threads.liveTurnIds.has("review-1")).toBe(true);
    expect(page.state.activeThread!.turns.at(-1)).toMatchObject({ id: "review-1", status: "inProgress" });
  });

  it("compact and review are refused while a turn runs", async () => {
    const running = [...HISTORY, turn("turn-4", "inProgress")];
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      transport.answer("thread/resume", { thread: listed("t1", { turns: running }) });
      transport.answer("thread/turns/list", { data: running, nextCursor: null });
    });
    expect(await page.runShortcut("review")).toBe(false);
    expect(page.state.error).toBe("当前任务执行中，请先停止或等待完成后再运行快捷指令");
    expect(t.requestsOf("review/start")).toEqual([]);
  });

  it("new makes a draft in the open conversation's folder", async () => {
    const { page } = await started();
    expect(await page.runShortcut("new")).toBe(true);
    expect(page.state.newThreadDraft).toMatchObject({ cwd: "/work", unassociatedProject: false });
  });
});

describe("interrupt and delete", () => {
  it("interrupt stops the running turn and reads the conversation again", async () => {
    const running = [...HISTORY, turn("turn-4", "inProgress")];
    const stopped = [...HISTORY, turn("turn-4", "interrupted")];
    let interrupted = false;
    const { page, t } = await started((transport) => {
      oneConversation(transport);
      const current = () => (interrupted ? stopped : running);
      transport
        .answer("thread/resume", () => ({ thread: listed("t1", { turns: current() }) }))
        .answer("thread/read", () => ({ thread: listed("t1", { turns: current() }) }))
        .answer("thread/turns/list", () => ({ data: current(), nextCursor: null }))
        .answer("turn/interrupt", () => {
          interrupted = true;
          return {};
        });
    });
    page.threads.liveTurnIds.add("turn-4");
    await page.interrupt();
    expect(t.requestsOf("turn/interrupt")).toEqual([{ threadId: "t1", turnId: "turn-4" }]);
    expect(t.kindsOf("turn/interrupt")).toEqual(["codex"]);
    expect(page.threads.liveTurnIds.has("turn-4")).toBe(false);
    expect(page.state.activeThread!.turns.at(-1)!.status).toBe("interrupted");
  });

  it("stop on a kind whose agent is gone ends the turn here and sends nothing", async () => {
    const tool = { type: "commandExecution", id: "build", command: "make", status: "inProgress" };
    const running = [...HISTORY, turn("turn-4", "inProgress", [tool])];
    const { page, t } = await started(
      (transport) => {
        oneConversation(transport);
        transport
          .answer("thread/resume", () => ({ thread: listed("t1", { turns: running, status: { type: "active" } }) }))
          .answer("thread/turns/list", () => ({ data: running, nextCursor: null }));
      },
      { connectedProviders: ["codex", "cursor"] },
    );
    page.threads.liveTurnIds.add("turn-4");
    t.failingKinds.set("codex", "gone");
    t.drop("codex");
    await page.interrupt();
    expect(t.requestsOf("turn/interrupt")).toEqual([]);
    expect(page.state.error).toBe("");
    expect(page.threads.liveTurnIds.has("turn-4")).toBe(false);
    expect(page.state.activeThread!.turns.at(-1)!.status).toBe("interrupted");
    expect(page.state.activeThread!.turns.at(-1)!.items).toEqual([{ ...tool, status: "failed" }]);
    expect(page.state.activeThread!.status?.type).toBe("idle");
  });

  it("deleting removes the conversation, closes it when open and cleans its shares", async () => {
    const { page, t } = await started();
    t.answer("thread/delete", {});
    harness.bridge.handle("delete_thread_shares", () => null);
    expect(await page.deleteThread("t1", "codex")).toBeNull();
    expect(t.requestsOf("thread/delete")).toEqual([{ threadId: "t1" }]);
    expect(t.kindsOf("thread/delete")).toEqual(["codex"]);
    expect(page.state.threads).toEqual([]);
    expect(page.state.activeThread).toBeNull();
    expect(harness.bridge.callsOf("delete_thread_shares")).toEqual([{ threadId: "t1" }]);
    expect(t.queueOperations.at(-1)).toEqual({ type: "removeThread", threadId: "t1" });
  });

  it("a failed share clean-up still deletes and says so", async () => {
    const { page, t } = await started();
    t.answer("thread/delete", {});
    harness.bridge.handle("delete_thread_shares", () => {
      throw new Error("磁盘已满");
    });
    expect(await page.deleteThread("t1", "codex")).toBeNull();
    expect(page.state.threads).toEqual([]);
    expect(page.state.error).toBe("会话已删除，但分享链接清理失败：磁盘已满");
  });

  it.each([
    ["cursor", "当前 Cursor ACP 不提供会话删除接口"],
    ["grok", "当前 Grok ACP 不提供会话删除接口"],
  ] as const)("deleting a %s conversation is refused without asking the agent", async (kind, text) => {
    const { page, t } = await started();
    expect(await page.deleteThread("t1", kind)).toBe(text);
    expect(t.requestsOf("thread/delete")).toEqual([]);
    expect(page.state.threads.map((x) => x.id)).toEqual(["t1"]);
  });

  it("an agent's refusal keeps the conversation and is returned", async () => {
    const { page, t } = await started();
    t.fail("thread/delete", "no such thread");
    expect(await page.deleteThread("t1", "codex")).toBe("no such thread");
    expect(page.state.threads.map((x) => x.id)).toEqual(["t1"]);
  });
});

describe("chooseModel", () => {
  const settings = { ...defaultSettings(), model: "", modelProvider: "openai" };
  const models = [
    { id: "a", model: "a", displayName: "a", description: "", isDefault: false, supportedReasoningEfforts: [] },
    {
      id: "b",
      model: "b",
      displayName: "b",
      description: "",
      isDefault: true,
      supportedReasoningEfforts: [],
      modelProvider: "other",
    },
    { id: "c", model: "c", displayName: "c", description: "", isDefault: true, supportedReasoningEfforts: [] },
  ];
  it.each([
    ["the explicit model first", { ...settings, model: "s" }, "openai", " x ", "x"],
    ["the setting for its own supplier", { ...settings, model: "s" }, "openai", "", "s"],
    ["not the setting for another supplier", { ...settings, model: "s" }, "other", "", "b"],
    ["the supplier's default model among those of the supplier", settings, "openai", "", "c"],
    ["nothing for an unknown supplier", settings, "nobody", "", ""],
  ])("%s", (_name, given, provider, explicit, expected) => {
    expect(chooseModel(given, models, provider, explicit, "codex")).toBe(expected);
  });
});
