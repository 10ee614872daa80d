// The page forbids synthesised bold, so Chinese text is bold only where the
// machine has a real bold face for it: measured as ink in Chromium with the
// built stylesheet, bold CJK text must be darker than regular.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed } from "./harness";

const openPage = builtPageBrowser();

const SAMPLE = "任务已完成，等待审批";

/** The summed darkness (0–255 per pixel) of the element's pixels, read back from its screenshot. */
async function ink(page: Page, selector: string): Promise<number> {
  const png = (await page.locator(selector).screenshot()).toString("base64");
  return page.evaluate(async (data) => {
    const picture = new Image();
    picture.src = `data:image/png;base64,${data}`;
    await picture.decode();
    const canvas = document.createElement("canvas");
    canvas.width = picture.width;
    canvas.height = picture.height;
    const context = canvas.getContext("2d")!;
    context.drawImage(picture, 0, 0);
    const { data: pixels } = context.getImageData(0, 0, canvas.width, canvas.height);
    let total = 0;
    for (let i = 0; i < pixels.length; i += 4) total += 255 - (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
    return total;
  }, png);
}

describe("CJK faces", () => {
  it("bold Chinese text is drawn heavier than regular, with synthesis off", async () => {
    const page = await openPage({ path: "/fixtures/shell.html", width: 900, height: 400 });
    await page.evaluate((text) => {
      document.body.replaceChildren();
      for (const weight of ["400", "700"]) {
        const line = document.createElement("span");
        line.id = `w${weight}`;
        line.textContent = text;
        Object.assign(line.style, { display: "inline-block", fontSize: "32px", fontWeight: weight, padding: "4px" });
        document.body.append(line, document.createElement("br"));
      }
    }, SAMPLE);
    await page.evaluate(() => document.fonts.ready);
    expect((await computed(page, "#w700", ["font-synthesis-weight"]))["font-synthesis-weight"]).toBe("none");

    const regular = await ink(page, "#w400");
    const bold = await ink(page, "#w700");
    expect(regular).toBeGreaterThan(0);
    // A real bold face puts down far more ink; without one both lines are the same face.
    expect(bold / regular).toBeGreaterThan(1.15);
    await page.context().close();
  });
});
