// A conversation shared from the real window: the Codex app server on the
// fake model service holds a conversation with hostile text; the page renders
// it with its share module and publishes it, which starts the gateway; the
// page is fetched over TLS on 127.0.0.1 with its headers, then opened in
// Chromium, where nothing leaves the page, the policy refuses nothing and the
// hostile text stays text. Renaming, listing, deleting, eviction past the
// limit and the unavailable page follow. A screenshot is kept.
//
//   node share.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  agentSandbox,
  skipWithoutPeers,
  configurePage,
  makeCodexConversation,
  pageSetup,
  pinnedSocket,
  readPairingCode,
  startFakeModel,
} from "./peers.mjs";
import { commandLineOptions, postToShell, privateEnvironment, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();
const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui");
const { chromium } = createRequire(path.join(uiDir, "package.json"))("playwright-core");

const { step, finish } = stepRunner();

const POLICY =
  "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; img-src data: blob:; font-src data:; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";
const HOSTILE = "请看 </script><script>alert(1)</script> 和 <img src=x onerror=alert(2)> 还有 [点我](javascript:alert(3)) 行\u2028分隔";

/** GET over TLS to the gateway on 127.0.0.1, accepting only its pinned certificate. */
function pinnedGet(port, pin, pathname) {
  return new Promise((resolve, reject) => {
    const request = https.get(
      { host: "127.0.0.1", port, path: pathname, rejectUnauthorized: false, agent: false, timeout: 10000 },
      (response) => {
        const der = response.socket.getPeerCertificate().raw;
        if (crypto.createHash("sha256").update(der).digest("base64url") !== pin) {
          response.destroy();
          reject(new Error("the gateway's certificate is not the pinned one"));
          return;
        }
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () =>
          resolve({ status: response.statusCode, rawHeaders: response.rawHeaders, body: Buffer.concat(chunks).toString() }),
        );
      },
    );
    request.on("timeout", () => request.destroy(new Error("timed out")));
    request.on("error", reject);
  });
}

/** The response headers as [name, value] pairs, in the order sent, without the transport's own. */
const shareHeaders = (rawHeaders) => {
  const pairs = [];
  for (let i = 0; i < rawHeaders.length; i += 2) pairs.push([rawHeaders[i].toLowerCase(), rawHeaders[i + 1]]);
  return pairs.filter(([name]) => !["content-length", "connection", "date", "server", "keep-alive"].includes(name));
};

const { home, env } = privateEnvironment();
env.QUELLMAR_GATEWAY_BIND_ADDRESS = "127.0.0.1";
const model = await startFakeModel();
const sandbox = agentSandbox(path.join(home, "agents"), model);
const threadId = await makeCodexConversation(sandbox, [HOSTILE]);
// Deleted by a phone at the end, while it has a share.
const doomedId = await makeCodexConversation(sandbox, ["这段会话会在手机上删除"]);
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
const { session } = app;

