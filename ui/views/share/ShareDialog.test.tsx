import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

import type { ShareSelection } from "../../lib/share-thread";
import type { ThreadItem, ThreadState, TurnState } from "../../lib/thread-model";
import { setShell } from "../../native/shell";
import type { ShareResult } from "../../state/shares";
import { fakePage } from "../../state/testing/fake-page";
import { toasts } from "../../state/toasts";
import { ShareDialog } from "./ShareDialog";

const turn = (id: string, n: number, status: TurnState["status"] = "completed"): TurnState => ({
  id,
  status,
  error: null,
  completedAt: 1_700_000_000 + n,
  items: [
    { type: "userMessage", id: `u${n}`, content: [{ type: "text", text: `问题 ${n}` }] } as ThreadItem,
    { type: "agentMessage", id: `a${n}`, text: `回答 ${n}` } as ThreadItem,
  ],
});
const THREAD: ThreadState = {
  id: "thread-1",
  name: "排查",
  turns: [turn("t1", 1), turn("t2", 2), turn("t3", 3), turn("t4", 4), turn("t5", 5, "inProgress")],
};
const SHARE = {
  id: "s".repeat(64),
  threadId: "thread-1",
  title: "旧标题",
  url: "https://192.168.1.20:41234/share/" + "s".repeat(64),
  createdAt: 1_700_000_000_000,
};

function setup(options: { thread?: ThreadState | null; copy?: () => Promise<void> } = {}) {
  const harness = fakePage();
  const { page } = harness;
  page.loadThreadForShare = vi.fn(async () => (options.thread === undefined ? THREAD : options.thread));
  const onClose = vi.fn();
  const copy = vi.fn(options.copy ?? (async () => {}));
  render(
    <ShareDialog
      page={page}
      request={{ id: 1, threadId: "thread-1", initialTurnId: "t3" }}
      onClose={onClose}
      copy={copy}
    />,
  );
  return { ...harness, onClose, copy };
}

const checked = () => screen.getAllByRole("checkbox").map((box) => (box as HTMLInputElement).checked);

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setShell(undefined);
  toasts.clear();
});

it("opened from the third answer preselects the first three finished turns; groups toggle as a whole", async () => {
  setup();
  await screen.findByText("已选择 6 / 8 条消息");
  expect(checked()).toEqual([true, true, true, true, true, true, false, false]);
  expect(screen.queryByText("问题 5")).toBeNull(); // the running turn offers nothing

  fireEvent.click(screen.getByRole("button", { name: "全选用户消息" }));
  expect(screen.getByText("已选择 7 / 8 条消息")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "取消用户消息" }));
  expect(checked()).toEqual([false, true, false, true, false, true, false, false]);
  fireEvent.click(screen.getByRole("button", { name: "全选" }));
  expect(screen.getByText("已选择 8 / 8 条消息")).toBeTruthy();
  expect(screen.getByRole("button", { name: "取消全选" })).toBeTruthy();
});

it("creating sends the picked messages in conversation order, copies the address, says so and closes", async () => {
  const { page, onClose, copy } = setup();
  const createShare = vi.fn(async (_thread: ThreadState, _picked: readonly ShareSelection[]) => ({
    id: SHARE.id,
    url: SHARE.url,
    createdAt: 1,
    gatewayStarted: true,
  }));
  page.createShare = createShare;
  const shown = vi.spyOn(toasts, "success");
  await screen.findByText("已选择 6 / 8 条消息");
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "生成访问地址" }));
  });
  expect(createShare.mock.calls[0][1]).toEqual([
    { turnId: "t1", itemId: "u1" },
    { turnId: "t1", itemId: "a1" },
    { turnId: "t2", itemId: "u2" },
    { turnId: "t2", itemId: "a2" },
    { turnId: "t3", itemId: "u3" },
    { turnId: "t3", itemId: "a3" },
  ]);
  expect(copy).toHaveBeenCalledWith(SHARE.url);
  expect(shown).toHaveBeenCalledWith("已开启局域网连接，分享地址已复制");
  expect(onClose).toHaveBeenCalled();
});

