// Long and short content in the panes: bubbles keep their limits, long words
// and code wrap instead of widening the conversation, diffs scroll inside
// their box, and the model picker changes form at the phone edge.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot } from "./harness";

const openPage = builtPageBrowser();

const shellAt = (width: number, height = 800) => openPage({ path: "/fixtures/shell.html", width, height });

function measure(page: Page, selector: string) {
  return page.evaluate((selector) => {
    const element = document.querySelector(selector) as HTMLElement;
    const row = element.closest(".message-row") as HTMLElement | null;
    return {
      width: element.getBoundingClientRect().width,
      rowWidth: row?.getBoundingClientRect().width ?? 0,
      scrollWidth: element.scrollWidth,
      clientWidth: element.clientWidth,
    };
  }, selector);
}

describe("message content", () => {
  it.each([
    // width, the bubble's share of its row
    [1280, 0.78],
    [390, 0.88],
  ])("at %i px a user bubble stays within %f of its row, and a short one stays narrow", async (width, share) => {
    const page = await shellAt(width);
    const long = await measure(page, "#long-bubble");
    expect(long.width).toBeLessThanOrEqual(Math.min(long.rowWidth * share, 580) + 0.5);
    expect(long.scrollWidth).toBeLessThanOrEqual(long.clientWidth);
    expect((await measure(page, "#short-bubble")).width).toBeLessThan(60);
    expect((await computed(page, "#long-bubble", ["border-radius"]))["border-radius"]).toBe("8px 8px 2px");
    await page.context().close();
  });

  it("breaks long addresses and wraps code blocks instead of widening the conversation", async () => {
    const page = await shellAt(1121);
    const scroll = await measure(page, ".conversation-scroll");
    expect(scroll.scrollWidth).toBe(scroll.clientWidth);
    const code = await measure(page, "#long-agent pre");
    expect(code.scrollWidth).toBeLessThanOrEqual(code.clientWidth);
    expect((await computed(page, "#long-agent pre", ["white-space"]))["white-space"]).toBe("pre-wrap");
    await page.context().close();
  });

  it("scrolls a long diff line inside its box without widening the activity pane", async () => {
    const page = await shellAt(1280);
    const diff = await measure(page, "#diff");
    expect(diff.scrollWidth).toBeGreaterThan(diff.clientWidth);
    expect((await page.locator(".activity-panel").boundingBox())!.width).toBe(344);
    expect(await computed(page, "#diff .is-addition", ["white-space", "background-color"])).toEqual({
      "white-space": "pre",
      "background-color": "rgb(232, 244, 237)",
    });
    await keepScreenshot(page, "shell-content");
    await page.context().close();
  });
});

describe("model picker", () => {
  it.each([
    [821, "999px", "block", "rgb(246, 247, 245)"],
    [820, "6px", "none", "rgba(0, 0, 0, 0)"],
  ])("at %i px has radius %s, chevron %s and background %s", async (width, radius, chevron, background) => {
    const page = await shellAt(width);
    expect(await computed(page, ".model-action", ["border-top-left-radius", "background-color"])).toEqual({
      "border-top-left-radius": radius,
      "background-color": background,
    });
    expect((await computed(page, ".model-action-chevron", ["display"])).display).toBe(chevron);
    await page.context().close();
  });
});
