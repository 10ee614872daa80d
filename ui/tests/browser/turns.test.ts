// A turn of the open conversation as it runs and ends in Chromium: the
// reasoning block is open while its turn streams and closes when it ends,
// unless the reader chose otherwise; a stopped turn's retry card stops saying
// it runs, and the queued prompt that runs next is followed at the bottom.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import type { QueueOperation } from "../../native/commands";
import { FakeQueue } from "../../state/testing/fake-queue";
import type { FakeTransport } from "../../state/testing/fake-transport";
import { builtPageBrowser, connectedDesktopShell, PageShell } from "./harness";

const openPage = builtPageBrowser();

const THREAD = "t-live";
const EVENT = "provider-message-codex";
const user = (id: string, text: string) => ({ type: "userMessage", id, content: [{ type: "text", text }] });
const FIRST = {
  id: "turn-1",
  status: "completed",
  error: null,
  items: [user("u1", "看看构建"), { type: "agentMessage", id: "a1", text: "构建通过。" }],
};

/**
 * A connected shell whose agent lists one conversation; `turns` is what a read
 * of it answers, and `more` answers the methods it does not.
 */
function liveShell(
  firstAnswer = "构建通过。",
  more: (method: string, params: Record<string, unknown>) => unknown = () => ({ data: [] }),
): { shell: PageShell; turns: object[] } {
  const turns: object[] = [
    { ...FIRST, items: [FIRST.items[0], { type: "agentMessage", id: "a1", text: firstAnswer }] },
  ];
  const conversation = () => ({
    id: THREAD,
    preview: "看看构建",
    cwd: "/work/app",
    createdAt: 1,
    updatedAt: 2,
    status: { type: "idle" },
    turns,
  });
  const shell = connectedDesktopShell();
  shell.commands.handle("provider_request", (args) => {
    const { method, params } = args as { method: string; params: Record<string, unknown> };
    if (method === "thread/list") return { data: [{ ...conversation(), turns: [] }], nextCursor: null };
    if (method === "thread/resume" || method === "thread/read") return { thread: conversation() };
    if (method === "thread/turns/list") return { data: turns, nextCursor: null };
    return more(method, params);
  });
  return { shell, turns };
}

async function open(shell: PageShell): Promise<Page> {
  const page = await openPage({ width: 1360, height: 900, shell });
  await page.waitForSelector("#thread-item-a1 .agent-message");
  return page;
}

const reasoningOpen = (page: Page) =>
  page.evaluate(() => (document.querySelector("#thread-item-r1") as HTMLDetailsElement | null)?.open ?? null);

/** Starts turn "live" with a reasoning item whose summary streams in. */
async function startThinking(shell: PageShell) {
  await shell.emit(EVENT, {
    method: "turn/started",
    params: { threadId: THREAD, turn: { id: "live", status: "inProgress", items: [], error: null } },
  });
  await shell.emit(EVENT, {
    method: "item/started",
    params: { threadId: THREAD, turnId: "live", item: { type: "reasoning", id: "r1", summary: [], content: [] } },
  });
  await shell.emit(EVENT, {
    method: "item/reasoning/summaryTextDelta",
    params: { threadId: THREAD, turnId: "live", itemId: "r1", summaryIndex: 0, delta: "**读构建脚本**" },
  });
}

/** Ends turn "live" with the reasoning and an answer, as a later read also tells. */
async function endTurn(shell: PageShell, turns: object[]) {
  const ended = {
    id: "live",
    status: "completed",
    error: null,
    items: [
      user("u2", "再看看测试"),
      { type: "reasoning", id: "r1", summary: ["**读构建脚本**"], content: [] },
      { type: "agentMessage", id: "a2", text: "测试也通过。" },
    ],
  };
  turns.push(ended);
  await shell.emit(EVENT, { method: "turn/completed", params: { threadId: THREAD, turn: ended } });
}

describe("the reasoning block", () => {
  it("is open while its turn streams and closes when the turn ends", async () => {
    const { shell, turns } = liveShell();
    const page = await open(shell);
    await startThinking(shell);
    await expect.poll(() => reasoningOpen(page)).toBe(true);
    // The browser's toggle event for that opening comes a task later.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));

    await endTurn(shell, turns);
    await page.waitForSelector("#thread-item-a2");
    await expect.poll(() => reasoningOpen(page)).toBe(false);
    expect(await page.locator("#thread-item-r1 .reasoning-heading > strong").innerText()).toBe("思考过程");
    await page.context().close();
  });

  it("stays as the reader left it: closed while streaming, opened again after", async () => {
    const { shell, turns } = liveShell();
    const page = await open(shell);
    await startThinking(shell);
    await expect.poll(() => reasoningOpen(page)).toBe(true);
    await page.locator("#thread-item-r1 summary").click();
    await expect.poll(() => reasoningOpen(page)).toBe(false);
    await shell.emit(EVENT, {
      method: "item/reasoning/summaryTextDelta",
      params: { threadId: THREAD, turnId: "live", itemId: "r1", summaryIndex: 0, delta: "，再读测试" },
    });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await reasoningOpen(page)).toBe(false);

    await endTurn(shell, turns);
    await page.waitForSelector("#thread-item-a2");
    await page.locator("#thread-item-r1 summary").click();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(await reasoningOpen(page)).toBe(true);
    await page.context().close();
  });
});

