import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import fs from "node:fs";
import path from "node:path";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { activityOutline, diffLineClass, incrementalActivityOutline } from "../../lib/activity-outline";
import type { ThreadItem, ThreadState, TurnState } from "../../lib/thread-model";
import type { InputRequest } from "../../state/approvals";
import { PageState } from "../../state/page-state";
import { toasts } from "../../state/toasts";
import { PageContext } from "../page-context";
import { ActivityPane } from "./ActivityPane";
import { stubResizeObserver } from "../testing/resize-observer";

beforeAll(stubResizeObserver);
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const user = (id: string, text: string): ThreadItem => ({ type: "userMessage", id, content: [{ type: "text", text }] });
const command = (id: string, status: string, extra = {}): ThreadItem => ({
  type: "commandExecution",
  id,
  command: "npm test",
  cwd: "/work",
  status,
  aggregatedOutput: "ok 12 tests",
  ...extra,
});
const fileChange: ThreadItem = {
  type: "fileChange",
  id: "f1",
  status: "completed",
  changes: [
    { path: "src/a.ts", kind: { type: "update" }, diff: "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n\n context" },
    { path: "src/new.ts", kind: "add" },
  ],
};
const question = (id: string, turnId: string, threadId = "t"): InputRequest => ({
  id,
  provider: "codex",
  threadId,
  turnId,
  itemId: "q",
  questions: [{ id: "x", header: "选择", question: "继续吗？" }],
});

const THREAD: ThreadState = {
  id: "t",
  provider: "codex",
  runtimeSettings: { approvalPolicy: "on-request", sandbox: "workspace-write" },
  turns: [
    {
      id: "turn-1",
      status: "completed",
      error: null,
      items: [user("u1", "first ask"), user("u2", "and also this"), command("c1", "completed"), fileChange],
    },
    {
      id: "turn-2",
      status: "completed",
      error: null,
      items: [user("u3", "second"), command("c2", "inProgress"), command("c3", "declined")],
    },
  ],
};

