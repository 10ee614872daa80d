import { describe, expect, it } from "vitest";

import { addVisit, drawerRelease, historyHost, normaliseAddress, readHistory } from "./in-app-browser";

describe("address bar", () => {
  it.each([
    ["example.org", { url: "https://example.org/" }],
    ["  http://Example.org/a b ", { url: "http://example.org/a%20b" }],
    ["localhost:3000/x", { error: "仅支持 http 或 https 网址" }], // "localhost:" reads as a scheme
    ["ftp://files.example.org", { error: "仅支持 http 或 https 网址" }],
    ["   ", { error: "请输入网址" }],
  ])("%j becomes %j", (typed, expected) => {
    expect(normaliseAddress(typed)).toEqual(expected);
  });

  it("shows the parser's own text for an address that does not parse", () => {
    const result = normaliseAddress("https://exa mple.org");
    expect("error" in result && result.error !== "").toBe(true);
  });
});

describe("history", () => {
  it("keeps web addresses with a time, newest first, at most 50, and moves a revisited address up", () => {
    const stored = JSON.stringify([
      { url: "https://a.example", visitedAt: 3 },
      { url: "javascript:alert(1)", visitedAt: 2 },
      { url: "HTTP://B.example", visitedAt: "2" },
      { url: "HTTP://C.example", visitedAt: 1 },
    ]);
    expect(readHistory(stored)).toEqual([
      { url: "https://a.example", visitedAt: 3 },
      { url: "HTTP://C.example", visitedAt: 1 },
    ]);
    expect(readHistory("{not json")).toEqual([]);

    let history = readHistory(stored);
    for (let i = 0; i < 50; i++) history = addVisit(history, `https://site${i}.example/`, 100 + i);
    expect(history).toHaveLength(50);
    expect(history.some((e) => e.url === "https://a.example")).toBe(false); // the 51st pushed the oldest out
    history = addVisit(history, "https://site3.example/", 999);
    expect(history[0]).toEqual({ url: "https://site3.example/", visitedAt: 999 });
    expect(history.filter((e) => e.url === "https://site3.example/")).toHaveLength(1);
    expect(addVisit(history, "about:blank", 1000)).toEqual(history);
  });

  it.each([
    ["https://www.example.org/x", "example.org"],
    ["not a url", "not a url"],
  ])("shows %s as %s", (url, host) => expect(historyHost(url)).toBe(host));
});

describe("drawer release", () => {
  it.each([
    [0.6, 0, "peek"],
    [0.92, 0, "full"],
    [0.5, 0, "close"],
    [0.7, 0.7, "close"], // a fast flick down below 75 %
    [0.8, 0.7, "peek"],
    [0.7, -0.7, "full"], // a fast flick up
  ] as const)("at %f of the height with speed %f it ends %s", (share, speed, outcome) => {
    expect(drawerRelease(share * 1000, 1000, speed)).toBe(outcome);
  });
});
