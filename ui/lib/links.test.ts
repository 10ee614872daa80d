import { describe, expect, it } from "vitest";

import { localLinkTarget, safeUrl } from "./links";

describe("localLinkTarget", () => {
  it.each([
    ["/repo/a.ts:12:5", "/repo/a.ts"],
    ["/repo/a.ts#L3C1", "/repo/a.ts"],
    ["/repo/a.ts#l3", "/repo/a.ts"],
    ["  ./b.md ", "./b.md"],
    ["../c%20d.md", "../c d.md"],
    ["C:\\work\\e.ts:3", "C:\\work\\e.ts"],
    ["file:///etc/hosts", "file:///etc/hosts"],
    ["/bad%E0", "/bad%E0"],
  ])("%s names %s", (link, path) => {
    expect(localLinkTarget(link)).toBe(path);
  });

  it.each(["src/main.ts", "main.ts", "#section", "", "https://example.com/a.ts", ":12"])(
    "%s is not a local target",
    (link) => {
      expect(localLinkTarget(link)).toBeUndefined();
    },
  );
});

describe("safeUrl", () => {
  it.each([
    ["https://example.com/x", "https://example.com/x"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["relative/path?q=a:b", "relative/path?q=a:b"],
    ["/abs/file.ts:3", "/abs/file.ts:3"],
    ["javascript:alert(1)", ""],
    ["JavaScript:alert(1)", ""],
    ["data:text/html,<script>", ""],
    ["vbscript:x", ""],
  ])("%s becomes %s", (url, expected) => {
    expect(safeUrl(url)).toBe(expected);
  });
});
