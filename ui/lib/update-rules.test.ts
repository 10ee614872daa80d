import { describe, expect, it } from "vitest";

import { isAcceptableUpdate, isValidVersion, updatePercent, updateText } from "./update-rules";

const SIGNATURE = "RWQ" + "a".repeat(60) + "==";

describe("offered updates", () => {
  it.each([
    ["1.2.0", true],
    ["1.2.0-beta.1", true],
    ["1.2.0-rc-1+build.7", true],
    ["1.2", false],
    ["v1.2.0", false],
    ["1.2.0-", false],
    ["1.2.0 ", false],
  ])("version %j valid: %s", (version, valid) => {
    expect(isValidVersion(version)).toBe(valid);
  });

  const manifest = (url: string, signature = SIGNATURE) => ({
    version: "1.2.0",
    platforms: { "linux-x86_64": { url, signature } },
  });

  it.each([
    ["an https package with a signature", manifest("https://updates.example/q.tar.gz"), true],
    ["a plain http package", manifest("http://updates.example/q.tar.gz"), false],
    ["a short signature", manifest("https://u/q.tar.gz", "c2ln"), false],
    ["a signature with other characters", manifest("https://u/q.tar.gz", "a b".repeat(20)), false],
    ["members only inside arrays", { list: [{ url: "https://u/x", signature: SIGNATURE }] }, false],
    ["not an object", "text", false],
  ])("%s: offered %s", (_, rawJson, offered) => {
    expect(isAcceptableUpdate({ version: "1.2.0", rawJson })).toBe(offered);
  });

  it("refuses a bad version even with a good manifest", () => {
    expect(isAcceptableUpdate({ version: "1.2", rawJson: manifest("https://u/q.tar.gz") })).toBe(false);
  });
});

describe("update progress", () => {
  it.each([
    ["downloading", { downloaded: 10, total: null }, "正在下载更新…"],
    ["downloading", { downloaded: 333, total: 1000 }, "正在下载更新，已完成 33%"],
    ["downloading", { downloaded: 1200, total: 1000 }, "正在下载更新，已完成 100%"],
    ["installing", { downloaded: 0, total: null }, "更新已下载，正在安装并准备重启…"],
    ["available", { downloaded: 0, total: null }, "当前版本 1.1.0，可以立即更新到最新版本。"],
  ] as const)("%s %j reads %j", (phase, progress, text) => {
    expect(updateText(phase, progress, "1.1.0")).toBe(text);
  });

  it("has no percentage without a size", () => {
    expect(updatePercent({ downloaded: 5, total: 0 })).toBeNull();
  });
});
