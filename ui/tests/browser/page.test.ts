// The built page itself in Chromium, with the fake shell bridge in place of
// the desktop shell's message handler.

import { describe, expect, it } from "vitest";

import { builtPageBrowser, computed, keepScreenshot, PageShell } from "./harness";

const openPage = builtPageBrowser();

describe("the page in the shell", () => {
  it("mounts the application, whose styled shell fills the window", async () => {
    const page = await openPage({ width: 1280, height: 800 });
    await page.waitForFunction(() => performance.getEntriesByName("quellmar:app-mounted").length > 0);
    await page.waitForSelector(".app-shell");
    expect(await computed(page, ".app-shell", ["display", "background-color", "height"])).toEqual({
      display: "grid",
      "background-color": "rgb(247, 247, 245)",
      height: "800px",
    });
    await keepScreenshot(page, "start-screen");
    await page.context().close();
  });

  it("reports an uncaught error to the native side by name only, through the bridge", async () => {
    const shell = new PageShell();
    shell.commands.handle("log_frontend_error", () => null);
    const page = await openPage({ shell });
    await page.evaluate(() => {
      setTimeout(() => {
        throw new TypeError("secret path /home/user/notes.txt");
      });
    });
    await expect
      .poll(() => shell.commands.callsOf("log_frontend_error"))
      .toEqual([{ context: "Unhandled window error", errorName: "TypeError" }]);
    await page.context().close();
  });

  it("answers the page's commands and rejects unknown ones with the shell's text", async () => {
    const shell = new PageShell();
    shell.commands.handle("get_platform_info", () => ({ os: "linux" }));
    const page = await openPage({ shell });
    // Through the page's own channel to the bridge (its automation entry,
    // there once the page has first used its shell).
    await page.waitForFunction(() => "__quellmarPostMessage" in window);
    const replies = await page.evaluate(async () => {
      const post = (window as unknown as { __quellmarPostMessage(m: unknown): Promise<string> }).__quellmarPostMessage;
      return Promise.all([post({ cmd: "get_platform_info", args: {} }), post({ cmd: "nope", args: {} })]);
    });
    expect(replies.map((reply) => JSON.parse(reply))).toEqual([
      { ok: true, value: { os: "linux" } },
      { ok: false, error: "Command nope not found" },
    ]);
    await page.context().close();
  });
});
