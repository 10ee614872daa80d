import { describe, expect, it } from "vitest";

import {
  answerStartedAfter,
  conversationDisplay,
  formatAnswerTime,
  formatBytes,
  processSummary,
  sleepSeconds,
  todoText,
  turnErrorMessage,
} from "./conversation-display";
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
const thread = (turns: TurnState[], extra: Partial<ThreadState> = {}): ThreadState =>
  deepFreeze({ id: "t", turns, ...extra });

describe("conversationDisplay", () => {
  it("drops a prompt made only of an environment block, so the conversation is empty", () => {
    const shown = conversationDisplay(
      thread([turn("a", [user("u", "<environment_context>\n  <cwd>/w</cwd>\n</environment_context>")])]),
    );
    expect(shown.items).toEqual([]);
    expect(shown.entries).toEqual([]);
    expect(shown.signature).toBe("t:0");
  });

  it("adds a failure card after a failed turn that holds none, keyed by the turn", () => {
    const error = { message: "boom", additionalDetails: null, willRetry: false };
    const shown = conversationDisplay(thread([turn("a", [user("u", "hi")], { status: "failed", error })]));
    expect(shown.items.map((i) => [i.type, i.id])).toEqual([
      ["userMessage", "u"],
      ["turnError", "a-error"],
    ]);
    expect(shown.itemTurn.get("a-error")).toBe("a");
  });

  it("merges consecutive reasoning into the first one's item", () => {
    const shown = conversationDisplay(
      thread([turn("a", [reasoning("r1", ["one"]), reasoning("r2", ["two"], ["c"]), reasoning("r3", ["three"])])]),
    );
    expect(shown.items).toEqual([{ type: "reasoning", id: "r1", summary: ["one", "two", "three"], content: ["c"] }]);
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
