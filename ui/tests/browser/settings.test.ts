// The settings dialog at desktop and phone sizes, its tabs and switch rows.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot } from "./harness";

const openPage = builtPageBrowser();

const settingsAt = (width: number, height: number): Promise<Page> =>
  openPage({ path: "/fixtures/settings.html", width, height });

const box = async (page: Page, selector: string) => (await page.locator(selector).boundingBox())!;

describe("settings dialog", () => {
  it.each([
    // window, dialog: 760 × 680 at most, never more than the window less 40
    [1280, 800, 760, 680],
    [900, 600, 760, 560],
    [821, 500, 760, 460],
  ])("in a %i × %i window is %i × %i and centred", async (width, height, dialogWidth, dialogHeight) => {
    const page = await settingsAt(width, height);
    const dialog = await box(page, ".settings-dialog");
    expect(dialog).toMatchObject({ width: dialogWidth, height: dialogHeight });
    expect(dialog.x).toBeCloseTo((width - dialogWidth) / 2, 0);
    expect((await computed(page, ".settings-dialog", ["grid-template-columns"]))["grid-template-columns"]).toMatch(
      /^142px /,
    );
    if (width === 1280) await keepScreenshot(page, "settings-desktop");
    await page.context().close();
  });

  it("fills a phone screen with a 92 px tab column and no frame", async () => {
    const page = await settingsAt(390, 844);
    expect(await box(page, ".settings-dialog")).toMatchObject({ x: 0, y: 0, width: 390, height: 844 });
    expect(
      await computed(page, ".settings-dialog", ["grid-template-columns", "border-top-width", "border-radius"]),
    ).toEqual({ "grid-template-columns": "92px 298px", "border-top-width": "0px", "border-radius": "0px" });
    // The close button comes first in the header.
    const close = await box(page, ".dialog-header .icon-button");
    const title = await box(page, ".dialog-header h2");
    expect(close.x).toBeLessThan(title.x);
    await keepScreenshot(page, "settings-phone");
    await page.context().close();
  });

  it("marks only the active tab and moves the switch knob when checked", async () => {
    const page = await settingsAt(1280, 800);
    const marker = (selector: string) => computed(page, selector, ["background-color"], "::before");
    expect(await marker("#tab-general")).toEqual({ "background-color": "rgb(25, 120, 90)" });
    expect(await marker("#tab-shortcuts")).toEqual({ "background-color": "rgba(0, 0, 0, 0)" });

    const knob = () => computed(page, ".settings-switch", ["transform"], "::after");
    expect(await knob()).toEqual({ transform: "none" });
    await page.click("#switch-row");
    await page.evaluate(() =>
      Promise.all(document.getAnimations().flatMap((a) => (a instanceof CSSTransition ? [a.finished] : []))),
    );
    expect(await knob()).toEqual({ transform: "matrix(1, 0, 0, 1, 14, 0)" });
    expect((await computed(page, ".settings-switch", ["background-color"]))["background-color"]).toBe(
      "rgb(25, 120, 90)",
    );
    await page.context().close();
  });
});