describe("the outline", () => {
  it("makes a group per visible prompt; the last prompt of a turn carries its questions and finished actions", () => {
    const requests = [question("q1", "turn-1"), question("q2", "turn-9"), question("q3", "turn-1", "other")];
    const { groups, orphans } = activityOutline(THREAD, requests);
    expect(
      groups.map((g) => [g.key, g.previousTurnId, g.requests.map((r) => r.id), g.activity.map((i) => i.id)]),
    ).toEqual([
      ["turn-1-u1", null, [], []],
      ["turn-1-u2", null, ["q1"], ["c1", "f1"]],
      ["turn-2-u3", "turn-1", [], ["c3"]],
    ]);
    expect(orphans.map((r) => r.id)).toEqual(["q2"]);
  });

  it("read as it changes at its ends, reads the same as from the start and costs only what changed", () => {
    const reads = new Map<string, number>();
    /** A turn that counts the reads of its id and items. */
    const counted = (id: string, items: ThreadItem[], status = "completed"): TurnState => {
      const record = { status, error: null } as unknown as TurnState;
      const fields = { id, items };
      for (const field of ["id", "items"] as const) {
        Object.defineProperty(record, field, {
          enumerable: true,
          get: () => {
            reads.set(id, (reads.get(id) ?? 0) + 1);
            return fields[field];
          },
        });
      }
      return record;
    };
    const turns = Array.from({ length: 40 }, (_, i) =>
      counted(`turn-${i}`, [
        ...(i % 7 === 3 ? [] : [user(`u${i}`, `ask ${i}`)]),
        ...(i % 5 === 0 ? [user(`v${i}`, "more")] : []),
        command(`c${i}`, i % 3 === 0 ? "inProgress" : "completed"),
      ]),
    );
    const answer = (text: string): ThreadItem => ({ type: "agentMessage", id: "a-last", text });
    const prompt = user("u-last", "now");
    const streaming = (text: string) => counted("turn-last", [prompt, answer(text)], "inProgress");
    const read = incrementalActivityOutline<InputRequest>();
    let touched: number[] = [];
    const check = (state: ThreadState, requests: InputRequest[] = []) => {
      reads.clear();
      const shown = read(state, requests);
      touched = [...reads.keys()].filter((id) => id !== "turn-last").map((id) => Number(id.slice(5)));
      const whole = activityOutline(state, requests);
      expect([shown.groups, shown.orphans.map((r) => r.id)]).toEqual([whole.groups, whole.orphans.map((r) => r.id)]);
      return shown;
    };
    const thread = (list: TurnState[], id = "t"): ThreadState => ({ id, turns: list });

    check(thread([...turns.slice(30), streaming("a")]));
    // Older turns read in above, a page at a time: only the page's turns are read, the first one shown before
    // and the one before the last.
    for (const from of [20, 10, 0]) {
      check(thread([...turns.slice(from), streaming("a")]));
      expect(
        touched.every((i) => (i >= from && i <= from + 10) || i === 39),
        `${from}: ${touched}`,
      ).toBe(true);
    }
    // An answer streaming in the last turn leaves the very same list, with or without questions.
    const before = check(thread([...turns, streaming("ab")]));
    expect(check(thread([...turns, streaming("abc")])).groups).toBe(before.groups);
    const asked = [
      question("q1", "turn-last"),
      question("q2", "turn-5"),
      question("q3", "turn-3"),
      question("q4", "x"),
    ];
    check(thread([...turns, streaming("abcd")]), asked);
    // A new turn, an earlier turn changed, another conversation, none.
    const next = counted("turn-next", [user("u-next", "again")], "inProgress");
    check(thread([...turns, counted("turn-last", [prompt, answer("done")]), next]), asked);
    check(thread([turns[0], counted("turn-1", [user("u1b", "edited")]), ...turns.slice(2), next]));
    check(thread(turns.slice(0, 3), "other"), asked);
    check(null as unknown as ThreadState, asked);
    check(thread([]));
  });

  it.each([
    ["+++ b/file", "is-meta"],
    ["--- a/file", "is-meta"],
    ["+added", "is-addition"],
    ["-removed", "is-deletion"],
    ["@@ -1 +1 @@", "is-hunk"],
    ["diff --git a/x b/x", "is-meta"],
    ["index 123..456", "is-meta"],
    [" context", ""],
  ])("the diff line %j is classed %j", (line, expected) => {
    expect(diffLineClass(line)).toBe(expected);
  });
});

function draw(
  thread: ThreadState | null,
  requests: InputRequest[] = [],
  onRequestShare = (_turnId: string) => {},
  onRequestFork = (_request: { sourceItemId: string; lastTurnId: string | null }) => {},
  loading = false,
) {
  const page = new PageState({ hasBridge: () => false });
  page.requests.set({ inputRequests: requests });
  const view = render(
    <PageContext.Provider value={{ page, toasts }}>
      <ActivityPane thread={thread} loading={loading} onRequestShare={onRequestShare} onRequestFork={onRequestFork} />
    </PageContext.Provider>,
  );
  return { page, view: view.container, rerender: view.rerender };
}

