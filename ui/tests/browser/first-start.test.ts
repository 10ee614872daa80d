// The built page on a first start, with the fake shell bridge as a desktop
// with no supplier stored, and then with a supplier but no agent program:
// the composer reads as switched off, the task list claims no filter, and the
// notice's button opens the dialog where the problem is mended.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

const NO_CODEX = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";
/** What the connect of a machine without Codex answers: the daemon, then every place the program was looked for. */
const CODEX_FAILURE = [
  "无法连接 Codex 共享 daemon。请确认 Codex Desktop 已使用 CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 启动。",
  "连接 /home/u/.codex/app-server-control/app-server-control.sock 失败: No such file or directory",
  "/home/u/.codex/packages/standalone/current/codex: No such file or directory",
  "/home/u/.local/bin/codex: No such file or directory",
  "/usr/local/bin/codex: No such file or directory",
  "codex: No such file or directory",
  `独立 app-server 启动失败: ${NO_CODEX}`,
  "/home/u/.codex/packages/standalone/current/codex: No such file or directory",
  "/home/u/.local/bin/codex: No such file or directory",
  "/usr/local/bin/codex: No such file or directory",
  "codex: No such file or directory",
].join("\n");

function desktop(storedConfigs: unknown): PageShell {
  const shell = new PageShell();
  shell.commands
    .handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }))
    .handle("provider_config_read", () => (storedConfigs === null ? null : JSON.stringify(storedConfigs)))
    .handle("configure_app_push", () => null)
    .handle("provider_apply_env", () => null)
    .handle("provider_stop", () => null)
    .handle("inspect_codex_startup", () => ({ kind: "notInstalled", executable: null }))
    .handle("provider_connect", () => {
      throw new Error(CODEX_FAILURE);
    });
  return shell;
}

async function expectSwitchedOff(page: Page): Promise<void> {
  expect(await page.locator("form.composer textarea").isDisabled()).toBe(true);
  expect(await page.locator("form.composer").getAttribute("class")).toContain("is-disabled");
  const look = await computed(page, "form.composer", ["background-color", "box-shadow"]);
  expect(look["background-color"]).not.toBe("rgb(255, 255, 255)");
  expect(look["box-shadow"]).toBe("none");
  expect(await page.locator(".task-list").innerText()).toBe("");
}

/** Whether the element lies whole inside the notice's visible box. */
async function shownWhole(page: Page, selector: string): Promise<boolean> {
  return page.evaluate((selector) => {
    const notice = document.querySelector(".composer-error-notice")!.getBoundingClientRect();
    const own = document.querySelector(selector)!.getBoundingClientRect();
    return own.height > 0 && own.top >= notice.top - 0.5 && own.bottom <= notice.bottom + 0.5;
  }, selector);
}

