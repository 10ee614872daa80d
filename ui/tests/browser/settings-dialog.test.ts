// The settings dialog in the built page with the fake shell: tabs and their
// panels, the working copy applied 350 ms after the last edit, shortcut
// capture with conflicts, the phone form and the about tab.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

const PHONE = { os: "ios", family: "unix", isMobile: true, version: "1.1.0" };

function desktopShell(): PageShell {
  const shell = new PageShell();
  shell.commands
    .handle("get_gateway_status", () => ({ running: false }))
    .handle("core:app:version", () => "1.1.0")
    .handle("companion_list", () => [])
    .handle("dialog:open", () => "/home/user/projects/quellmar")
    .handle("log_frontend_error", () => null);
  return shell;
}

async function openSettings(options: { width?: number; height?: number; platform?: object } = {}) {
  const shell = desktopShell();
  const page = await openPage({ shell, width: options.width ?? 1280, height: options.height ?? 800 });
  // The start-up sets the platform it read once it goes on to connect; a
  // platform set before that would be overwritten.
  await page.waitForFunction(() => (window.__quellmarDialogs?.page.connection.generation ?? 0) > 0);
  await page.evaluate((platform) => {
    const dialogs = window.__quellmarDialogs!;
    // A phone with a desktop to return to shows the application, not the pairing screen.
    if (platform) dialogs.page.connection.set({ platform: platform as never });
    dialogs.page.phone.set({ hasRestorableConnection: true });
    dialogs.ui.open();
  }, options.platform ?? null);
  await page.getByRole("dialog", { name: "设置" }).waitFor();
  return { page, shell };
}

const stored = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("quellmar.settings.v1") ?? "{}") as Record<string, unknown>);

const tabNames = (page: Page) => page.getByRole("tab").allTextContents();

