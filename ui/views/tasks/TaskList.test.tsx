import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import type { ThreadState } from "../../lib/thread-model";
import { PageState } from "../../state/page-state";
import { toasts } from "../../state/toasts";
import { loadLaterViews } from "../common/later";
import { PageContext } from "../page-context";
import { TaskList } from "./TaskList";

// The menus and dialogs a person opens are in, as in the page once its first screen is up.
beforeAll(loadLaterViews);
afterEach(cleanup);

const thread = (id: string, name: string): ThreadState => ({
  id,
  name,
  provider: "codex",
  cwd: "/work/app",
  updatedAt: 1_700_000_000,
  turns: [],
});

const SHARED_THREADS = [thread("a", "两个链接"), thread("b", "一个链接"), thread("c", "未分享")];

function draw(threads: ThreadState[] = SHARED_THREADS) {
  const page = new PageState({ hasBridge: () => false });
  page.threads.set({ threads });
  page.shares.set({
    threadShares: [
      { id: "s1", threadId: "a", title: null, url: "https://192.0.2.1/s/1", createdAt: 1 },
      { id: "s2", threadId: "a", title: "第二个", url: "https://192.0.2.1/s/2", createdAt: 2 },
      { id: "s3", threadId: "b", title: null, url: "https://192.0.2.1/s/3", createdAt: 3 },
    ],
  });
  const shared: string[] = [];
  const view = render(
    <PageContext.Provider value={{ page, toasts }}>
      <TaskList
        isMobile={false}
        shownKind="codex"
        newThreadRequest={{ count: 0, x: 0, y: 0 }}
        onChooseThread={() => {}}
        onCreateThread={() => {}}
        onOpenSettings={() => {}}
        onOpenProviderSettings={() => {}}
        onRequestShare={(t) => shared.push(t.id)}
      />
    </PageContext.Provider>,
  ).container;
  const row = (id: string) => view.querySelector<HTMLElement>(`.task-item[data-thread-id="${id}"]`)!;
  return { view, row, shared };
}

describe("the task list's empty text", () => {
  const emptyText = (view: HTMLElement) => view.querySelector(".task-list .empty-activity")?.textContent ?? null;

  it("a fresh install with no conversations claims no filter matched nothing", () => {
    const { view } = draw([]);
    expect(emptyText(view)).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("搜索任务"), { target: { value: "   " } });
    expect(emptyText(view)).toBeNull();
  });

  it.each([
    ["no conversations", []],
    ["conversations the search misses", SHARED_THREADS],
  ])("with a search and %s the list says nothing matches", (_, threads) => {
    const { view } = draw(threads);
    fireEvent.change(screen.getByPlaceholderText("搜索任务"), { target: { value: "不存在" } });
    expect(emptyText(view)).toBe("没有匹配的任务");
  });
});

describe("the task list's share entries", () => {
  it("a conversation with links has a button to manage them, with the count above one", () => {
    const { row, shared } = draw();
    const several = within(row("a")).getByRole("button", { name: "已分享 2 个链接，管理分享" });
    expect(several.getAttribute("title")).toBe("已分享 2 个链接，点击管理");
    expect(several.querySelector("small")?.textContent).toBe("2");
    expect(
      within(row("b")).getByRole("button", { name: "已分享 1 个链接，管理分享" }).querySelector("small"),
    ).toBeNull();
    expect(row("c").querySelector(".task-shared-button")).toBeNull();
    expect(row("a").classList.contains("has-share")).toBe(true);
    expect(row("c").classList.contains("has-share")).toBe(false);

    fireEvent.click(several);
    expect(shared).toEqual(["a"]);
  });

  it.each([
    ["c", "分享会话", "在局域网内分享历史对话"],
    ["b", "管理分享链接", "管理这个会话的分享链接"],
  ])("the menu of conversation %s offers %s and asks for its share dialog", (id, label, title) => {
    const { row, shared } = draw();
    fireEvent.contextMenu(row(id), { clientX: 20, clientY: 20 });
    const item = screen.getByRole("menuitem", { name: label });
    expect(item.getAttribute("title")).toBe(title);
    fireEvent.click(item);
    expect(shared).toEqual([id]);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
