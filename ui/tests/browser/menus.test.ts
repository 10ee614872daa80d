// Every entry of every menu takes a press where it is drawn, in a window as
// narrow as a phone's and in one just under the phone width: the press goes
// to the point, as a finger's does, so a layer drawn over the entry (a menu's
// own backdrop, a drawer) would take it instead, and the entry's action would
// not come.

import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, keepScreenshot } from "./harness";

const openPage = builtPageBrowser();

const WINDOWS = [
  { name: "a phone", width: 390, height: 844, touch: true },
  { name: "a narrow desktop window", width: 800, height: 700, touch: false },
];

type Size = (typeof WINDOWS)[number];

/** Presses the middle of `target` at its place on the screen, with a finger or the mouse. */
async function pressAt(page: Page, size: Size, target: Locator): Promise<void> {
  await target.waitFor();
  const box = (await target.boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  // What is drawn at that point, named for the failure message.
  const hit = await target.evaluate(
    (element, [x, y]) => {
      const top = document.elementFromPoint(x, y);
      return top && element.contains(top) ? "the entry" : (top?.className ?? "nothing");
    },
    [x, y] as const,
  );
  expect(hit, "what the press lands on").toBe("the entry");
  if (size.touch) await page.touchscreen.tap(x, y);
  else await page.mouse.click(x, y);
}

async function demo(size: Size): Promise<Page> {
  const page = await openPage({ width: size.width, height: size.height, touch: size.touch });
  await page.waitForSelector(".message-list [data-thread-item-id]");
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  return page;
}

const paneOf = async (page: Page) =>
  ((await page.locator(".app-shell").getAttribute("class")) ?? "").match(/mobile-pane-\w+/)?.[0];

/** Shows a side pane as its header button does, and waits for the drawer to rest. */
async function showPane(page: Page, size: Size, pane: "tasks" | "activity"): Promise<void> {
  if ((await paneOf(page)) === `mobile-pane-${pane}`) return;
  if ((await paneOf(page)) !== "mobile-pane-conversation") {
    await page.locator(".mobile-drawer-backdrop").click({ position: { x: size.width - 10, y: 300 } });
  }
  // The conversation pane at rest, its header buttons where they are drawn.
  await expect.poll(async () => (await page.locator(".conversation-pane").boundingBox())?.x).toBe(0);
  const button = pane === "tasks" ? ".mobile-header-action" : ".mobile-activity-action";
  await pressAt(page, size, page.locator(button).first());
  await expect.poll(() => paneOf(page)).toBe(`mobile-pane-${pane}`);
  const drawer = page.locator(pane === "tasks" ? ".task-sidebar" : ".activity-panel");
  await expect
    .poll(async () => Math.round((await drawer.boundingBox())?.x ?? -1))
    .toBe(pane === "tasks" ? 0 : Math.round(size.width - Math.min(size.width * 0.88, 340)));
}

/** Opens a menu with a right click (the mouse's, or the one a long press makes). */
async function openMenuOn(page: Page, target: Locator, menu: string): Promise<Locator> {
  await target.click({ button: "right" });
  const opened = page.getByRole("menu", { name: menu });
  await opened.waitFor();
  return opened;
}

async function closeDialog(page: Page, name: string | RegExp): Promise<void> {
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name }).waitFor({ state: "detached" });
}

