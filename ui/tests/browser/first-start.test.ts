// The built page on a first start, with the fake shell bridge as a desktop
// with no supplier stored, and then with a supplier but no agent program:
// the composer reads as switched off, the task list claims no filter, and the
// notice's button opens the dialog where the problem is mended.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

const NO_CODEX = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";

function desktop(storedConfigs: unknown): PageShell {
  const shell = new PageShell();
  shell.commands
    .handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }))
    .handle("provider_config_read", () => (storedConfigs === null ? null : JSON.stringify(storedConfigs)))
    .handle("configure_app_push", () => null)
    .handle("provider_apply_env", () => null)
    .handle("provider_stop", () => null)
    .handle("provider_connect", () => {
      throw new Error(NO_CODEX);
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

describe("the first start", () => {
  it.each([
    ["no supplier", null, "Codex：尚未配置 Provider", "Provider", "Provider 设置", "first-start-no-provider"],
    [
      "a supplier but no agent",
      { codex: [{ id: "local", name: "Local", protocol: "openai-responses", baseUrl: "http://127.0.0.1:9/v1" }] },
      NO_CODEX,
      "设置",
      "设置",
      "first-start-no-agent",
    ],
  ] as const)("%s: the composer is off and the notice's button opens the fix", async (...row) => {
    const [, stored, text, button, dialog, picture] = row;
    const page = await openPage({ shell: desktop(stored), width: 1280, height: 800 });
    const notice = page.locator(".composer-error-notice");
    await notice.waitFor();
    expect(await notice.locator("span").innerText()).toContain(text);
    await expectSwitchedOff(page);
    await keepScreenshot(page, picture);
    await page.getByRole("button", { name: button, exact: true }).and(page.locator(".composer-error-action")).click();
    await page.getByRole("dialog", { name: dialog, exact: true }).waitFor();
    await page.context().close();
  });
});
