import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import {
  buildShareThread,
  initialSelection,
  selectableMessages,
  shareTitleOf,
  turnTimeMs,
  NOTHING_SELECTED_TEXT,
} from "./share-thread";
import type { ThreadItem, ThreadState, TurnState } from "./thread-model";
import { withResponseAnnotations } from "./user-message";

const user = (id: string, text: string, extra: Record<string, unknown>[] = []): ThreadItem => ({
  type: "userMessage",
  id,
  content: [{ type: "text", text }, ...extra],
});
const agent = (id: string, text: string): ThreadItem => ({ type: "agentMessage", id, text });
const turn = (id: string, items: ThreadItem[], extra: Partial<TurnState> = {}): TurnState => ({
  id,
  items,
  status: "completed",
  error: null,
  ...extra,
});

const THREAD: ThreadState = deepFreeze({
  id: "thread-1",
  provider: "cursor",
  name: "登录排查",
  preview: "登录排查",
  cwd: "/home/me/project",
  gitInfo: { sha: "abc", branch: "main", originUrl: "git@example.invalid:me/p.git" },
  turns: [
    turn("t1", [user("u1", "第一问"), { type: "reasoning", id: "r1", summary: [] }, agent("a1", "  第一答  ")], {
      completedAt: 1_700_000_000,
    }),
    turn(
      "t2",
      [
        user("u2", "<environment_context>cwd</environment_context>"),
        agent("a2", "   "),
        user("u3", withResponseAnnotations("第二问", [{ text: "第一答", comment: "再解释" }], "cursor"), [
          { type: "localImage", path: "/home/me/shot.png", name: "shot.png" },
          { type: "image", url: "data:image/png;base64,AAAA", name: "粘贴.png" },
        ]),
      ],
      { error: { message: "x", additionalDetails: null, willRetry: false }, startedAt: 1_700_000_100_000 },
    ),
    turn("t3", [user("u4", "", [{ type: "image", url: "https://example.invalid/a.png" }]), agent("a4", "第三答")]),
    turn("t4", [user("u5", "进行中")], { status: "inProgress" }),
  ],
});

describe("selectable messages", () => {
  it("offer the visible messages of finished turns, trimmed, with their turn's time", () => {
    expect(selectableMessages(THREAD).map((m) => [m.turnId, m.itemId, m.author, m.text, m.time, m.key])).toEqual([
      ["t1", "u1", "user", "第一问", 1_700_000_000_000, '["t1","u1"]'],
      ["t1", "a1", "agent", "第一答", 1_700_000_000_000, '["t1","a1"]'],
      ["t2", "u3", "user", "第二问", 1_700_000_100_000, '["t2","u3"]'],
      ["t3", "u4", "user", "", null, '["t3","u4"]'],
      ["t3", "a4", "agent", "第三答", null, '["t3","a4"]'],
    ]);
  });

  it.each([
    ["the third turn", "t3", ["t1", "t1", "t2", "t3", "t3"]],
    ["the first turn", "t1", ["t1", "t1"]],
    ["an unknown turn", "nope", ["t1", "t1", "t2", "t3", "t3"]],
    ["no turn", undefined, ["t1", "t1", "t2", "t3", "t3"]],
  ])("opened from %s preselect up to and including it", (_, initial, turns) => {
    const messages = selectableMessages(THREAD);
    const keys = initialSelection(messages, initial);
    expect(keys.map((key) => JSON.parse(key)[0])).toEqual(turns);
  });

  it.each([
    [{ completedAt: 1_700_000_000, startedAt: 5 }, 1_700_000_000_000],
    [{ startedAt: 1_700_000_000_123 }, 1_700_000_000_123],
    [{ completedAt: null, startedAt: null }, null],
  ])("a turn's time %o reads as %s ms", (times, ms) => {
    expect(turnTimeMs(turn("t", [], times as Partial<TurnState>))).toBe(ms);
  });
});

describe("the shared conversation", () => {
  it("keeps only the picked messages, without local paths, addresses or working folder", () => {
    const shared = buildShareThread(THREAD, [
      { turnId: "t2", itemId: "u3" },
      { turnId: "t1", itemId: "a1" },
      { turnId: "t1", itemId: "r1" },
      { turnId: "t9", itemId: "x" },
    ]);
    expect(shared.turns.map((t) => [t.id, t.error, t.items.map((i) => i.id)])).toEqual([
      ["t1", null, ["a1"]],
      ["t2", null, ["u3"]],
    ]);
    expect(shared.turns[1].items[0].content).toEqual([
      { type: "text", text: withResponseAnnotations("第二问", [{ text: "第一答", comment: "再解释" }], "cursor") },
      { type: "localImage", name: "shot.png" },
      { type: "image", name: "粘贴.png" },
    ]);
    expect(shared).toMatchObject({
      id: "thread-1",
      preview: "登录排查",
      cwd: "",
      forkedFromId: null,
      gitInfo: { sha: "abc", branch: "main", originUrl: null },
      availableCommands: [],
      status: { type: "idle" },
    });
    expect(JSON.stringify(shared)).not.toContain("/home/me");
  });

  it("a picture-only message loses its address and keeps no empty text", () => {
    const shared = buildShareThread(THREAD, [{ turnId: "t3", itemId: "u4" }]);
    expect(shared.turns[0].items[0].content).toEqual([{ type: "image" }]);
  });

  it.each([
    ["nothing", []],
    ["only a reasoning item", [{ turnId: "t1", itemId: "r1" }]],
  ])("refuses %s", (_, selections) => {
    expect(() => buildShareThread(THREAD, selections)).toThrow(NOTHING_SELECTED_TEXT);
  });

  it.each([
    ["a name", { name: "登录排查", preview: "p" }, "登录排查"],
    ["no name", { name: null, preview: "" }, "Quellmar 会话"],
    ["a long name, cut by characters", { name: "🦆".repeat(100), preview: "" }, "🦆".repeat(80)],
  ])("is titled by %s", (_, names, title) => {
    const shared = buildShareThread({ ...THREAD, ...names }, [{ turnId: "t1", itemId: "u1" }]);
    expect(shareTitleOf(shared)).toBe(title);
    expect(shared.preview).toBe(names.name || "Quellmar 会话");
  });
});