describe("settings dialog in the page", () => {
  it("shows one panel per tab, the active tab marked", async () => {
    const { page } = await openSettings();
    expect(await tabNames(page)).toEqual(["通用", "会话", "远程", "外观", "快捷键", "关于"]);
    for (const [key, label] of [
      ["sessions", "会话"],
      ["remote", "远程"],
      ["general", "通用"],
    ]) {
      await page.getByRole("tab", { name: label }).click();
      const shown = await page.evaluate(() =>
        [...document.querySelectorAll<HTMLElement>(".settings-scroll")]
          .filter((panel) => panel.offsetParent !== null)
          .map((panel) => panel.id),
      );
      expect(shown).toEqual([`settings-panel-${key}`]);
      expect(await page.getByRole("tab", { name: label }).getAttribute("aria-selected")).toBe("true");
      expect(await computed(page, `#settings-tab-${key}`, ["background-color"], "::before")).toEqual({
        "background-color": "rgb(25, 120, 90)",
      });
    }
    // The general tab: agent cards, the only selected card cannot be deselected.
    const codex = page.locator(".runtime-client-card", { hasText: "Codex" });
    expect(await codex.getAttribute("aria-pressed")).toBe("true");
    expect(await codex.isDisabled()).toBe(true);
    expect(await page.getByText("新建会话默认应用").count()).toBe(0);
    await page.locator(".runtime-client-card", { hasText: "Cursor" }).click();
    expect(await page.getByText("新建会话默认应用").count()).toBe(1);
    expect(await codex.isDisabled()).toBe(false);
    await keepScreenshot(page, "settings-general");
    await page.context().close();
  });

  it("applies the working copy 350 ms after the last edit, and at once on closing", async () => {
    const shell = desktopShell();
    const page = await openPage({
      shell,
      width: 1280,
      height: 800,
      beforeLoad: (page) => page.clock.install(),
    });
    // The start-up sets the platform it read once it goes on to connect; a
    // platform set before that would be overwritten.
    await page.waitForFunction(() => (window.__quellmarDialogs?.page.connection.generation ?? 0) > 0);
    await page.evaluate(() => window.__quellmarDialogs!.ui.open());
    // Time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 60_000);
    const field = page.getByRole("textbox", { name: "默认工作目录" });
    await field.fill("/tmp/a");
    expect((await stored(page)).workspace).toBeUndefined();
    await page.clock.runFor(300);
    expect((await stored(page)).workspace).toBeUndefined();
    await field.fill("/tmp/ab");
    await page.clock.runFor(349);
    expect((await stored(page)).workspace).toBeUndefined();
    await page.clock.runFor(1);
    await expect.poll(async () => (await stored(page)).workspace).toBe("/tmp/ab");

    // The folder picker replaces the field.
    await page.getByRole("button", { name: "选择目录" }).click();
    await expect.poll(() => field.inputValue()).toBe("/home/user/projects/quellmar");
    expect(shell.commands.callsOf("dialog:open")).toEqual([
      { title: "选择工作目录", directory: true, multiple: false },
    ]);

    // Closing within 350 ms applies once, at close; the timer is cancelled.
    await page.getByRole("button", { name: "关闭" }).click();
    expect(await page.getByRole("dialog", { name: "设置" }).count()).toBe(0);
    await expect.poll(async () => (await stored(page)).workspace).toBe("/home/user/projects/quellmar");
    await page.evaluate(() => {
      const original = Storage.prototype.setItem;
      const counter = window as unknown as { settingsWrites: number };
      counter.settingsWrites = 0;
      Storage.prototype.setItem = function (key: string, value: string) {
        if (key === "quellmar.settings.v1") counter.settingsWrites += 1;
        return original.call(this, key, value);
      };
    });
    await page.clock.runFor(1000);
    const writes = await page.evaluate(() => (window as unknown as { settingsWrites: number }).settingsWrites);
    expect(writes).toBe(0);
    await page.context().close();
  });

  it("captures a shortcut, refuses the other action's and shows the new one", async () => {
    const { page } = await openSettings();
    await page.getByRole("tab", { name: "快捷键" }).click();
    const focus = page.locator(".shortcut-binding-button").first();
    expect(await focus.textContent()).toBe("Tab");
    await focus.click();
    expect(await focus.textContent()).toBe("按下新快捷键…");
    expect(await focus.getAttribute("class")).toBe("shortcut-binding-button is-capturing");
    await page.keyboard.press("Shift");
    expect(await focus.textContent()).toBe("按下新快捷键…");
    // The other action's shortcut: refused with a note, capturing goes on.
    await page.keyboard.press("Alt+Enter");
    expect(await page.locator(".shortcut-setting-conflict").textContent()).toBe(
      "该组合已用于「立即发送」，请换一个组合",
    );
    expect(await focus.textContent()).toBe("按下新快捷键…");
    await keepScreenshot(page, "settings-shortcut-conflict");
    await page.keyboard.press("Control+Shift+K");
    expect(await focus.textContent()).toBe("Ctrl + Shift + K");
    expect(await page.locator(".shortcut-setting-conflict").count()).toBe(0);
    const reset = page.getByRole("button", { name: "恢复聚焦输入框默认快捷键" });
    expect(await reset.isEnabled()).toBe(true);
    await expect
      .poll(async () => (await stored(page)).keyboardShortcuts)
      .toEqual({
        focusComposer: "Ctrl+Shift+K",
        sendNow: "Alt+Enter",
      });
    // Escape stops without a change; the key does not reach the dialog's own close.
    await focus.click();
    await page.keyboard.press("Escape");
    expect(await focus.textContent()).toBe("Ctrl + Shift + K");
    await reset.click();
    expect(await focus.textContent()).toBe("Tab");
    await page.context().close();
  });

  it("the appearance tab's companion form has the section's heading and line, not the browser's 16 px", async () => {
    const { page } = await openSettings();
    await page.getByRole("tab", { name: "外观" }).click();
    await page.locator(".companion-create-form").waitFor();
    for (const selector of [".companion-heading-row h3", ".companion-form-heading h4"]) {
      expect(await computed(page, selector, ["font-size", "margin-top", "color", "text-transform"])).toEqual({
        "font-size": "11px",
        "margin-top": "0px",
        color: "rgb(98, 102, 95)",
        "text-transform": "uppercase",
      });
    }
    for (const selector of [".companion-heading-row p", ".companion-form-heading p"]) {
      expect(await computed(page, selector, ["font-size", "margin-top"])).toEqual({
        "font-size": "10px",
        "margin-top": "4px",
      });
    }
    await keepScreenshot(page, "settings-appearance");
    await page.context().close();
  });

  it("on a phone shows five tabs, the back arrow, and no companion section", async () => {
    const { page } = await openSettings({ width: 390, height: 844, platform: PHONE });
    expect(await tabNames(page)).toEqual(["通用", "会话", "远程", "外观", "关于"]);
    expect(await page.getByRole("button", { name: "返回" }).count()).toBe(1);
    expect(await page.getByText("选择新建会话使用的客户端。").count()).toBe(1);
    expect(await page.getByText("可执行文件").count()).toBe(0);
    expect(await page.getByText("任务执行时保持屏幕常亮").count()).toBe(1);
    // A card selects its kind alone.
    await page.locator(".runtime-client-card", { hasText: "Grok" }).click();
    expect(await page.locator(".runtime-client-card.is-selected").allTextContents()).toEqual([
      expect.stringContaining("Grok"),
    ]);
    await keepScreenshot(page, "settings-phone-general");
    await page.getByRole("tab", { name: "外观" }).click();
    expect(await page.locator(".avatar-setting").count()).toBe(1);
    expect(await page.locator(".companion-heading-section").count()).toBe(0);
    await page.context().close();
  });

  it("the about tab shows the shell's version beside the brand mark", async () => {
    const { page } = await openSettings();
    await page.getByRole("tab", { name: "关于" }).click();
    const card = page.locator(".about-version-card");
    expect(await card.locator("code").textContent()).toBe("v1.1.0");
    expect(await card.textContent()).toContain("Quellmar 多 Provider 会话工作台");
    expect(await card.locator("img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)).toBe(
      true,
    );
    await keepScreenshot(page, "settings-about");
    await page.context().close();
  });

  it("shows a phone's pairing request from the gateway's event and answers it, then the next", async () => {
    const shell = desktopShell();
    const answers: unknown[] = [];
    shell.commands
      .handle("get_platform_info", () => ({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }))
      .handle("respond_gateway_pairing", (args) => {
        answers.push(args);
        return null;
      });
    const page = await openPage({ shell, width: 1280, height: 800 });
    await page.waitForFunction(() => window.__quellmarDialogs?.page.state.platform !== null);
    const dialog = page.getByRole("alertdialog", { name: "允许这台手机连接？" });
    // The page starts listening shortly after it mounts: the first request is repeated until it shows.
    await expect
      .poll(async () => {
        await page.waitForFunction(
          () => typeof (window as unknown as Record<string, unknown>).__quellmarDeliverEvent === "function",
        );
        await shell.emit("gateway-pairing-requested", {
          requestId: "pair-1",
          deviceId: "5f2c9a81e0b7d4c3aa",
          deviceName: "Lin 的 iPhone",
          platform: "ios",
        });
        return dialog.count();
      })
      .toBe(1);
    // The second request arrives once the page listens, so it queues behind the first.
    await shell.emit("gateway-pairing-requested", {
      requestId: "pair-2",
      deviceId: "77",
      deviceName: "",
      platform: "",
    });
    await dialog.waitFor();
    expect(await dialog.locator(".gateway-authorization-device").innerText()).toBe(
      "Lin 的 iPhone\nios · 设备号 5F2C9A81E0B7",
    );
    await keepScreenshot(page, "pairing-dialog");
    await dialog.getByRole("button", { name: "允许连接" }).click();
    await expect.poll(() => answers).toEqual([{ requestId: "pair-1", approved: true }]);
    await expect
      .poll(() => dialog.locator(".gateway-authorization-device").innerText())
      .toBe("移动设备\nmobile · 设备号 77");
    // The gateway ends the second request itself: the dialog goes.
    await shell.emit("gateway-pairing-finished", "pair-2");
    await expect.poll(() => dialog.count()).toBe(0);
    await page.context().close();
  });
});
