// The provider dialog in the built page with the fake shell: a new supplier
// for Codex made from the custom preset, its texts read in full, but for the
// field labels and the clients' notes, which keep one line and end in an
// ellipsis when their column is too narrow.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

async function openProviderDialog(width: number): Promise<Page> {
  const shell = new PageShell();
  shell.commands
    .handle("provider_read_local_configs", () => ({ configs: [], source: "", activeProviderId: null }))
    .handle("log_frontend_error", () => null);
  const page = await openPage({ shell, width, height: 800 });
  await page.waitForFunction(() => (window.__quellmarDialogs?.page.connection.generation ?? 0) > 0);
  await page.evaluate(() => window.__quellmarDialogs!.ui.openProviderSettings());
  await page.getByRole("dialog", { name: "Provider 设置" }).waitFor();
  return page;
}

/** The one-line texts: a supplier field's label and a client's note. */
const ONE_LINE = ".provider-supplier-fields > * > :first-child, .provider-target-copy small";

/** The texts inside `selector` that are cut short (wider than the box that shows them), one-line texts aside. */
function cutTexts(page: Page, selector: string): Promise<string[]> {
  return page.evaluate(
    ({ selector, oneLine }) => {
      const cut: string[] = [];
      for (const element of document.querySelectorAll<HTMLElement>(`${selector} *`)) {
        if (element.children.length > 0 || !element.textContent?.trim() || element.matches(oneLine)) continue;
        if (element.scrollWidth > element.clientWidth + 0.5) cut.push(element.textContent.trim());
      }
      return cut;
    },
    { selector, oneLine: ONE_LINE },
  );
}

/** The one-line texts that take more than one line, or that are cut without an ellipsis. */
function brokenLines(page: Page): Promise<string[]> {
  return page.evaluate((oneLine) => {
    return [...document.querySelectorAll<HTMLElement>(oneLine)]
      .filter((element) => {
        const style = getComputedStyle(element);
        const tall = element.getBoundingClientRect().height > parseFloat(style.lineHeight || "0") * 1.5;
        const cut = element.scrollWidth > element.clientWidth + 0.5;
        return style.whiteSpace !== "nowrap" || tall || (cut && style.textOverflow !== "ellipsis");
      })
      .map((element) => element.textContent ?? "");
  }, ONE_LINE);
}

describe("the provider dialog", () => {
  it.each([1280, 920])(
    "at %i px a custom Codex supplier starts on Responses and its texts read in full or on one line",
    async (width) => {
      const page = await openProviderDialog(width);
      await page.getByRole("button", { name: "新建 Provider" }).click();
      await page.getByRole("button", { name: /自定义 OpenAI 兼容服务/ }).click();
      const card = page.locator(".provider-supplier.is-selected");
      await card.waitFor();
      expect(await card.locator(".custom-select-trigger, [aria-haspopup]").first().innerText()).toContain(
        "OpenAI Responses",
      );
      await card.getByRole("tab", { name: "直接 Token" }).click();
      expect(await card.innerText()).toContain("直接写入 Token");
      await keepScreenshot(page, `provider-dialog-${width}`);
      expect(await cutTexts(page, ".provider-dialog")).toEqual([]);
      expect(await brokenLines(page)).toEqual([]);
      await page.context().close();
    },
  );
});
