// The shared select in the built page: where its list opens, that every
// option can be reached, its width, and the keys.

import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

// Twenty models fetched from one supplier.
const SUPPLIERS = {
  codex: [
    {
      id: "relay",
      name: "Relay",
      protocol: "openai-responses",
      baseUrl: "https://relay.example/v1",
      models: Array.from({ length: 20 }, (_, i) => `model-${i + 1}`).join("\n"),
    },
  ],
  cursor: [],
  grok: [],
};

async function openSettings(height: number): Promise<Page> {
  const shell = new PageShell();
  shell.commands
    .handle("get_gateway_status", () => ({ running: false }))
    .handle("core:app:version", () => "1.1.0")
    .handle("companion_list", () => [])
    .handle("provider_config_read", () => JSON.stringify(SUPPLIERS))
    .handle("log_frontend_error", () => null);
  const page = await openPage({ shell, width: 1280, height });
  await page.waitForFunction(() => window.__quellmarDialogs !== undefined);
  await page.evaluate(() => window.__quellmarDialogs!.ui.open());
  await page.getByRole("dialog", { name: "设置" }).waitFor();
  return page;
}

const box = async (locator: Locator) => (await locator.boundingBox())!;

describe("the shared select in the page", () => {
  it("near the bottom of the window opens upwards, scrolls to every option and is as wide as its trigger", async () => {
    const page = await openSettings(640);
    const trigger = page.getByRole("combobox", { name: "模型" });
    const button = await box(trigger);
    // The dialog fills the short window: the trigger's bottom edge is about 50 px above the window's.
    expect(640 - (button.y + button.height)).toBeLessThan(60);

    await trigger.click();
    const list = page.getByRole("listbox", { name: "模型" });
    const menu = await box(list);
    // Upwards: the list ends 5 px above the trigger, stays inside the window and is at most 280 px high.
    expect(menu.y + menu.height).toBeCloseTo(button.y - 5, 0);
    expect(menu.y).toBeGreaterThanOrEqual(8);
    expect(menu.height).toBeLessThanOrEqual(280);
    expect(menu.width).toBeGreaterThanOrEqual(button.width);
    expect(menu.x).toBeCloseTo(button.x, 0);
    await keepScreenshot(page, "select-upwards");

    // The last option scrolls into the list and can be chosen with the pointer.
    const last = page.getByRole("option", { name: "Relay · model-20" });
    await last.scrollIntoViewIfNeeded();
    const lastBox = await box(last);
    expect(lastBox.y).toBeGreaterThanOrEqual(menu.y);
    expect(lastBox.y + lastBox.height).toBeLessThanOrEqual(menu.y + menu.height + 0.5);
    await last.click();
    expect(await list.count()).toBe(0);
    expect(await trigger.textContent()).toBe("Relay · model-20");
    await page.context().close();
  });

  it("chooses with ArrowDown and Enter, keeps the highlighted option in sight, and Escape leaves the dialog open", async () => {
    const page = await openSettings(900);
    const trigger = page.getByRole("combobox", { name: "模型" });
    await trigger.focus();
    await page.keyboard.press("ArrowDown");
    const list = page.getByRole("listbox", { name: "模型" });
    await list.waitFor();
    // Opened at the chosen option, "Provider 默认"; fifteen steps down reach an option below the fold.
    for (let i = 0; i < 15; i++) {
      await page.keyboard.press("ArrowDown");
    }
    const active = await trigger.getAttribute("aria-activedescendant");
    const highlighted = page.locator(".custom-select-menu .is-highlighted");
    expect(await highlighted.getAttribute("id")).toBe(active);
    expect(await highlighted.textContent()).toBe("Relay · model-15");
    const [menu, option] = [await box(list), await box(highlighted)];
    expect(option.y).toBeGreaterThanOrEqual(menu.y);
    expect(option.y + option.height).toBeLessThanOrEqual(menu.y + menu.height + 0.5);
    await keepScreenshot(page, "select-keyboard");
    await page.keyboard.press("Enter");
    expect(await list.count()).toBe(0);
    expect(await trigger.textContent()).toBe("Relay · model-15");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("模型");

    await page.keyboard.press("ArrowUp");
    await list.waitFor();
    await page.keyboard.press("Escape");
    expect(await list.count()).toBe(0);
    expect(await page.getByRole("dialog", { name: "设置" }).count()).toBe(1);
    await page.context().close();
  });

  it("the settings' model select shows a configured model that no list names", async () => {
    const page = await openSettings(900);
    await page.evaluate(() => window.__quellmarDialogs!.page.selectModel("gpt-private", "relay"));
    const trigger = page.getByRole("combobox", { name: "模型" });
    await expect.poll(() => trigger.textContent()).toBe("gpt-private");
    await trigger.click();
    const names = await page.getByRole("option").allTextContents();
    expect(names[0]).toBe("Provider 默认");
    expect(names).toContain("Relay · model-20");
    expect(names.at(-1)).toBe("gpt-private");
    await keepScreenshot(page, "settings-configured-model");
    await page.context().close();
  });
});
