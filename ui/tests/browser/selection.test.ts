// Text selected in the conversation in Chromium: the bar over it, quoting
// into the composer (and the quote going out with the next prompt), copying,
// and forking at the selection's turn.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, connectedDesktopShell, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

const THREAD = "t-answer";
const user = (id: string, text: string) => ({ type: "userMessage", id, content: [{ type: "text", text }] });
const TURNS = [
  {
    id: "turn-1",
    status: "completed",
    error: null,
    items: [user("u1", "构建为什么失败？"), { type: "agentMessage", id: "a1", text: "构建失败是因为目标仍是 es5。" }],
  },
  {
    id: "turn-2",
    status: "completed",
    error: null,
    items: [
      user("u2", "那该怎么改？"),
      { type: "agentMessage", id: "a2", text: "把 tsconfig 的目标改为 es2022 即可。" },
    ],
  },
];
const conversation = {
  id: THREAD,
  preview: "构建为什么失败？",
  cwd: "/work/app",
  createdAt: 1,
  updatedAt: 2,
  status: { type: "idle" },
  turns: TURNS,
};

function answeredShell(): PageShell {
  const shell = connectedDesktopShell();
  shell.commands
    .handle("write_clipboard_text", () => null)
    .handle("provider_request", (args) => {
      const { method, params } = args as { method: string; params: { sortDirection?: string } };
      if (method === "thread/list") return { data: [{ ...conversation, turns: [] }], nextCursor: null };
      if (method === "thread/resume" || method === "thread/read") return { thread: conversation };
      if (method === "thread/turns/list") {
        // Agents list newest first when asked to.
        const data = params.sortDirection === "desc" ? [...TURNS].reverse() : TURNS;
        return { data, nextCursor: null };
      }
      if (method === "turn/start") return { turn: { id: "turn-3", status: "inProgress", items: [], error: null } };
      return { data: [] };
    });
  return shell;
}

async function open(): Promise<{ page: Page; shell: PageShell }> {
  const shell = answeredShell();
  const page = await openPage({ width: 1360, height: 900, shell });
  await page.waitForSelector("#thread-item-a2 .agent-message");
  return { page, shell };
}

/** Selects `text` inside the element matching `selector`, as a drag of the mouse would. */
async function select(page: Page, selector: string, text: string, endSelector = selector, endText = text) {
  await page.evaluate(
    ({ selector, text, endSelector, endText }) => {
      const textNode = (sel: string) => {
        const walker = document.createTreeWalker(document.querySelector(sel)!, NodeFilter.SHOW_TEXT);
        return walker.nextNode()!;
      };
      const start = textNode(selector);
      const end = textNode(endSelector);
      const range = document.createRange();
      range.setStart(start, start.textContent!.indexOf(text));
      range.setEnd(end, end.textContent!.indexOf(endText) + endText.length);
      const selection = document.getSelection()!;
      selection.removeAllRanges();
      selection.addRange(range);
    },
    { selector, text, endSelector, endText },
  );
}

const bar = (page: Page) => page.getByRole("toolbar", { name: "所选文字" });

describe("text selected in the conversation", () => {
  it("shows the bar over the answer; 引用 puts the passage into the composer and it goes out as a quote block", async () => {
    const { page, shell } = await open();
    await select(page, "#thread-item-a2 .agent-message", "tsconfig 的目标");
    await bar(page).waitFor();
    expect(await bar(page).getByRole("button").allInnerTexts()).toEqual(["复制", "引用", "Fork"]);
    // Above the selection, its arrow pointing down at it.
    const placed = await page.evaluate(() => {
      const range = document.getSelection()!.getRangeAt(0).getBoundingClientRect();
      const popover = document.querySelector(".selection-popover")!;
      const box = popover.getBoundingClientRect();
      return {
        above: popover.classList.contains("is-above"),
        gap: range.top - box.bottom,
        centre: box.left + box.width / 2,
        mid: range.left + range.width / 2,
      };
    });
    expect(placed.above).toBe(true);
    expect(placed.gap).toBeCloseTo(8, 0);
    expect(placed.centre).toBeCloseTo(placed.mid, 0);
    await keepScreenshot(page, "selection-popover");

    await bar(page).getByRole("button", { name: "引用" }).click();
    expect(await bar(page).count()).toBe(0);
    expect(await page.evaluate(() => document.getSelection()!.toString())).toBe("");
    const quotes = page.locator(".composer-annotations .composer-annotation");
    expect(await quotes.allInnerTexts()).toEqual(["tsconfig 的目标"]);
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("输入消息");
    await keepScreenshot(page, "selection-quoted");

    // The same passage again is not added twice.
    await select(page, "#thread-item-a2 .agent-message", "tsconfig 的目标");
    await bar(page).getByRole("button", { name: "引用" }).click();
    expect(await quotes.count()).toBe(1);

    await page.keyboard.type("为什么是这个目标？");
    await page.keyboard.press("Enter");
    await expect
      .poll(
        () =>
          shell.commands.callsOf("provider_request").filter((c) => (c as { method: string }).method === "turn/start")
            .length,
      )
      .toBe(1);
    const start = shell.commands
      .callsOf("provider_request")
      .find((c) => (c as { method: string }).method === "turn/start") as {
      params: { input: { type: string; text: string }[] };
    };
    expect(start.params.input[0].text).toBe(
      '<response-annotations>[{"text":"tsconfig 的目标"}]</response-annotations>\n\n## My request for Codex:\n为什么是这个目标？',
    );
    await page.context().close();
  });

  it("across two turns offers no fork; 复制 copies; a selection outside the messages shows nothing", async () => {
    const { page, shell } = await open();
    await select(page, "#thread-item-a1 .agent-message", "es5", "#thread-item-a2 .agent-message", "把");
    await bar(page).waitFor();
    expect(await bar(page).getByRole("button").allInnerTexts()).toEqual(["复制", "引用"]);
    await bar(page).getByRole("button", { name: "复制" }).click();
    await expect
      .poll(() => shell.commands.callsOf("write_clipboard_text"))
      .toEqual([{ text: "es5。\n\n那该怎么改？\n\n把" }]);
    expect(await bar(page).count()).toBe(0);

    await select(page, ".conversation-title h1", "构建");
    await page.waitForTimeout(200);
    expect(await bar(page).count()).toBe(0);
    await page.context().close();
  });

  it("Fork quotes the passage and opens the fork dialog at the selection's turn", async () => {
    const { page } = await open();
    await select(page, "#thread-item-a1 .agent-message", "目标仍是 es5");
    await bar(page).getByRole("button", { name: "Fork" }).click();
    await page.getByRole("dialog", { name: "创建会话分支" }).waitFor();
    expect(await page.locator(".composer-annotations .composer-annotation").allInnerTexts()).toEqual(["目标仍是 es5"]);
    await page.context().close();
  });
});
