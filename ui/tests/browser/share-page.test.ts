// The share page as a browser on the local network sees it: the document made
// by the built share-document chunk, served with the gateway's share headers,
// loads nothing else, trips nothing in its policy, runs no script from the
// conversation and keeps its layout.

import http from "node:http";
import type { AddressInfo } from "node:net";

import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { classifyDist } from "../../scripts/dist-files.mjs";
import { computed, keepScreenshot, launchBrowser, openPage, servePage, type PageServer } from "./harness";

// What the gateway sends with every share page.
const SHARE_HEADERS = {
  "content-type": "text/html; charset=utf-8",
  "cache-control": "no-store",
  "content-security-policy":
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; img-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'",
  "referrer-policy": "no-referrer",
  "x-content-type-options": "nosniff",
};

const HOSTILE_USER = [
  "请看这段：</script><script>alert('user')</script>",
  '还有图片 <img src=x onerror="alert(1)"> 和 [链接](javascript:alert(2))',
  "分隔符\u2028在这里\u2029结束",
].join("\n");

const HOSTILE_AGENT = [
  "## 检查结果",
  "",
  "原样显示：</script><script>alert('agent')</script>",
  "",
  '<img src=x onerror="alert(3)"> 以及 [危险链接](javascript:alert(4))，[安全链接](https://example.invalid/docs)。',
  "",
  "| 项 | 状态 |",
  "| --- | --- |",
  "| 令牌 | ~~过期~~ 已刷新 |",
  "",
  "- [x] 复现",
  "- [ ] 补测试",
  "",
  "```ts",
  "const line = '\u2028';",
  "```",
].join("\n");

const SNAPSHOT = {
  name: "登录失败排查 <b>不加粗</b>",
  preview: "登录失败排查",
  provider: "codex",
  turns: [
    {
      id: "turn-1",
      status: "completed",
      error: null,
      items: [
        { type: "userMessage", id: "u1", content: [{ type: "text", text: HOSTILE_USER }] },
        { type: "agentMessage", id: "a1", text: HOSTILE_AGENT },
      ],
    },
    {
      id: "turn-2",
      status: "completed",
      error: null,
      items: [
        {
          type: "userMessage",
          id: "u2",
          content: [
            { type: "text", text: "附上截图" },
            { type: "image", name: "登录页.png" },
          ],
        },
        { type: "agentMessage", id: "a2", text: "收到，**已修复**。" },
      ],
    },
  ],
};

let browser: Browser;
let pageServer: PageServer;
let shareServer: http.Server;
let shareUrl: string;
let documentText: string;

/** Runs the built share-document chunk in a page of the application's origin. */
async function renderInBuiltChunk(): Promise<string> {
  const chunk = classifyDist(inject("pageDist")).share;
  const page = await openPage(browser, pageServer, { path: "/" });
  try {
    // A text expression, so that the test runner leaves the page's own
    // dynamic import alone.
    const expression = `import(${JSON.stringify(`/${chunk}`)}).then((m) => m.renderShareDocument(${JSON.stringify(SNAPSHOT)}))`;
    return (await page.evaluate(expression)) as string;
  } finally {
    await page.context().close();
  }
}

beforeAll(async () => {
  [browser, pageServer] = await Promise.all([launchBrowser(), servePage(inject("pageDist"))]);
  documentText = await renderInBuiltChunk();
  shareServer = http.createServer((request, response) => {
    if (request.method === "GET" && request.url === "/share/page") {
      response.writeHead(200, SHARE_HEADERS).end(documentText);
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => shareServer.listen(0, "127.0.0.1", resolve));
  shareUrl = `http://127.0.0.1:${(shareServer.address() as AddressInfo).port}/share/page`;
});

afterAll(async () => {
  await browser?.close();
  await pageServer?.close();
  if (shareServer) {
    shareServer.closeAllConnections();
    await new Promise((resolve) => shareServer.close(resolve));
  }
});

interface Opened {
  page: Page;
  requests: string[];
  problems: string[];
}

async function openShare(width: number): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  const requests: string[] = [];
  const problems: string[] = [];
  context.on("request", (request) => requests.push(request.url()));
  // Runs outside the page's policy and records any refusal the policy makes.
  await context.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __violations: string[] }).__violations = seen;
    document.addEventListener("securitypolicyviolation", (event) =>
      seen.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("dialog", (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    void dialog.dismiss();
  });
  const response = await page.goto(shareUrl, { waitUntil: "load" });
  expect(response?.status()).toBe(200);
  return { page, requests, problems };
}