describe("the activity pane", () => {
  it("while loading draws the header count and two text bars per row, each a shape the stylesheet draws", () => {
    const container = draw(null, [], undefined, undefined, true).view;
    const skeleton = container.querySelector(".activity-panel.is-loading")!;
    expect(skeleton.querySelector(".panel-header-title .activity-skeleton-count")).not.toBeNull();
    const rows = skeleton.querySelectorAll(".activity-skeleton-row");
    expect(rows).toHaveLength(4);
    for (const row of rows) expect(row.querySelectorAll(".activity-skeleton-copy > i")).toHaveLength(2);
    const stylesheet = fs.readFileSync(path.join(__dirname, "activity.css"), "utf8");
    const shapes = new Set([...skeleton.querySelectorAll("[class*=skeleton]")].flatMap((e) => [...e.classList]));
    for (const shape of shapes) expect(stylesheet, shape).toContain(`.${shape}`);
  });

  it("outlines prompts, and a group's records open to show the command output and the diff", () => {
    const { view } = draw(THREAD);
    // The count is the title's span, the element its rule styles.
    expect(view.querySelector(".panel-header-title > span")!.textContent).toBe("3");
    const rows = [...view.querySelectorAll(".question-outline-copy")].map((r) => [
      r.querySelector("strong")!.textContent,
      r.querySelector("small")!.textContent,
    ]);
    expect(rows).toEqual([
      ["first ask", "暂无执行记录"],
      ["and also this", "2 条记录"],
      ["second", "1 条记录"],
    ]);
    const records = view.querySelector("#activity-question-records-turn-1-u2") as HTMLElement;
    expect(records.hidden).toBe(true);
    fireEvent.click(screen.getAllByRole("button", { name: "展开这条提问的详情" })[0]);
    expect(records.hidden).toBe(false);
    const states = [...records.querySelectorAll(".activity-state")].map((s) => s.textContent);
    expect(states).toEqual(["已执行", "已完成"]);
    expect(records.querySelector(".activity-entry pre")!.textContent).toBe("ok 12 tests");
    const diff = screen.getByLabelText("src/a.ts 的差异");
    expect([...diff.querySelectorAll("span")].map((line) => line.className)).toEqual([
      "is-meta",
      "is-meta",
      "is-hunk",
      "is-deletion",
      "is-addition",
      "",
      "",
    ]);
    expect(diff.querySelectorAll("span")[5].textContent).toBe(" ");
    expect(records.querySelector(".file-change-diff-empty")!.textContent).toBe("未返回 diff");
    expect([...records.querySelectorAll(".file-change-heading strong")].map((s) => s.textContent)).toEqual([
      "修改",
      "新增",
    ]);
  });

  it("expand-all opens every group and the orphan block; one group collapsed keeps the others open", () => {
    const { view } = draw(THREAD, [question("q-orphan", "elsewhere")]);
    const orphan = view.querySelector(".question-outline-orphan .question-outline-records") as HTMLElement;
    expect(orphan.hidden).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "展开全部提问详情" }));
    expect(orphan.hidden).toBe(false);
    fireEvent.click(screen.getAllByRole("button", { name: "折叠这条提问的详情" })[0]);
    expect((view.querySelector("#activity-question-records-turn-1-u2") as HTMLElement).hidden).toBe(true);
    expect((view.querySelector("#activity-question-records-turn-2-u3") as HTMLElement).hidden).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "展开全部提问详情" }));
    expect((view.querySelector("#activity-question-records-turn-1-u2") as HTMLElement).hidden).toBe(false);
  });

  it("with the last turn finished the approval choice is disabled and shows the configured policy", () => {
    draw(THREAD);
    const select = screen.getByRole("combobox", { name: "审批方式，当前按需审批" }) as HTMLButtonElement;
    expect(select.disabled).toBe(true);
    expect(document.querySelector(".activity-runtime-setting")!.textContent).toBe("权限工作区");
  });

  it("a long press that stays opens the menu and swallows the click; one that moves 11 px does not", () => {
    vi.useFakeTimers();
    const { view } = draw(THREAD);
    const row = view.querySelectorAll(".question-outline-button")[2];
    fireEvent.pointerDown(row, { pointerType: "touch", pointerId: 1, clientX: 100, clientY: 100 });
    fireEvent.pointerMove(row, { pointerType: "touch", pointerId: 1, clientX: 111, clientY: 100 });
    act(() => vi.advanceTimersByTime(600));
    expect(screen.queryByRole("menu", { name: "提问操作" })).toBeNull();

    fireEvent.pointerDown(row, { pointerType: "touch", pointerId: 2, clientX: 100, clientY: 100 });
    fireEvent.pointerMove(row, { pointerType: "touch", pointerId: 2, clientX: 105, clientY: 100 });
    act(() => vi.advanceTimersByTime(500));
    expect(screen.getByRole("menu", { name: "提问操作" })).toBeTruthy();
    const scroll = vi.spyOn(window, "requestAnimationFrame");
    fireEvent.click(row);
    expect(scroll).not.toHaveBeenCalled();
  });

  it("a press still held when another conversation is shown opens no menu there, and its click is no jump", () => {
    vi.useFakeTimers();
    const { page, rerender } = draw(THREAD);
    const other = { ...THREAD, id: "t-other" };
    const pane = (thread: ThreadState) => (
      <PageContext.Provider value={{ page, toasts }}>
        <ActivityPane thread={thread} loading={false} onRequestShare={() => {}} onRequestFork={() => {}} />
      </PageContext.Provider>
    );
    fireEvent.pointerDown(document.querySelectorAll(".question-outline-button")[2], {
      pointerType: "touch",
      pointerId: 1,
      clientX: 100,
      clientY: 100,
    });
    act(() => vi.advanceTimersByTime(300));
    rerender(pane(other));
    act(() => vi.advanceTimersByTime(500));
    expect(screen.queryByRole("menu", { name: "提问操作" })).toBeNull();

    // A long press that did open the menu, then the conversation changes before its click.
    rerender(pane(THREAD));
    fireEvent.pointerDown(document.querySelectorAll(".question-outline-button")[2], {
      pointerType: "touch",
      pointerId: 2,
      clientX: 100,
      clientY: 100,
    });
    act(() => vi.advanceTimersByTime(500));
    expect(screen.getByRole("menu", { name: "提问操作" })).toBeTruthy();
    rerender(pane(other));
    expect(screen.queryByRole("menu", { name: "提问操作" })).toBeNull();
    const scroll = vi.spyOn(window, "requestAnimationFrame");
    fireEvent.click(document.querySelectorAll(".question-outline-button")[0]);
    expect(scroll).toHaveBeenCalled();
  });

  it("the menu of a prompt shares the conversation from that prompt's turn", () => {
    const shared: string[] = [];
    const { view } = draw(THREAD, [], (turnId) => shared.push(turnId));
    fireEvent.contextMenu(view.querySelectorAll(".question-outline-button")[2], { clientX: 40, clientY: 40 });
    const item = screen.getByRole("menuitem", { name: "分享会话" });
    expect(item.getAttribute("title")).toBe("分享截至此提问的历史对话");
    fireEvent.click(item);
    expect(shared).toEqual(["turn-2"]);
    expect(screen.queryByRole("menu", { name: "提问操作" })).toBeNull();
  });

  it("the menu's fork asks for the fork dialog from before the prompt's turn instead of forking at once", () => {
    const asked: unknown[] = [];
    const { page, view } = draw(THREAD, [], undefined, (request) => asked.push(request));
    const forkThread = vi.spyOn(page, "forkThread");
    fireEvent.contextMenu(view.querySelectorAll(".question-outline-button")[2], { clientX: 40, clientY: 40 });
    expect(screen.getByRole("menuitem", { name: "当前无法创建分支" })).toHaveProperty("disabled", true);
    fireEvent.pointerDown(document.querySelector(".context-menu-backdrop")!);
    act(() => page.connection.set({ connection: "connected" }));
    for (const [index, lastTurnId] of [
      [2, "turn-1"],
      [0, null],
    ] as const) {
      fireEvent.contextMenu(view.querySelectorAll(".question-outline-button")[index], { clientX: 40, clientY: 40 });
      fireEvent.click(screen.getByRole("menuitem", { name: "创建分支" }));
      expect(asked.at(-1)).toEqual({ sourceItemId: index === 2 ? "u3" : "u1", lastTurnId });
    }
    expect(forkThread).not.toHaveBeenCalled();
  });

  it("without prompts it says so", () => {
    draw(null);
    expect(screen.getByText("暂无提问")).toBeTruthy();
  });
});