it("a failed copy keeps the dialog open with the address to copy again", async () => {
  const { page, onClose } = setup({
    copy: async () => {
      throw new Error("no clipboard");
    },
  });
  page.createShare = vi.fn(async () => ({ id: SHARE.id, url: SHARE.url, createdAt: 1, gatewayStarted: false }));
  await screen.findByText("已选择 6 / 8 条消息");
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "生成访问地址" }));
  });
  expect(screen.getByRole("alert").textContent).toBe("分享地址已生成，但复制失败，请点击复制按钮重试");
  expect((screen.getByLabelText("局域网访问地址") as HTMLInputElement).value).toBe(SHARE.url);
  expect(screen.getByRole("button", { name: "重新生成地址" })).toBeTruthy();
  expect(onClose).not.toHaveBeenCalled();
});

it("while creating, nothing closes the dialog and its controls are disabled", async () => {
  const { page, onClose } = setup();
  let finish: (value: null) => void = () => {};
  page.createShare = vi.fn(() => new Promise<ShareResult | null>((resolve) => (finish = resolve)));
  await screen.findByText("已选择 6 / 8 条消息");
  fireEvent.click(screen.getByRole("button", { name: "生成访问地址" }));
  await screen.findByText("正在生成…");
  fireEvent.click(screen.getByRole("button", { name: "关闭分享窗口" }));
  fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
  expect(onClose).not.toHaveBeenCalled();
  expect(screen.getAllByRole("checkbox").every((box) => (box as HTMLInputElement).disabled)).toBe(true);
  await act(async () => finish(null));
  expect(screen.getByRole("alert").textContent).toBe("创建分享失败，请确认桌面端与局域网连接状态");
});

it.each([
  [null, "无法加载这个会话"],
  [{ ...THREAD, turns: [turn("t5", 5, "inProgress")] }, "当前会话没有可分享的历史消息"],
])("a conversation that offers nothing says so", async (thread, text) => {
  setup({ thread });
  expect((await screen.findByRole("alert")).textContent).toBe(text);
  expect((screen.getByRole("button", { name: "生成访问地址" }) as HTMLButtonElement).disabled).toBe(true);
});

it("existing links are renamed with Enter, copied, and deleted after confirming", async () => {
  const { page, copy } = setup();
  page.shares.set({ threadShares: [SHARE, { ...SHARE, id: "o".repeat(64), threadId: "other" }] });
  const rename = vi.fn(async () => true);
  const close = vi.fn(async () => true);
  page.updateThreadShareTitle = rename;
  page.closeThreadShare = close;
  await screen.findByText("已分享链接");
  expect(screen.getByText("1 个")).toBeTruthy();
  expect(screen.getByText("管理已生成的链接，或重新选择消息创建新的分享。")).toBeTruthy();
  // The creation time is written as the rest of the interface writes times, not in the web view's locale.
  const created = new Date(SHARE.createdAt);
  const pad = (n: number) => String(n).padStart(2, "0");
  expect(
    screen.getByText(
      `${created.getFullYear()}/${created.getMonth() + 1}/${created.getDate()} ` +
        `${pad(created.getHours())}:${pad(created.getMinutes())}:${pad(created.getSeconds())}`,
    ),
  ).toBeTruthy();

  fireEvent.click(screen.getByRole("button", { name: "编辑展示标题" }));
  const field = screen.getByLabelText("分享链接展示标题");
  fireEvent.change(field, { target: { value: "   " } });
  await act(async () => {
    fireEvent.keyDown(field, { key: "Enter" });
  });
  expect(rename).toHaveBeenCalledWith(SHARE.id, "   ");
  expect(screen.queryByLabelText("分享链接展示标题")).toBeNull();

  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "复制分享地址" }));
  });
  expect(copy).toHaveBeenCalledWith(SHARE.url);

  fireEvent.click(screen.getByRole("button", { name: "删除分享链接" }));
  expect(screen.getByText("“旧标题” 删除后将立即无法访问，此操作无法撤销。")).toBeTruthy();
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
  });
  expect(close).toHaveBeenCalledWith(SHARE.id);
  await waitFor(() => expect(screen.queryByText("删除这个分享链接？")).toBeNull());
});
