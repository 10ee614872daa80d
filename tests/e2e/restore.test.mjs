// The window with the real Codex app server on the fake model service and,
// as Cursor, the ACP agent, slow to load the conversation left open at the
// last quit and then failing to: while start-up waits for that load, the
// person opens a Codex conversation. It stays open (start-up opens nothing
// over it, and it is the one to open next time), the reason the one left open
// did not open is named, and a prompt typed there is answered by Codex in it.
// Started again with that conversation failing at once, or with one left open
// that no longer exists, the first conversation the task list shows opens in
// its place. Screenshots are kept.
//
//   node restore.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  configurePage,
  makeAcpConversation,
  makeCodexConversation,
  pageSetup,
  privatePeers,
  skipWithoutPeers,
} from "./peers.mjs";
import { commandLineOptions, pageCalls, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

const { home, env, model, sandbox } = await privatePeers();
// Two Codex conversations (the newer one lists first) and the Cursor one left open.
const mine = await makeCodexConversation(sandbox, ["较早的问题"]);
await makeCodexConversation(sandbox, ["较新的问题"]);
const left = await makeAcpConversation(sandbox, ["留下的问题"]);
const REASON = "No previous sessions found for this project.";
const agentEnv = { ...env, ...sandbox.env, FAKE_ACP_LOAD_DELAY: "8000", FAKE_ACP_LOAD_ERROR: REASON };
let app = await startUnderAutomation(options.app, agentEnv);

const { inPage, inPageAsync } = pageCalls(() => app.session);
const openId = () => inPage("return page.state.activeThread?.id ?? null;");
const row = (id) => `.task-item[data-thread-id="${id}"] .task-item-main`;
const screenshot = async (name) => {
  const file = path.join(options.artifacts, name);
  await app.session.screenshot(file);
  assert.ok(fs.statSync(file).size > 10000);
};

try {
  await step("while the conversation left open loads slowly, the person opens a Codex conversation", async () => {
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    await configurePage(app.session, { ...pageSetup(model), activeThread: left });
    await waitFor("the Codex conversation listed", () => inPage("return $(arguments[0]) !== null;", [row(mine)]), 60000);
    // Start-up still waits for the Cursor conversation's load.
    assert.equal(await inPage("return page.state.connection;"), "connecting");
    await inPage("$(arguments[0]).click(); return true;", [row(mine)]);
    await waitFor("the Codex conversation open", async () => (await openId()) === mine, 30000);
  });

  await step("start-up ends without opening another over it, and names why the one left open did not open", async () => {
    await waitFor("start-up done", async () => (await inPage("return page.state.connection;")) === "connected", 60000);
    assert.equal(await openId(), mine);
    assert.equal(await inPage("return localStorage.getItem('quellmar.active-thread.v1');"), mine);
    const lead = await inPage("return $('.composer-error-lead')?.textContent ?? '';");
    assert.match(lead, /No previous sessions found/);
    await screenshot("restore-click-stays-open.png");
  });

  await step("a prompt typed there is answered by Codex in that conversation", async () => {
    const before = await inPage("return page.state.activeThread.turns.length;");
    assert.equal(await inPageAsync("page.sendMessage('新的问题').then(done, (e) => done(String(e)));"), true);
    await waitFor("the answer", async () => {
      const last = await inPage(
        `const open = page.state.activeThread; const t = open?.turns ?? []; const last = t[t.length - 1];
         return last ? { id: open.id, provider: open.provider, count: t.length, status: last.status } : null;`,
      );
      return last?.id === mine && last.provider === "codex" && last.count > before && last.status === "completed";
    }, 60000);
    await screenshot("restore-click-answered.png");
  });
  // Started again, without a click: the conversation to open in place of the
  // one that cannot be is the first of the task list as it shows it (newest
  // activity first), whichever agent happened to list its conversations first.
  const shownRows = () => inPage("return [...document.querySelectorAll('.task-item')].map((r) => r.dataset.threadId);");
  const lead = () => inPage("return $('.composer-error-lead')?.textContent ?? '';");

  await step("started again with the Cursor conversation left open failing at once, the first other conversation of the task list opens and the reason is named", async () => {
    await app.stop();
    app = await startUnderAutomation(options.app, { ...agentEnv, FAKE_ACP_LOAD_DELAY: "0" });
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    await configurePage(app.session, { ...pageSetup(model), activeThread: left });
    await waitFor("start-up done", async () => (await inPage("return page.state.connection;")) === "connected", 60000);
    const rows = await shownRows();
    assert.ok(rows.includes(left) && rows.length === 3, JSON.stringify(rows));
    assert.equal(await openId(), rows.find((id) => id !== left), `the task list: ${JSON.stringify(rows)}`);
    assert.match(await lead(), /No previous sessions found/);
    await screenshot("restore-failed-first-listed.png");
  });

  await step("a conversation left open that no longer exists: the first of the task list opens, without a notice", async () => {
    await configurePage(app.session, { ...pageSetup(model), activeThread: "019b0000-0000-7000-8000-000000000000" });
    await waitFor("start-up done", async () => (await inPage("return page.state.connection;")) === "connected", 60000);
    const rows = await shownRows();
    assert.equal(await openId(), rows[0], `the task list: ${JSON.stringify(rows)}`);
    assert.equal(await inPage("return localStorage.getItem('quellmar.active-thread.v1');"), rows[0]);
    assert.equal(await lead(), "");
    await screenshot("restore-gone-first-listed.png");
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
