import { describe, expect, it } from "vitest";

import {
  filterThreads,
  placeWithin,
  projectGroups,
  projectOptions,
  providerOptions,
  relativeTime,
  taskStatusBadge,
  visibleThreads,
} from "./task-list";
import type { ThreadState, TurnState } from "./thread-model";

const turn = (status: TurnState["status"], extra: Partial<TurnState> = {}): TurnState => ({
  id: "x",
  status,
  error: null,
  items: [],
  ...extra,
});
const thread = (extra: Partial<ThreadState> = {}): ThreadState => ({ id: "t", turns: [], ...extra });
const none = { queued: false, approval: false, inputRequest: false, unread: false };
const error = (message: string, willRetry = false) => ({ message, additionalDetails: null, willRetry });

describe("status badges", () => {
  it.each([
    ["a question wins over queued prompts", thread(), { inputRequest: true, queued: true }, "waiting", "待回答"],
    [
      "an approval flag",
      thread({ status: { type: "active", activeFlags: ["waitingOnApproval"] } }),
      {},
      "waiting",
      "待审批",
    ],
    ["queued prompts", thread({ turns: [turn("completed")] }), { queued: true }, "running", "排队中"],
    ["a running turn with nothing shown yet", thread({ turns: [turn("inProgress")] }), {}, "running", "思考中"],
    [
      "a running turn that ran a command",
      thread({ turns: [turn("inProgress", { items: [{ type: "commandExecution", id: "c" }] })] }),
      {},
      "running",
      "执行中",
    ],
    [
      "a running turn whose last item is reasoning",
      thread({
        turns: [
          turn("inProgress", {
            items: [
              { type: "agentMessage", id: "a" },
              { type: "reasoning", id: "r" },
            ],
          }),
        ],
      }),
      {},
      "running",
      "思考中",
    ],
    [
      "a failure that timed out",
      thread({ turns: [turn("failed", { error: error("request timed out") })] }),
      {},
      "error",
      "网络异常",
    ],
    ["an HTTP status", thread({ turns: [turn("failed", { error: error("HTTP 502") })] }), {}, "error", "网络异常"],
    [
      "a quota failure",
      thread({ turns: [turn("failed", { error: error("quota exceeded") })] }),
      {},
      "error",
      "AI 异常",
    ],
    [
      "an interruption to be retried",
      thread({ turns: [turn("interrupted", { error: error("x", true) })] }),
      {},
      "warning",
      "已中断",
    ],
    [
      "an interruption with a final error",
      thread({ turns: [turn("interrupted", { error: error("连接断开") })] }),
      {},
      "error",
      "网络异常",
    ],
    ["a system error", thread({ status: { type: "systemError" } }), {}, "error", "AI 异常"],
    ["a finished unread turn", thread({ turns: [turn("completed")] }), { unread: true }, "success", "已完成"],
  ] as const)("%s", (_name, given, inputs, kind, label) => {
    expect(taskStatusBadge(given, { ...none, ...inputs })).toMatchObject({ kind, label });
  });

  it("unread without a finished turn is a dot only; nothing else shows no badge", () => {
    expect(taskStatusBadge(thread(), { ...none, unread: true })).toEqual({
      kind: "success",
      label: "有新结果",
      loading: false,
      dotOnly: true,
    });
    expect(taskStatusBadge(thread({ turns: [turn("completed")] }), none)).toBeNull();
  });
});

describe("the list", () => {
  const list: ThreadState[] = [
    { id: "a", name: "修复构建", cwd: "/w/app/", updatedAt: 10, provider: "codex", turns: [] },
    { id: "b", preview: "随便问问", cwd: "/w/app", ephemeral: true, updatedAt: 30, provider: "grok", turns: [] },
    { id: "c", preview: "文档", cwd: "/w/docs", recencyAt: 20, updatedAt: 5, provider: "codex", turns: [] },
    { id: "d", preview: "无目录", cwd: "", updatedAt: 40, provider: "grok", turns: [] },
  ];

  it("sorts by recency and finds conversations by the agent's display name", () => {
    expect(visibleThreads(list, "", "codex").map((t) => t.id)).toEqual(["d", "b", "c", "a"]);
    expect(visibleThreads(list, " GROK ", "codex").map((t) => t.id)).toEqual(["d", "b"]);
    expect(visibleThreads(list, "app", "codex").map((t) => t.id)).toEqual(["b", "a"]);
  });

  it("groups by project with temporary conversations (ephemeral ones too) last", () => {
    const groups = projectGroups(visibleThreads(list, "", "codex"));
    expect(groups.map((g) => [g.kind, g.name, g.threads.map((t) => t.id)])).toEqual([
      ["project", "docs", ["c"]],
      ["project", "app", ["a"]],
      ["temporary", "临时会话", ["d", "b"]],
    ]);
  });

  it.each([
    [30_000, "刚刚"],
    [5 * 60_000, "5 分钟"],
    [3 * 3_600_000, "3 小时"],
  ])("%i ms ago reads %s", (ago, text) => {
    const now = 1_800_000_000_000;
    expect(relativeTime((now - ago) / 1000, now)).toBe(text);
  });

  it("a form near the right edge of a 1,000 px window starts at 672", () => {
    expect(placeWithin(900, 100, 320, 394, 1000, 800)).toEqual({ x: 672, y: 100 });
  });
});

describe("filters", () => {
  const list: ThreadState[] = [
    { id: "a", provider: "codex", modelProvider: "openai", cwd: "/w/app", turns: [] },
    { id: "b", provider: "codex", modelProvider: " openai ", cwd: "/w/app", turns: [] },
    { id: "c", provider: "grok", cwd: "", turns: [] },
    { id: "d", provider: "codex", modelProvider: "custom", cwd: "/w/docs", turns: [] },
  ];
  const names = (kind: string, id: string) => (kind === "codex" && id === "custom" ? "我的供应商" : undefined);

  it("provider options name the supplier, prefixed by the agent when several kinds are about", () => {
    expect(providerOptions(list, "codex", names, false).map((o) => [o.name, o.count])).toEqual([
      ["openai", 2],
      ["我的供应商", 1],
      ["Grok", 1],
    ]);
    expect(providerOptions(list, "codex", names, true).map((o) => o.name)).toEqual([
      "Codex · openai",
      "Codex · 我的供应商",
      "Grok",
    ]);
  });

  it("project options list projects first, then the temporary conversations", () => {
    expect(projectOptions(list)).toEqual([
      { key: "/w/app", name: "app", count: 2, path: "/w/app" },
      { key: "/w/docs", name: "docs", count: 1, path: "/w/docs" },
      { key: "__temporary__", name: "临时会话", count: 1 },
    ]);
  });

  it("a conversation passes when both selections let it (an empty one lets all)", () => {
    const openai = providerOptions(list, "codex", names, false)[0].key;
    expect(filterThreads(list, "codex", new Set([openai]), new Set()).map((t) => t.id)).toEqual(["a", "b"]);
    expect(filterThreads(list, "codex", new Set(), new Set(["__temporary__"])).map((t) => t.id)).toEqual(["c"]);
    expect(filterThreads(list, "codex", new Set([openai]), new Set(["/w/docs"]))).toEqual([]);
  });
});
