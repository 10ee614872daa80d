import { describe, expect, it } from "vitest";

import {
  answerStartedAfter,
  conversationDisplay,
  incrementalConversationDisplay,
  type ConversationDisplay,
  formatAnswerTime,
  formatBytes,
  processSummary,
  sleepSeconds,
  todoText,
  turnErrorMessage,
} from "./conversation-display";
import { isText } from "./json";
import type { ThreadItem, ThreadState, TurnState } from "./thread-model";
import { deepFreeze } from "../state/testing/freeze";

const user = (id: string, text: string): ThreadItem => ({ type: "userMessage", id, content: [{ type: "text", text }] });
const agent = (id: string, text: string): ThreadItem => ({ type: "agentMessage", id, text });
const reasoning = (id: string, summary: string[], content: string[] = []): ThreadItem => ({
  type: "reasoning",
  id,
  summary,
  content,
});
const command = (id: string): ThreadItem => ({ type: "commandExecution", id, command: "ls", status: "completed" });
const turn = (id: string, items: ThreadItem[], extra: Partial<TurnState> = {}): TurnState => ({
  id,
  status: "completed",
  error: null,
  items,
  ...extra,
});
const itemsOf = (shown: ConversationDisplay) => shown.entries.flatMap((entry) => entry.items);
const thread = (turns: TurnState[], extra: Partial<ThreadState> = {}): ThreadState =>
  deepFreeze({ id: "t", turns, ...extra });

