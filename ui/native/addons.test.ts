import { afterEach, describe, expect, it, vi } from "vitest";

import * as addons from "./addons";

import * as dialog from "./dialog";
import { FakeShell } from "./fake";
import * as opener from "./opener";
import * as shellModule from "./shell";
import { setShell } from "./shell";
import * as updater from "./updater";

afterEach(() => setShell(undefined));

function install() {
  const fake = new FakeShell();
  setShell(fake);
  return fake;
}

describe("dialog", () => {
  it("confirm is true only when the confirming label comes back", async () => {
    const fake = install();
    fake.handle("dialog:message", (args) => (args as { okLabel: string }).okLabel);
    await expect(dialog.confirm("确定？", { kind: "warning", okLabel: "移除授权", cancelLabel: "取消" })).resolves.toBe(
      true,
    );
    fake.handle("dialog:message", (args) => (args as { cancelLabel: string }).cancelLabel);
    await expect(dialog.confirm("确定？", { okLabel: "移除授权", cancelLabel: "取消" })).resolves.toBe(false);
    expect(fake.callsOf("dialog:message")[0]).toEqual({
      message: "确定？",
      title: null,
      kind: "warning",
      okLabel: "移除授权",
      cancelLabel: "取消",
    });
  });

  it("passes the folder picker's options", async () => {
    const fake = install().handle("dialog:open", () => "/home/u/project");
    await expect(dialog.open({ directory: true, title: "选择工作目录" })).resolves.toBe("/home/u/project");
    expect(fake.callsOf("dialog:open")).toEqual([{ title: "选择工作目录", directory: true, multiple: false }]);
  });
});

describe("opener", () => {
  it("sends the url and no application by default, and passes refusals on", async () => {
    const fake = install().handle("opener:open_url", (args) => {
      const { url } = args as { url: string };
      if (!url.startsWith("https://")) throw new Error(`Not allowed to open url ${url}`);
      return null;
    });
    await opener.openUrl("https://example.org/a?b=c");
    await expect(opener.openUrl("file:///etc/passwd")).rejects.toThrow(
      new Error("Not allowed to open url file:///etc/passwd"),
    );
    expect(fake.callsOf("opener:open_url")[0]).toEqual({ url: "https://example.org/a?b=c", with: null });
  });
});

describe("updater", () => {
  it("reports progress through a channel of its own and stops listening afterwards", async () => {
    const fake = install();
    fake.handle("updater:download_and_install", (args) => {
      const { channel } = args as { channel: string };
      fake.emit(channel, { event: "Started", data: { contentLength: 10 } });
      fake.emit(channel, { event: "Progress", data: { chunkLength: 4 } });
      fake.emit(channel, { event: "Finished" });
      return null;
    });
    const events: unknown[] = [];
    await updater.downloadAndInstall(7, (event) => events.push(event));
    expect(events.map((e) => (e as { event: string }).event)).toEqual(["Started", "Progress", "Finished"]);
    const { channel, rid } = fake.callsOf("updater:download_and_install")[0] as { channel: string; rid: number };
    expect(rid).toBe(7);
    expect(fake.listenerCount(channel)).toBe(0);
  });

  it("stops listening when the installation fails", async () => {
    const fake = install().handle("updater:download_and_install", () => {
      throw new Error("download failed");
    });
    await expect(updater.downloadAndInstall(1, () => undefined)).rejects.toThrow("download failed");
    const { channel } = fake.callsOf("updater:download_and_install")[0] as { channel: string };
    expect(fake.listenerCount(channel)).toBe(0);
  });

  it("treats no update as null", async () => {
    install().handle("updater:check", () => null);
    await expect(updater.check(30000)).resolves.toBeNull();
  });
});

describe("device kinds and the copy add-on", () => {
  const probe = (userAgent: string, platform = "Linux x86_64", maxTouchPoints = 0) => ({
    userAgent,
    platform,
    maxTouchPoints,
  });

  it.each([
    ["an iPhone", probe("Mozilla (iPhone; CPU iPhone OS)"), true, true],
    ["an iPad reporting itself as a Mac", probe("Mozilla (Macintosh)", "MacIntel", 5), true, true],
    ["a Mac with a mouse", probe("Mozilla (Macintosh)", "MacIntel", 0), false, false],
    ["an Android phone", probe("Mozilla (Linux; Android 14)"), false, true],
  ])("%s", (_name, device, touchApple, mobile) => {
    expect(addons.isTouchAppleDevice(device, true)).toBe(touchApple);
    expect(addons.isMobileDevice(device, true)).toBe(mobile);
    expect(addons.isTouchAppleDevice(device, false)).toBe(false);
    expect(addons.isMobileDevice(device, false)).toBe(false);
  });

  it("copying without the shell answers false at once; in the shell the clipboard command is used", async () => {
    expect(await addons.copyTextNative("x")).toBe(false);
    const fake = install().handle("write_clipboard_text", () => null);
    vi.spyOn(shellModule, "hasNativeBridge").mockReturnValue(true);
    expect(await addons.copyTextNative("复制")).toBe(true);
    expect(fake.callsOf("write_clipboard_text")).toEqual([{ text: "复制" }]);
    fake.handle("write_clipboard_text", () => {
      throw new Error("no display");
    });
    expect(await addons.copyTextNative("x")).toBe(false);
    vi.restoreAllMocks();
  });

  it.each([
    [{ microphone: "granted", speechRecognition: "granted" }, true],
    [{ microphone: "denied", speechRecognition: "granted" }, false],
    [{}, false],
  ])("permissions %o are granted: %s", (map, expected) => {
    expect(addons.permissionsGranted(map)).toBe(expected);
  });
});
