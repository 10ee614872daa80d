// The desktop window at its minimum width (920 px): the side panes give way
// to the conversation, and what they hold still reads in full: the activity
// pane's title beside the conversation's permission settings; the task list's
// two filters share their row in equal columns, a value too long for its half
// ending in an ellipsis, whole in the filter's label.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

/** The elements matching `selector` whose text is cut (wider than their box) or broken over more lines than one. */
function cutOrWrapped(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((selector) => {
    return [...document.querySelectorAll<HTMLElement>(selector)]
      .filter((e) => {
        const lineHeight = parseFloat(getComputedStyle(e).lineHeight) || parseFloat(getComputedStyle(e).fontSize) * 1.3;
        return e.scrollWidth > e.clientWidth + 0.5 || e.getBoundingClientRect().height > lineHeight * 1.5;
      })
      .map((e) => e.textContent ?? "");
  }, selector);
}

describe("the window at 920 px", () => {
  it("the activity title with the permission settings reads in full; the task filters halve their row", async () => {
    const page = await openPage({ width: 920, height: 700 });
    await page.waitForSelector(".message-list [data-thread-item-id]");
    // The conversation the agent resumed with its approval and sandbox settings, as Codex answers.
    await page.evaluate(() => {
      const state = (
        window as unknown as {
          __quellmarPage: { threads: { updateActive: (change: (t: object) => object) => void } };
        }
      ).__quellmarPage;
      state.threads.updateActive((thread) => ({
        ...thread,
        runtimeSettings: { model: "gpt-5.4", approvalPolicy: "on-request", sandbox: "workspace-write" },
      }));
    });
    await page.waitForSelector(".activity-runtime-settings");
    await keepScreenshot(page, "window-920");
    expect(await cutOrWrapped(page, ".panel-header-title")).toEqual([]);
    const filters = await page.evaluate(() =>
      [...document.querySelectorAll(".task-filter")].map((filter) => {
        const value = filter.querySelector(".task-filter-copy strong")!;
        return {
          width: Math.round(filter.getBoundingClientRect().width),
          top: Math.round(filter.getBoundingClientRect().top),
          ellipsis: getComputedStyle(value).textOverflow,
          label: filter.querySelector(".task-filter-trigger")!.getAttribute("aria-label"),
        };
      }),
    );
    expect(filters).toEqual([
      { width: 92, top: filters[0].top, ellipsis: "ellipsis", label: "筛选 Provider，当前为全部 Provider" },
      { width: 92, top: filters[0].top, ellipsis: "ellipsis", label: "筛选项目，当前为全部项目" },
    ]);
    await page.context().close();
  });

  it("the first start's notice stays inside the conversation, its buttons in view", async () => {
    const shell = new PageShell();
    shell.commands
      .handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }))
      .handle("provider_config_read", () => null)
      .handle("configure_app_push", () => null)
      .handle("provider_stop", () => null)
      .handle("inspect_codex_startup", () => ({ kind: "notInstalled", executable: null }));
    const page = await openPage({ shell, width: 920, height: 700 });
    await page.locator(".composer-error-action").nth(1).waitFor();
    const inside = await page.evaluate(() => {
      const pane = document.querySelector(".composer-input-area")!.getBoundingClientRect();
      const shown = [...document.querySelectorAll(".composer-error-notice, .composer-error-action")];
      return shown.map((element) => {
        const box = element.getBoundingClientRect();
        return box.left >= pane.left - 0.5 && box.right <= pane.right + 0.5;
      });
    });
    expect(inside).toEqual([true, true, true]);
    await keepScreenshot(page, "window-920-first-start");
    await page.context().close();
  });
});