describe("the share page in Chromium", () => {
  it("loads as one request, within its policy, with the conversation's markup shown as text", async () => {
    expect(documentText.startsWith("<!doctype html><html")).toBe(true);
    expect(documentText.toLowerCase()).not.toContain("<script");

    const { page, requests, problems } = await openShare(1280);
    // Let late loads (pictures, fonts) show up before counting.
    await page.waitForLoadState("networkidle");
    expect(requests).toEqual([shareUrl]);
    expect(problems).toEqual([]);
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);

    const facts = await page.evaluate(() => ({
      title: document.title,
      scripts: document.scripts.length,
      handlers: document.querySelectorAll("[onerror], [onload], [onclick]").length,
      pictures: document.images.length,
      avatars: [...document.querySelectorAll(".agent-avatar")].map((avatar) => ({
        data: getComputedStyle(avatar).backgroundImage.startsWith('url("data:image/png'),
        w: avatar.getBoundingClientRect().width,
      })),
      links: [...document.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
      user: document.querySelector(".user-message")!.textContent,
      agent: document.querySelector(".agent-message")!.textContent,
      table: document.querySelectorAll(".agent-message table td").length,
      struck: document.querySelector(".agent-message del")?.textContent,
    }));
    expect(facts.title).toBe("登录失败排查 <b>不加粗</b> · Quellmar");
    expect(facts.scripts).toBe(0);
    expect(facts.handlers).toBe(0);
    // Two agent rows, each with the avatar embedded once in the stylesheet,
    // drawn under img-src data: (no violation above).
    expect(facts.pictures).toBe(0);
    expect(facts.avatars).toEqual([
      { data: true, w: 27 },
      { data: true, w: 27 },
    ]);
    expect(facts.links).toEqual([
      ["危险链接", ""],
      ["安全链接", "https://example.invalid/docs"],
    ]);
    expect(facts.user).toBe(HOSTILE_USER);
    expect(facts.agent).toContain("</script><script>alert('agent')</script>");
    expect(facts.agent).toContain('<img src=x onerror="alert(3)">');
    expect(facts.agent).toContain("\u2028");
    expect(facts.table).toBe(2);
    expect(facts.struck).toBe("过期");

    // The stylesheet inside the page applies: the page scrolls as a document.
    expect(await computed(page, ".share-page", ["padding"])).toEqual({ padding: "26px 18px 48px" });
    expect(await computed(page, "html", ["overflow-y"])).toEqual({ "overflow-y": "visible" });
    expect(await computed(page, ".share-page-heading", ["border-radius"])).toEqual({ "border-radius": "16px" });
    expect(await computed(page, ".share-conversation .message-list", ["padding"])).toEqual({
      padding: "26px 0px 18px",
    });
    const selectable = await page.evaluate(() =>
      [".share-page-heading h1", ".user-message", ".agent-message"].map(
        (selector) => getComputedStyle(document.querySelector(selector)!).userSelect,
      ),
    );
    expect(selectable).toEqual(["none", "text", "text"]);

    await keepScreenshot(page, "share-page", { fullPage: true });
    await page.context().close();
  });

  it.each([
    // width, page padding, heading padding and radius, list padding
    [600, "8px 6px 30px", "18px", "12px", "20px 0px 12px"],
    [820, "26px 18px 48px", "22px 24px", "16px", "26px 0px 18px"],
    [1120, "26px 18px 48px", "22px 24px", "16px", "26px 0px 18px"],
  ])("at %i px the paddings are the share page's own", async (width, page, heading, radius, list) => {
    const opened = await openShare(width);
    expect(await computed(opened.page, ".share-page", ["padding"])).toEqual({ padding: page });
    expect(await computed(opened.page, ".share-page-heading", ["padding", "border-radius"])).toEqual({
      padding: heading,
      "border-radius": radius,
    });
    expect(await computed(opened.page, ".share-conversation .message-list", ["padding"])).toEqual({ padding: list });
    if (width === 600) await keepScreenshot(opened.page, "share-page-600");
    await opened.page.context().close();
  });
});
