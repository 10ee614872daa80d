// A turn of the open conversation as it runs and ends in Chromium: the
// reasoning block is open while its turn streams and closes when it ends,
// unless the reader chose otherwise.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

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

/** A connected shell whose agent lists one conversation; `turns` is what a read of it answers. */
function liveShell(): { shell: PageShell; turns: object[] } {
  const turns: object[] = [FIRST];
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
    const { method } = args as { method: string };
    if (method === "thread/list") return { data: [{ ...conversation(), turns: [] }], nextCursor: null };
    if (method === "thread/resume" || method === "thread/read") return { thread: conversation() };
    if (method === "thread/turns/list") return { data: turns, nextCursor: null };
    return { data: [] };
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