describe.each(WINDOWS)("in $name ($width × $height)", (size) => {
  it("the conversation menu of the task list copies the id, opens the share dialog and the delete dialog", async () => {
    const page = await demo(size);
    const row = page.locator(".task-item-main").first();
    const conversationMenu = async () => {
      await showPane(page, size, "tasks");
      return openMenuOn(page, row, "发布检查与构建修复 操作");
    };

    let menu = await conversationMenu();
    await keepScreenshot(page, `menus-${size.width}-conversation`);
    await pressAt(page, size, menu.getByRole("menuitem", { name: "复制会话 ID" }));
    await page.locator(".toast-item", { hasText: "会话 ID 已复制" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("demo-thread");

    menu = await conversationMenu();
    await pressAt(page, size, menu.getByRole("menuitem", { name: "分享会话" }));
    await page.getByRole("dialog", { name: "分享历史对话" }).waitFor();
    await closeDialog(page, "分享历史对话");

    menu = await conversationMenu();
    await pressAt(page, size, menu.getByRole("menuitem", { name: "删除会话" }));
    const confirm = page.getByRole("dialog", { name: "永久删除会话？" });
    await confirm.waitFor();
    await keepScreenshot(page, `menus-${size.width}-delete`);
    // The confirmation is the window's, not the drawer's: its buttons take the press too.
    await pressAt(page, size, confirm.getByRole("button", { name: "取消" }));
    await confirm.waitFor({ state: "detached" });
    expect(await menu.count()).toBe(0);
    await page.context().close();
  });

  it("the question menu of the activity pane opens the fork dialog and the share dialog", async () => {
    const page = await demo(size);
    const prompt = page.locator("#activity-panel .question-outline-button").first();
    const questionMenu = async () => {
      await showPane(page, size, "activity");
      return openMenuOn(page, prompt, "提问操作");
    };

    let menu = await questionMenu();
    await keepScreenshot(page, `menus-${size.width}-question`);
    await pressAt(page, size, menu.getByRole("menuitem", { name: "创建分支" }));
    const fork = page.getByRole("dialog", { name: "创建会话分支" });
    await fork.waitFor();
    // In the window, whatever pane was shown when it was asked for.
    const box = (await fork.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(size.width);
    await keepScreenshot(page, `menus-${size.width}-fork`);
    await closeDialog(page, "创建会话分支");

    menu = await questionMenu();
    await pressAt(page, size, menu.getByRole("menuitem", { name: "分享会话" }));
    await page.getByRole("dialog", { name: "分享历史对话" }).waitFor();
    await page.context().close();
  });

  it("the new-session form opened from the header takes a choice and starts the session", async () => {
    const page = await demo(size);
    await pressAt(page, size, page.getByRole("button", { name: "新建会话" }).first());
    const form = page.getByRole("form", { name: "临时会话 新建会话" });
    await form.waitFor();
    // A sheet at the bottom of the window, whatever pane was shown.
    const box = (await form.boundingBox())!;
    expect([box.x, box.x + box.width]).toEqual([12, size.width - 12]);
    expect(box.y + box.height).toBeCloseTo(size.height - 12, 0);
    await keepScreenshot(page, `menus-${size.width}-new-session`);

    await pressAt(page, size, form.getByRole("combobox", { name: "新建会话模型" }));
    const model = page.getByRole("option").last();
    const chosen = await model.innerText();
    await pressAt(page, size, model);
    expect(await form.getByRole("combobox", { name: "新建会话模型" }).innerText()).toBe(chosen);
    await pressAt(page, size, form.getByRole("button", { name: "新建会话" }));
    await form.waitFor({ state: "detached" });
    // The new conversation is shown, waiting for its first prompt.
    await expect.poll(() => page.evaluate(() => window.__quellmarPage!.state.newThreadDraft !== null)).toBe(true);
    await page.context().close();
  });

  it("the footer menu opens the settings and the provider dialog; the filter menus filter", async () => {
    const page = await demo(size);
    const footerMenu = async () => {
      await showPane(page, size, "tasks");
      await pressAt(page, size, page.getByRole("button", { name: "更多操作" }));
      return page.getByRole("menu", { name: "应用操作" });
    };
    await pressAt(page, size, (await footerMenu()).getByRole("menuitem", { name: "设置" }));
    await closeDialog(page, "设置");
    await pressAt(page, size, (await footerMenu()).getByRole("menuitem", { name: "Provider" }));
    await page.locator(".provider-dialog").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".provider-dialog").waitFor({ state: "detached" });

    await showPane(page, size, "tasks");
    for (const [trigger, menuName] of [
      ["筛选 Provider", "Provider 筛选选项"],
      ["筛选项目", "项目筛选选项"],
    ]) {
      await pressAt(page, size, page.getByRole("button", { name: new RegExp(`^${trigger}`) }));
      const menu = page.getByRole("menu", { name: menuName });
      const option = menu.getByRole("menuitemcheckbox").first();
      await pressAt(page, size, option);
      await expect.poll(() => option.getAttribute("class")).toContain("is-active");
      await pressAt(page, size, menu.getByRole("button", { name: "清空" }));
      await expect.poll(() => option.getAttribute("class")).not.toContain("is-active");
    }
    await page.context().close();
  });
});