const longAnswer = (label: string, paragraphs: number) =>
  Array.from({ length: paragraphs }, (_, i) =>
    `${label} 第 ${i} 段：足够长的一段话，让回答在窗口里换好几行。`.repeat(3),
  ).join("\n\n");

/** The bottom distance of the conversation, and the statuses its action cards show. */
const conversationState = (page: Page) =>
  page.evaluate(() => {
    const area = document.getElementById("conversation-scroll")!;
    return {
      fromBottom: area.scrollHeight - area.scrollTop - area.clientHeight,
      statuses: [...document.querySelectorAll(".conversation-action-status")].map((s) => s.textContent),
    };
  });

describe("stopping a turn while a prompt waits in the queue", () => {
  it("ends the retry card's 进行中, and the queued prompt's turn is followed at the bottom", async () => {
    let started = 0;
    const { shell, turns } = liveShell(longAnswer("旧回答", 12), (method, params) => {
      if (method === "turn/interrupt") return {};
      if (method !== "turn/start") return { data: [] };
      started += 1;
      const turn = { id: `next-${started}`, status: "inProgress", error: null, items: [] };
      turns.push({ ...turn, items: [{ type: "userMessage", id: `u-next-${started}`, content: params.input }] });
      return { turn };
    });
    // The native queue, kept by the test's own stand-in.
    const native = { publishQueue: () => undefined } as unknown as FakeTransport;
    new FakeQueue(native);
    shell.commands.handle("provider_sync_queue", (args) =>
      native.queueWith((args as { operation: QueueOperation }).operation),
    );
    const page = await open(shell);

    const live = { id: "live", status: "inProgress", error: null, items: [user("u2", "继续")] };
    turns.push(live);
    await shell.emit(EVENT, { method: "turn/started", params: { threadId: THREAD, turn: live } });
    await shell.emit(EVENT, {
      method: "error",
      params: { threadId: THREAD, turnId: "live", willRetry: true, error: { message: "stream disconnected" } },
    });
    await expect.poll(async () => (await conversationState(page)).statuses).toEqual(["进行中"]);

    // A prompt waits for the running turn; the person stops it.
    for (const prompt of ["接着做下一步", "再做一步"]) {
      await page.getByRole("combobox", { name: "输入消息" }).fill(prompt);
      await page.keyboard.press("Enter");
    }
    await expect.poll(() => page.locator(".queued-message-item").count()).toBe(2);
    await page.getByRole("button", { name: "停止任务" }).click();
    await expect
      .poll(() =>
        shell.commands.callsOf("provider_request").some((c) => (c as { method: string }).method === "turn/interrupt"),
      )
      .toBe(true);
    live.status = "interrupted";
    await shell.emit(EVENT, { method: "turn/completed", params: { threadId: THREAD, turn: live } });
    await expect.poll(() => started).toBe(1);
    await expect.poll(async () => (await conversationState(page)).statuses).not.toContain("进行中");

    // The queued prompt runs: its answer streams in and the list keeps to the bottom.
    await shell.emit(EVENT, {
      method: "turn/started",
      params: { threadId: THREAD, turn: { id: "next-1", status: "inProgress", error: null, items: [] } },
    });
    await shell.emit(EVENT, {
      method: "item/started",
      params: { threadId: THREAD, turnId: "next-1", item: { type: "agentMessage", id: "a-next", text: "" } },
    });
    for (let i = 0; i < 6; i++) {
      await shell.emit(EVENT, {
        method: "item/agentMessage/delta",
        params: { threadId: THREAD, turnId: "next-1", itemId: "a-next", delta: longAnswer(`新回答 ${i}`, 6) + "\n\n" },
      });
      await expect.poll(async () => (await conversationState(page)).fromBottom).toBeLessThanOrEqual(2);
    }
    await page.context().close();
  });
});

describe("following the bottom", () => {
  it("keeps a reader at the bottom when the dock gets shorter and the answer grows before the scroll is seen", async () => {
    const { shell } = liveShell(longAnswer("旧回答", 12));
    const page = await open(shell);
    await expect.poll(async () => (await conversationState(page)).fromBottom).toBeLessThanOrEqual(2);
    const dock = page.locator(".composer-wrap");
    await dock.evaluate((element: HTMLElement) => (element.style.paddingTop = "200px"));
    await expect.poll(async () => (await conversationState(page)).fromBottom).toBeLessThanOrEqual(2);
    // The dock loses a queued prompt: the viewport grows and the browser pulls
    // the scroll position up with it; the answer grows before that scroll is
    // reported.
    await dock.evaluate((element: HTMLElement) => {
      element.style.paddingTop = "";
      void document.getElementById("conversation-scroll")!.scrollTop;
      const picture = document.createElement("div");
      picture.style.height = "400px";
      document.querySelector("#thread-item-a1 .agent-message")!.append(picture);
    });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect((await conversationState(page)).fromBottom).toBeLessThanOrEqual(2);
    expect(await page.getByRole("button", { name: "滚动到最新消息" }).count()).toBe(0);
    await page.context().close();
  });
});