describe("conversationDisplay", () => {
  it("drops a prompt made only of an environment block, so the conversation is empty", () => {
    const shown = conversationDisplay(
      thread([turn("a", [user("u", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>")])]),
    );
    expect(itemsOf(shown)).toEqual([]);
    expect(shown.entries).toEqual([]);
    expect(shown.signature).toBe("t:0");
  });

  it("adds a failure card after a failed turn that holds none, keyed by the turn", () => {
    const error = { message: "boom", additionalDetails: null, willRetry: false };
    const shown = conversationDisplay(thread([turn("a", [user("u", "hi")], { status: "failed", error })]));
    expect(itemsOf(shown).map((i) => [i.type, i.id])).toEqual([
      ["userMessage", "u"],
      ["turnError", "a-error"],
    ]);
    expect(shown.itemTurn.get("a-error")).toBe("a");
  });

  it("merges consecutive reasoning into the first one's item", () => {
    const shown = conversationDisplay(
      thread([turn("a", [reasoning("r1", ["one"]), reasoning("r2", ["two"], ["c"]), reasoning("r3", ["three"])])]),
    );
    expect(itemsOf(shown)).toEqual([{ type: "reasoning", id: "r1", summary: ["one", "two", "three"], content: ["c"] }]);
  });

  it("cuts messages and runs of work into entries; a single command stays a plain entry", () => {
    const shown = conversationDisplay(
      thread([
        turn("a", [user("u1", "q"), command("c1"), agent("a1", "x")]),
        turn("b", [user("u2", "q"), reasoning("r", ["s"]), command("c2"), command("c3"), agent("a2", "y")]),
      ]),
    );
    expect(shown.entries.map((e) => [e.kind, e.items.map((i) => i.id)])).toEqual([
      ["message", ["u1"]],
      ["process", ["c1"]],
      ["message", ["a1"]],
      ["message", ["u2"]],
      ["process", ["r", "c2", "c3"]],
      ["message", ["a2"]],
    ]);
    expect(processSummary(shown.entries[4].items)).toBe("思考 · 执行命令 2");
  });

  it("carries reasoning and a run of work on into a turn whose prompt is hidden", () => {
    const hidden = user("u2", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>");
    const shown = conversationDisplay(
      thread([
        turn("a", [user("u1", "q"), command("c0"), reasoning("r0", ["one"])]),
        turn("b", [hidden, reasoning("r1", ["two"]), command("c1"), agent("a1", "x")]),
      ]),
    );
    expect(shown.entries.map((e) => [e.kind, e.items.map((i) => i.id)])).toEqual([
      ["message", ["u1"]],
      ["process", ["c0", "r0", "c1"]],
      ["message", ["a1"]],
    ]);
    expect(shown.entries[1].items[1].summary).toEqual(["one", "two"]);
    expect([shown.itemTurn.get("r0"), shown.itemTurn.get("r1"), shown.itemTurn.get("c1")]).toEqual(["a", "b", "b"]);
    expect([...shown.footers]).toEqual([["a1", { userMessage: null, forkBeforeTurnId: "b", completedAt: undefined }]]);
  });

  it("gives finished turns with an answer a footer on their last item; running or answerless turns get none", () => {
    const shown = conversationDisplay(
      thread([
        turn("a", [user("u1", "q"), agent("a1", "x"), command("c")], { completedAt: 1_700_000_000 }),
        turn("b", [user("u2", "q"), command("c2")]),
        turn("c", [user("u3", "q"), agent("a3", "partial")], { status: "inProgress" }),
      ]),
    );
    expect([...shown.footers]).toEqual([
      ["c", { userMessage: user("u1", "q"), forkBeforeTurnId: "a", completedAt: 1_700_000_000 }],
    ]);
    expect(shown.streamingTurnId).toBe("c");
    expect(shown.running).toBe(true);
  });

  it.each([
    ["a turn with nothing yet", [], true],
    ["only blank answer text", [agent("a", "  ")], true],
    ["an answer with text", [agent("a", "hi")], false],
    ["a command", [command("c")], false],
  ])("shows the thinking row for %s: %s", (_name, items, expected) => {
    const shown = conversationDisplay(thread([turn("x", [user("u", "q"), ...items], { status: "inProgress" })]));
    expect(shown.showThinking).toBe(expected);
  });

  it("signs the content by count, last id and the length of its text", () => {
    const shown = conversationDisplay(thread([turn("a", [user("u", "q"), agent("a1", "hello")])]));
    expect(shown.signature).toBe("t:2:a1:5");
  });

  it("collects the files a conversation names for previews", () => {
    const shown = conversationDisplay(
      thread([
        turn("a", [
          { type: "userMessage", id: "u", content: [{ type: "localImage", path: "/w/a.png" }] },
          { type: "imageView", id: "v", path: "/w/b.png" },
          { type: "imageGeneration", id: "g", savedPath: "/w/c.png" },
          { type: "imageView", id: "v2", path: "/w/b.png" },
        ]),
      ]),
    );
    expect(shown.sessionFilePaths).toEqual(["/w/a.png", "/w/b.png", "/w/c.png"]);
  });
});

// Conversations of every shape the display meets: prompts hidden or shown,
// reasoning and runs of work that go on across turns, failed turns, repeated
// item and turn ids, pictures named twice, a last turn still running.
function randomConversation(seed: number): ThreadState {
  let state = seed * 7919 + 1;
  const random = (n: number) => {
    state = (state * 1_103_515_245 + 12_345) % 2 ** 31;
    return state % n;
  };
  const turns: TurnState[] = [];
  const turnCount = seed % 10 === 9 ? 30 : 1 + random(7);
  for (let t = 0; t < turnCount; t++) {
    const items: ThreadItem[] = [];
    const itemCount = random(6);
    const id = (i: number) => (random(12) === 0 ? `dup-${random(3)}` : `t${t}-i${i}`);
    if (random(4) > 0)
      items.push(random(5) === 0 ? user(id(0), "<environment_context></environment_context>") : user(id(0), "q"));
    for (let i = 1; i <= itemCount; i++) {
      const kind = random(9);
      if (kind < 2) items.push(reasoning(id(i), [`s${i}`], random(2) ? ["c"] : []));
      else if (kind < 4) items.push(command(id(i)));
      else if (kind < 6) items.push(agent(id(i), random(4) === 0 ? " " : `answer ${i}`));
      else if (kind === 6) items.push({ type: "imageView", id: id(i), path: `/w/${random(3)}.png` });
      else if (kind === 7) items.push({ type: "turnError", id: id(i), error: { message: "x" } });
      else items.push({ type: "plan", id: id(i), text: "plan" });
    }
    const status = (["completed", "completed", "failed", "interrupted", "inProgress"] as const)[random(5)];
    const error =
      status === "failed" && random(2) ? { message: "boom", additionalDetails: null, willRetry: false } : null;
    turns.push(
      turn(random(10) === 0 && t > 0 ? `turn-${t - 1}` : `turn-${t}`, items, { status, error, completedAt: t }),
    );
  }
  return thread(turns, random(3) === 0 ? { status: { type: "active" } } : {});
}

/** A display as plain values, maps as their entries in order. */
// The maps are read by key: the order they were filled in is no part of them.
const byKey = <V>(map: ReadonlyMap<string, V>) => [...map].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
const plain = (shown: ConversationDisplay) => ({
  entries: shown.entries,
  itemTurn: byKey(shown.itemTurn),
  footers: byKey(shown.footers),
  sessionFilePaths: shown.sessionFilePaths,
  streamingTurnId: shown.streamingTurnId,
  running: shown.running,
  showThinking: shown.showThinking,
  signature: shown.signature,
});

/** The states a conversation passes through as it is built turn by turn, item by item, answer text by delta. */
function growth(full: ThreadState): ThreadState[] {
  const states: ThreadState[] = [];
  let turns: TurnState[] = [];
  for (const finished of full.turns) {
    let growing: TurnState = { ...finished, status: "inProgress", items: [] };
    turns = [...turns, growing];
    states.push(thread([...turns]));
    for (const item of finished.items) {
      const parts = item.type === "agentMessage" && isText(item.text) ? [item.text.slice(0, 3), item.text] : [null];
      for (const text of parts) {
        const shown = text === null ? item : { ...item, text };
        const at = growing.items.findIndex((i) => i.id === item.id && i === growing.items[growing.items.length - 1]);
        const items = at >= 0 ? [...growing.items.slice(0, at), shown] : [...growing.items, shown];
        growing = { ...growing, items };
        turns = [...turns.slice(0, -1), growing];
        states.push(thread([...turns]));
      }
    }
    turns = [...turns.slice(0, -1), finished];
    states.push(thread([...turns]));
  }
  return states;
}

describe("the display of a growing conversation", () => {
  it.each(Array.from({ length: 60 }, (_, seed) => [seed]))(
    "conversation %i reads the same at every step as from the start",
    (seed) => {
      const follow = incrementalConversationDisplay();
      for (const state of growth(randomConversation(seed))) {
        expect(plain(follow(state))).toEqual(plain(conversationDisplay(state)));
      }
    },
  );

  it("reads the same as from the start after any change, also of an earlier turn or another conversation", () => {
    const follow = incrementalConversationDisplay();
    const boundary = [turn("m0", [user("u0", "q"), command("c0"), reasoning("r0", ["a"])])];
    const a = randomConversation(3);
    const b = randomConversation(4);
    const changedEarlier = thread([
      turn("x0", [user("u0", "q"), reasoning("r0", ["s"])]),
      turn("x1", [reasoning("r1", ["t"]), agent("a1", "y")]),
      turn("x2", [user("u2", "q"), agent("a2", "z")], { status: "inProgress" }),
    ]);
    const sequence = [
      a,
      b,
      a,
      changedEarlier,
      thread([turn("x0", [user("u0", "q"), command("c0")]), ...changedEarlier.turns.slice(1)]),
      thread([]),
      null,
      changedEarlier,
      // Across the last turn's start: reasoning that merges, an item id and a turn id that repeat.
      thread([boundary[0], turn("m1", [reasoning("r1", ["b"]), agent("a1", "x")], { status: "inProgress" })]),
      thread([boundary[0], turn("m1", [reasoning("r1", ["b"]), agent("a1", "xy")])]),
      thread([boundary[0], turn("m1", [user("u0", "again"), agent("a1", "x")])]),
      thread([boundary[0], turn("m0", [user("u1", "q"), agent("a1", "x")])]),
    ];
    for (const state of sequence) expect(plain(follow(state))).toEqual(plain(conversationDisplay(state)));
  });

  it.each(Array.from({ length: 12 }, (_, seed) => [seed]))(
    "conversation %i reads the same while its older turns come in a page at a time above the newest",
    (seed) => {
      const whole = randomConversation(seed);
      for (const size of [1, 2, 5]) {
        const follow = incrementalConversationDisplay();
        // Opened on its newest turns, then the older ones page by page; a
        // prompt and its answer may come meanwhile.
        let shownFrom = Math.max(0, whole.turns.length - 2);
        let newer: TurnState[] = [];
        for (;;) {
          const state = thread([...whole.turns.slice(shownFrom), ...newer]);
          expect(plain(follow(state)), `pages of ${size}, from turn ${shownFrom}`).toEqual(
            plain(conversationDisplay(state)),
          );
          if (shownFrom === 0) break;
          shownFrom = Math.max(0, shownFrom - size);
          if (shownFrom % 3 === 1) newer = [...newer, turn(`new-${shownFrom}`, [user(`nu-${shownFrom}`, "q")])];
        }
      }
    },
  );

  it("reads only the turns of a page that comes in above, and the last one", () => {
    const reads = new Map<string, number>();
    /** A turn that counts the reads of its items. */
    const counted = (id: string, items: ThreadItem[]): TurnState => {
      const record = turn(id, items);
      Object.defineProperty(record, "items", {
        enumerable: true,
        get: () => {
          reads.set(id, (reads.get(id) ?? 0) + 1);
          return items;
        },
      });
      return record;
    };
    const turns = Array.from({ length: 60 }, (_, i) =>
      counted(`t${i}`, [user(`u${i}`, "q"), reasoning(`r${i}`, ["s"]), command(`c${i}`), agent(`a${i}`, "x")]),
    );
    const follow = incrementalConversationDisplay();
    follow(thread(turns.slice(40)));
    for (let from = 30; from >= 0; from -= 10) {
      reads.clear();
      follow(thread(turns.slice(from)));
      const read = [...reads.keys()].map((id) => Number(id.slice(1)));
      expect(
        read.every((i) => (i >= from && i < from + 10) || i === 59),
        `page from ${from}: ${read}`,
      ).toBe(true);
    }
  });

  it.each([
    [
      "a run of work goes on across the page's end",
      [[reasoning("r1", ["a"])], [reasoning("r2", ["b"]), command("c2")]],
    ],
    ["reasoning merges across the page's end", [[user("u1", "q"), reasoning("r1", ["a"])], [reasoning("r2", ["b"])]]],
    ["work before a prompt is closed at the page's end", [[command("c1")], [user("u2", "q"), agent("a2", "x")]]],
    ["an item id repeats across the page's end", [[user("u1", "q"), agent("dup", "x")], [agent("dup", "y")]]],
  ] as const)("a page joined above the shown turns: %s", (_, [older, newer]) => {
    const pages = [turn("p", [...older]), turn("q", [...newer]), turn("last", [user("ul", "q"), agent("al", "z")])];
    const follow = incrementalConversationDisplay();
    follow(thread(pages.slice(1)));
    const state = thread(pages);
    expect(plain(follow(state))).toEqual(plain(conversationDisplay(state)));
  });

  it("keeps what the finished turns show while the last one streams", () => {
    const follow = incrementalConversationDisplay();
    const finished = turn("a", [user("u1", "q"), command("c1"), agent("a1", "x")]);
    const streaming = (text: string) => turn("b", [user("u2", "q"), agent("a2", text)], { status: "inProgress" });
    const first = follow(thread([finished, streaming("y")]));
    const next = follow(thread([finished, streaming("y and more")]));
    expect(next.entries.slice(0, 4)).toEqual(first.entries.slice(0, 4));
    expect(next.entries[4].items[0].text).toBe("y and more");
    expect(next.entries.slice(0, 3).every((entry, i) => entry === first.entries[i])).toBe(true);
  });
});

describe("process blocks", () => {
  it("the answer has started once non-blank answer text follows before the next prompt", () => {
    const entries = conversationDisplay(
      thread([
        turn("a", [user("u1", "q"), command("c1"), command("c2"), agent("a1", " ")]),
        turn("b", [user("u2", "q"), command("c3"), command("c4"), agent("a2", "done")]),
      ]),
    ).entries;
    const blocks = entries.map((e, i) => [e.kind, i] as const).filter(([kind]) => kind === "process");
    expect(blocks.map(([, i]) => answerStartedAfter(entries, i))).toEqual([false, true]);
  });
});

describe("item texts", () => {
  it("a to-do list ticks finished entries whatever their case and indents further lines", () => {
    const item: ThreadItem = {
      type: "dynamicToolCall",
      id: "d",
      tool: "TodoWrite",
      arguments: {
        todos: [
          { content: "first", status: "DONE" },
          { text: "second\nmore", status: "pending" },
          { status: "completed" },
        ],
      },
    };
    expect(todoText(item)).toBe("- [x] first\n- [ ] second\n  more");
  });

  it("a to-do list without entries falls back to the plan text, then to the content items", () => {
    expect(todoText({ type: "dynamicToolCall", id: "d", tool: "todo", arguments: { plan: "计划" } })).toBe("计划");
    expect(
      todoText({ type: "dynamicToolCall", id: "d", tool: "todo", arguments: {}, contentItems: [{ title: "t" }] }),
    ).toBe("- [ ] t");
  });

  it.each([
    ['{"error":{"message":"inner"}}', "inner"],
    ['{"message":"outer"}', "outer"],
    ['{"error":{"message":"  "}}', '{"error":{"message":"  "}}'],
    ["plain text", "plain text"],
  ])("a turn error %s reads %s", (message, expected) => {
    expect(turnErrorMessage(message)).toBe(expected);
  });

  it.each([
    [-5, "0 秒"],
    [1500, "1.5 秒"],
    [undefined, "0 秒"],
  ])("a sleep of %s ms reads %s", (ms, expected) => {
    expect(sleepSeconds(ms)).toBe(expected);
  });

  it.each([
    [1023, "1023 B"],
    [1025, "2 KB"],
    [5 * 1_048_576, "5.0 MB"],
  ])("%i bytes read %s", (size, expected) => {
    expect(formatBytes(size)).toBe(expected);
  });

  it("answer times: seconds below 10^12, milliseconds from it; today shows the time only", () => {
    const now = new Date(2026, 11, 14, 20, 0, 0);
    const today = new Date(2026, 11, 14, 9, 5, 7).getTime();
    expect(formatAnswerTime(today / 1000, now)).toMatchObject({ short: "09:05", full: "2026/12/14 09:05:07" });
    expect(formatAnswerTime(today, now)?.short).toBe("09:05");
    expect(formatAnswerTime(999_999_999_999, now)?.iso).toBe(new Date(999_999_999_999_000).toISOString());
    expect(formatAnswerTime(new Date(2026, 0, 2, 3, 4).getTime(), now)?.short).toBe("1/2 03:04");
    expect(formatAnswerTime(Number.NaN, now)).toBeNull();
    expect(formatAnswerTime(null, now)).toBeNull();
  });
});