describe("the first start", () => {
  it.each([
    [
      "neither supplier nor agent",
      null,
      `Codex：尚未配置 Provider\nCodex：${NO_CODEX}`,
      ["Provider", "设置"],
      "first-start-no-provider",
    ],
    [
      "a supplier but no agent",
      { codex: [{ id: "local", name: "Local", protocol: "openai-responses", baseUrl: "http://127.0.0.1:9/v1" }] },
      NO_CODEX,
      ["设置"],
      "first-start-no-agent",
    ],
  ] as const)("%s: the composer is off and the notice names what to mend first", async (...row) => {
    const [, stored, text, buttons, picture] = row;
    const page = await openPage({ shell: desktop(stored), width: 1280, height: 800 });
    const notice = page.locator(".composer-error-notice");
    await expect
      .poll(() =>
        notice
          .locator(".composer-error-lead")
          .innerText()
          .catch(() => ""),
      )
      .toBe(text);
    await expectSwitchedOff(page);
    expect(await notice.locator(".composer-error-action").allInnerTexts()).toEqual(buttons);
    // What to mend and its buttons are in view; the places looked at are folded.
    expect(await shownWhole(page, ".composer-error-lead")).toBe(true);
    expect(await shownWhole(page, ".composer-error-action")).toBe(true);
    const folded = notice.locator("details");
    expect(await folded.count()).toBe(stored === null ? 0 : 1);
    await keepScreenshot(page, picture);
    if (stored !== null) {
      expect(await folded.evaluate((d: HTMLDetailsElement) => d.open)).toBe(false);
      await folded.locator("summary").click();
      expect(await folded.locator("pre").innerText()).toBe(CODEX_FAILURE);
      expect(await shownWhole(page, ".composer-error-action")).toBe(true);
      await keepScreenshot(page, `${picture}-details`);
    }
    for (const [button, dialog] of [
      ["Provider", "Provider 设置"],
      ["设置", "设置"],
    ] as const) {
      if (!(buttons as readonly string[]).includes(button)) continue;
      await page.getByRole("button", { name: button, exact: true }).and(page.locator(".composer-error-action")).click();
      await page.getByRole("dialog", { name: dialog, exact: true }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog", { name: dialog, exact: true }).waitFor({ state: "detached" });
    }
    await page.context().close();
  });
});

describe("the launch screen", () => {
  it("shows the brand mark, the name and the status until the platform is known", async () => {
    const shell = new PageShell();
    shell.commands.handle("get_platform_info", () => new Promise(() => undefined));
    const page = await openPage({ shell, width: 1280, height: 800 });
    const launch = page.locator("main.launch-screen");
    await page.getByText("正在启动 Quellmar…").waitFor();
    expect(await launch.locator("strong").innerText()).toBe("Quellmar");
    const mark = await launch.locator(".brand-mark img").evaluate((img: HTMLImageElement) => {
      const box = img.getBoundingClientRect();
      return { loaded: img.complete && img.naturalWidth > 0, width: box.width, height: box.height };
    });
    expect(mark).toEqual({ loaded: true, width: 34, height: 34 });
    await keepScreenshot(page, "launch-screen");
    await page.context().close();
  });
});

/**
 * The notice's leading lines as drawn, scrolled to their top or their end:
 * their number, how many of them the visible height holds (whole lines when
 * a whole number), and the part of the last line out of view, in pixels.
 */
function leadLines(page: Page, end: boolean) {
  return page.evaluate((end) => {
    const lead = document.querySelector<HTMLElement>(".composer-error-lead")!;
    lead.scrollTop = end ? lead.scrollHeight : 0;
    const range = document.createRange();
    range.selectNodeContents(lead);
    const tops = [...new Set([...range.getClientRects()].map((r) => r.top))].sort((a, b) => a - b);
    const pitch = tops[1] - tops[0];
    const viewBottom = lead.getBoundingClientRect().top + lead.clientTop + lead.clientHeight;
    return { lines: tops.length, shown: lead.clientHeight / pitch, lastHidden: tops.at(-1)! + pitch - viewBottom };
  }, end);
}

describe("the notice's leading lines", () => {
  // One line per kind that failed and per reason: six and more scroll, and
  // the view holds whole lines; scrolled to the end, the last one is whole.
  it.each([6, 7, 9])("%i lines: five whole lines in view, the last one whole at the end", async (count) => {
    const page = await openPage({ shell: desktop(null), width: 1280, height: 800 });
    await page.locator(".composer-error-lead").waitFor();
    const text = Array.from(
      { length: count },
      (_, i) => `Grok ${i + 1}：读取会话历史失败: No previous sessions found for this project.`,
    ).join("\n");
    await page.evaluate((text) => window.__quellmarPage!.showError(text), text);
    await expect.poll(() => page.locator(".composer-error-lead").textContent()).toBe(text);
    const top = await leadLines(page, false);
    expect(top.lines).toBe(count);
    expect(Math.abs(top.shown - 5)).toBeLessThan(0.05);
    expect(top.lastHidden).toBeGreaterThan(0);
    const end = await leadLines(page, true);
    expect(Math.abs(end.shown - 5)).toBeLessThan(0.05);
    expect(end.lastHidden).toBeLessThanOrEqual(0.5);
    await keepScreenshot(page, `notice-${count}-lines`);
    await page.context().close();
  });
});