/** Runs an async function body in the page with `page` = the page state; answers its value. */
async function inPage(body, args = []) {
  const reply = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const page = window.__quellmarPage;
     (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
       .then((value) => done(JSON.stringify({ value: value ?? null })), (e) => done(JSON.stringify({ thrown: String(e) })));`,
    args,
  );
  const parsed = JSON.parse(reply);
  if (parsed.thrown) throw new Error(parsed.thrown);
  return parsed.value;
}

let share;
let gateway;
let browser;
try {
  await step("the Codex conversation with hostile text is listed", async () => {
    await waitFor("the page state", () => inPage("return !!page && !!document.querySelector('.app-shell');"));
    const setup = pageSetup(model);
    setup.settings.connectedProviders = ["codex"];
    await configurePage(session, setup);
    await waitFor(
      "the conversation",
      () => inPage("return !!page && page.state.threads.some((t) => t.id === args[0]);", [threadId]),
      60000,
    );
  });

  await step("creating the share starts the stopped gateway and publishes the page", async () => {
    assert.equal(await inPage("return page.state.gateway.running === true;"), false);
    const answer = await inPage(
      `const thread = await page.loadThreadForShare(args[0]);
       if (!thread) return { error: page.state.error };
       const picked = thread.turns.flatMap((t) => t.items
         .filter((i) => i.type === "userMessage" || i.type === "agentMessage")
         .map((i) => ({ turnId: t.id, itemId: i.id })));
       const result = await page.createShare(thread, picked);
       return { result, error: page.state.error, gateway: page.state.gateway, enabled: page.state.settings.gatewayEnabled, picked: picked.length };`,
      [threadId],
    );
    assert.equal(answer.error, "");
    assert.equal(answer.picked, 2);
    assert.equal(answer.result.gatewayStarted, true);
    assert.equal(answer.gateway.running, true);
    assert.equal(answer.enabled, true);
    share = answer.result;
    gateway = answer.gateway;
    assert.match(share.url, new RegExp(`^https://[0-9.]+:${gateway.port}/share/[0-9a-f]{64}$`));
  });

  await step("the page is fetched over TLS on loopback with its headers and policy", async () => {
    const { status, rawHeaders, body } = await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${share.id}`);
    assert.equal(status, 200);
    assert.deepEqual(shareHeaders(rawHeaders), [
      ["content-type", "text/html; charset=utf-8"],
      ["cache-control", "no-store"],
      ["content-security-policy", POLICY],
      ["referrer-policy", "no-referrer"],
      ["x-content-type-options", "nosniff"],
    ]);
    assert.ok(body.startsWith("<!doctype html><html"));
    assert.ok(!body.toLowerCase().includes("<script"));
    assert.ok(body.includes("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
    assert.ok(body.includes("Hello from the fake model"));
  });

  await step("in Chromium nothing leaves the page, the policy refuses nothing and the hostile text stays text", async () => {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
    });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 760 } });
    const requests = [];
    const problems = [];
    context.on("request", (request) => requests.push(request.url()));
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
    });
    const tab = await context.newPage();
    tab.on("console", (message) => ["error", "warning"].includes(message.type()) && problems.push(message.text()));
    tab.on("pageerror", (error) => problems.push(error.message));
    tab.on("dialog", (dialog) => {
      problems.push(`dialog ${dialog.message()}`);
      void dialog.dismiss();
    });
    // The link names the machine's LAN address; the gateway listens on
    // loopback here, so the same path is opened there.
    const url = `https://127.0.0.1:${gateway.port}/share/${share.id}`;
    const response = await tab.goto(url, { waitUntil: "networkidle" });
    assert.equal(response.status(), 200);
    assert.deepEqual(requests, [url]);
    assert.deepEqual(problems, []);
    assert.deepEqual(await tab.evaluate(() => window.__violations), []);
    const seen = await tab.evaluate(() => ({
      scripts: document.scripts.length,
      user: document.querySelector(".user-message")?.textContent,
      agent: document.querySelector(".agent-message")?.textContent,
      links: [...document.querySelectorAll("a")].map((a) => a.getAttribute("href")),
      avatars: [...document.querySelectorAll(".agent-avatar")].map((avatar) =>
        getComputedStyle(avatar).backgroundImage.startsWith('url("data:image/png'),
      ),
      padding: getComputedStyle(document.querySelector(".share-page")).padding,
    }));
    assert.equal(seen.scripts, 0);
    assert.equal(seen.user, HOSTILE);
    assert.match(seen.agent, /Hello from the fake model/);
    assert.deepEqual(seen.avatars, [true]);
    assert.ok(seen.links.every((href) => href === "" || href.startsWith("https:") || href.startsWith("http:")));
    assert.equal(seen.padding, "26px 18px 48px");
    fs.mkdirSync(options.artifacts, { recursive: true });
    await tab.screenshot({ path: path.join(options.artifacts, "share-page-window.png"), fullPage: true });
  });

  await step("the share is renamed, listed and deleted, and its link then leads to the unavailable page", async () => {
    assert.equal(await inPage("return page.updateThreadShareTitle(args[0], '  新标题 ');", [share.id]), true);
    await waitFor("the new title in the list", () =>
      inPage("return page.state.threadShares.some((s) => s.id === args[0] && s.title === '新标题');", [share.id]),
    );
    assert.equal(await inPage("return page.closeThreadShare(args[0]);", [share.id]), true);
    await waitFor("the list without the share", () => inPage("return page.state.threadShares.length === 0;"));
    const gone = await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${share.id}`);
    assert.equal(gone.status, 404);
    assert.ok(gone.body.includes("这个分享链接不可用"));
    assert.ok(shareHeaders(gone.rawHeaders).some(([name, value]) => name === "content-security-policy" && value === POLICY));
  });

  await step("an unknown token gets the unavailable page", async () => {
    for (const token of ["0".repeat(64), "A".repeat(64), "g".repeat(64), "short"]) {
      const { status, body } = await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${token}`);
      assert.equal(status, 404, token);
      assert.ok(body.includes("链接无效、分享已被删除，或分享它的 Quellmar 已重新启动。"), token);
    }
  });

  await step("past 64 pages the oldest is evicted", async () => {
    const document = "<!doctype html><html><body>页</body></html>";
    const ids = [];
    for (let i = 0; i < 65; i++) {
      const reply = await postToShell(session, { cmd: "create_thread_share", args: { threadId: `t-${i}`, document } });
      assert.equal(reply.ok, true, JSON.stringify(reply));
      ids.push(reply.value.id);
    }
    const reply = await postToShell(session, { cmd: "list_thread_shares", args: {} });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    const list = reply.value;
    assert.equal(list.length, 64);
    assert.ok(!list.some((s) => s.id === ids[0]));
    assert.ok(list.some((s) => s.id === ids[64]));
    assert.equal((await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${ids[0]}`)).status, 404);
    assert.equal((await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${ids[64]}`)).status, 200);
  });
  await step("the share dialog of the window publishes the picked messages and copies the address", async () => {
    await inPage("await page.selectThread(args[0]); return true;", [threadId]);
    const shareButton = ".assistant-message-meta .assistant-message-share:not(.assistant-message-fork)";
    await waitFor("the answer's share button", () => inPage("return !!document.querySelector(args[0]);", [shareButton]));
    await inPage("document.querySelector(args[0]).click(); return true;", [shareButton]);
    await waitFor("the dialog's messages", () => inPage("return document.querySelectorAll('.share-message.is-selected').length === 2;"));
    assert.equal(await inPage("return document.querySelector('.share-selection > span').textContent;"), "已选择 2 / 2 条消息");
    await session.screenshot(path.join(options.artifacts, "share-dialog.png"));
    const before = await inPage("return page.state.threadShares.filter((s) => s.threadId === args[0]).length;", [threadId]);
    await inPage("document.querySelector('.share-actions button:last-child').click(); return true;");
    await waitFor("the dialog closed after copying", () => inPage("return document.querySelector('.share-dialog') === null;"), 20000);
    await waitFor("the new link listed", () =>
      inPage("return page.state.threadShares.filter((s) => s.threadId === args[0]).length === args[1] + 1;", [threadId, before]),
    );
    // The dialog closes only once the address was copied.
    assert.equal(await inPage("return page.state.error;"), "");
  });
  await step("the task row's share button opens the dialog with the conversation's links", async () => {
    const button = `.task-item[data-thread-id="${threadId}"] .task-shared-button`;
    await waitFor("the row's share button", () => inPage("return !!document.querySelector(args[0]);", [button]));
    const count = await inPage("return page.state.threadShares.filter((s) => s.threadId === args[0]).length;", [threadId]);
    assert.equal(await inPage("return document.querySelector(args[0]).getAttribute('aria-label');", [button]), `已分享 ${count} 个链接，管理分享`);
    await inPage("document.querySelector(args[0]).click(); return true;", [button]);
    await waitFor("the dialog's existing links", () => inPage("return document.querySelectorAll('.share-dialog .share-existing-item').length > 0;"));
    assert.equal(await inPage("return document.querySelectorAll('.share-dialog .share-existing-item').length;"), count);
    await waitFor("the dialog's messages", () => inPage("return document.querySelectorAll('.share-dialog .share-message').length === 2;"));
    // The window is captured once the dialog has been painted.
    await session.executeAsync("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    await session.screenshot(path.join(options.artifacts, "share-manage-dialog.png"));
    await inPage("document.querySelector(\".share-heading button[aria-label='关闭分享窗口']\").click(); return true;");
    await waitFor("the dialog closed", () => inPage("return document.querySelector('.share-dialog') === null;"));
  });
  await step("a conversation deleted from a phone loses its share pages, and its link leads to the unavailable page", async () => {
    const created = await inPage(
      `const thread = await page.loadThreadForShare(args[0]);
       if (!thread) return { error: page.state.error };
       const picked = thread.turns.flatMap((t) => t.items.map((i) => ({ turnId: t.id, itemId: i.id })));
       return { result: await page.createShare(thread, picked), error: page.state.error };`,
      [doomedId],
    );
    assert.equal(created.error, "");
    const doomedShare = created.result;
    assert.equal((await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${doomedShare.id}`)).status, 200);

    // A phone pairs (approved in the window's dialog) and opens its session.
    const code = await postToShell(session, { cmd: "create_pairing_code", args: {} });
    assert.equal(code.ok, true, JSON.stringify(code));
    const pairing = readPairingCode(code.value);
    const port = Number(new URL(pairing.address).port);
    const pairSocket = await pinnedSocket(port, "/pair", pairing.certificateSha256, {
      Authorization: `Quellmar-Pairing ${pairing.ticket}`,
    });
    const deviceId = crypto.randomBytes(32).toString("hex");
    pairSocket.socket.send(JSON.stringify({ deviceId, deviceName: "另一台手机", platform: "android" }));
    const approve = ".gateway-authorization-dialog .button-primary";
    await waitFor("the pairing dialog", () => inPage("return !!document.querySelector(args[0]);", [approve]));
    await inPage("document.querySelector(args[0]).click(); return true;", [approve]);
    await pairSocket.closed;
    const credentials = JSON.parse(pairSocket.received[0]);
    assert.equal(credentials.error, "");
    const phone = await pinnedSocket(port, "/ws", pairing.certificateSha256, {
      "X-Quellmar-Device-Id": deviceId,
      Authorization: `Bearer ${credentials.token}`,
    });

    // The phone deletes the conversation on the desktop's Codex and does
    // nothing about the shares itself.
    phone.socket.send(
      JSON.stringify({
        __quellmarProvider: "codex",
        packet: { id: 9001, method: "thread/delete", params: { threadId: doomedId } },
      }),
    );
    await waitFor("the agent's answer on the phone", () => phone.received.some((text) => text.includes('"id":9001')), 30000);
    assert.ok(!phone.received.find((text) => text.includes('"id":9001')).includes('"error"'));
    await waitFor("the conversation gone from the list", () =>
      inPage("return !page.state.threads.some((t) => t.id === args[0]);", [doomedId]),
    );
    await waitFor("its shares gone from the list", () =>
      inPage("return !page.state.threadShares.some((s) => s.threadId === args[0]);", [doomedId]),
    );
    const listed = await postToShell(session, { cmd: "list_thread_shares", args: {} });
    assert.ok(!listed.value.some((s) => s.threadId === doomedId));
    const gone = await pinnedGet(gateway.port, gateway.certificateSha256, `/share/${doomedShare.id}`);
    assert.equal(gone.status, 404);
    assert.ok(gone.body.includes("这个分享链接不可用"));
    // The other conversation keeps its links.
    assert.ok(listed.value.some((s) => s.threadId === threadId));
    assert.equal(await inPage("return page.state.error;"), "");
    phone.socket.close();
    await session.screenshot(path.join(options.artifacts, "share-deleted-from-phone.png"));
    const tab = await browser.newPage({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 760 } });
    await tab.goto(`https://127.0.0.1:${gateway.port}/share/${doomedShare.id}`);
    await tab.screenshot({ path: path.join(options.artifacts, "share-unavailable-after-phone-delete.png") });
  });
} finally {
  await browser?.close();
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
