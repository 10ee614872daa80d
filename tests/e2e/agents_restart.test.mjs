// The window with the Codex app server on the fake model service and, as
// Cursor, the ACP agent, both connected, each answering a turn in a
// conversation of its own with a prompt queued behind it; the person then
// changes the Codex executable in the settings dialog (the same program by
// another path), which restarts the agents. Cursor's turn ends visibly with
// its reason; so does Codex's when its app server is the application's own
// child (`--codex child`), while on the shared daemon (`--codex daemon`, kept
// over the change) it streams on to its end. Either way the Codex answer
// keeps every word it showed, and each queued prompt is sent and answered.
// Screenshots are kept.
//
//   node agents_restart.test.mjs --app <quellmar> --artifacts <dir> --codex daemon|child
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { connectBothAgents, privatePeers, skipWithoutPeers } from "./peers.mjs";
import {
  BOTH_CONNECTED,
  commandLineOptions,
  killProcessesOfHome,
  pageCalls,
  startUnderAutomation,
  stepRunner,
  waitFor,
} from "./webdriver.mjs";

const options = commandLineOptions();
const asChild = options.codex === "child";
assert.ok(asChild || options.codex === "daemon", "--codex daemon|child");
const tag = asChild ? "child" : "daemon";

skipWithoutPeers();

const { step, finish } = stepRunner();

const { home, env, model, sandbox } = await privatePeers();
let codex = sandbox.env.CODEX_BINARY;
if (asChild) {
  // Codex runs as the application's own child: the shared daemon is refused.
  codex = path.join(home, "codex-without-daemon");
  fs.writeFileSync(
    codex,
    `#!/bin/sh\nif [ "$1 $2" = "app-server daemon" ]; then echo 'no shared daemon here' >&2; exit 1; fi\nexec '${sandbox.env.CODEX_BINARY}' "$@"\n`,
    { mode: 0o755 },
  );
}
// The same program by another path, for the settings.
const otherPath = path.join(home, "bin", "codex");
fs.mkdirSync(path.dirname(otherPath));
fs.symlinkSync(codex, otherPath);
if (!asChild) {
  // The daemon is there before the application connects (a first start copies
  // Codex's package into its home, longer than a connect waits on a busy
  // machine). A start whose server was not ready in Codex's own few seconds
  // is tried again.
  for (let attempt = 0; ; attempt += 1) {
    const started = spawnSync(codex, ["app-server", "daemon", "start"], {
      env: { ...env, ...sandbox.env },
      encoding: "utf8",
      timeout: 120000,
    });
    if (started.status === 0) break;
    assert.ok(attempt < 2 && started.stderr.includes("did not become ready"), started.stderr);
    killProcessesOfHome(home);
  }
}
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env, CODEX_BINARY: codex });

const { inPage, inPageAsync, footer, startThread } = pageCalls(() => app.session);
const screenshot = async (name) => {
  const file = path.join(options.artifacts, `agentsrestart-${tag}-${name}`);
  await app.session.screenshot(file);
  assert.ok(fs.statSync(file).size > 10000);
};
async function click(selector) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  await app.session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
}
async function type(selector, value) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  const id = Object.values(found)[0];
  await app.session.command("POST", `/element/${id}/clear`, {});
  await app.session.command("POST", `/element/${id}/value`, { text: value });
}

/** The open conversation: its id, whether it runs, and each turn's status, prompt, answer and error. */
const shown = () =>
  inPage(`const open = page.state.activeThread; if (!open) return null;
          const text = (i) => i.type === 'userMessage' ? i.content.map((c) => c.text ?? '').join('') : i.text;
          return { id: open.id, running: open.status?.type === 'active', turns: open.turns.map((t) => ({
            status: t.status,
            prompt: t.items.filter((i) => i.type === 'userMessage').map(text).join('|'),
            answer: t.items.filter((i) => i.type === 'agentMessage').map(text).join('|'),
            error: t.error?.message ?? null,
          })) };`);
const ticks = (answer) => (answer.match(/tick/g) ?? []).length;
const open = (id) => inPageAsync(`page.selectThread(arguments[0]).then(() => done(true), (e) => done(String(e)));`, [id]);
const enqueue = (threadId, provider, text) =>
  inPageAsync(
    `page.syncQueue({ type: 'enqueue', message: { id: crypto.randomUUID(), provider: arguments[1],
       threadId: arguments[0], text: arguments[2], createdAt: Date.now(), attachments: [] } })
       .then(() => done(true), (e) => done(String(e)));`,
    [threadId, provider, text],
  );
const send = (text) => inPageAsync(`page.sendMessage(arguments[0]).then(done, (e) => done(String(e)));`, [text]);

/** Waits until the open conversation `id` shows `count` turns, the last asked with `prompt`, ended, nothing running. */
async function answered(id, prompt, count) {
  let seen;
  await waitFor(
    `the answer to ${prompt}`,
    async () => {
      seen = await shown();
      const last = seen?.turns.at(-1);
      return seen?.id === id && seen.turns.length === count && last.prompt === prompt && last.status === "completed" && !seen.running;
    },
    90000,
  ).catch((failure) => {
    throw new Error(`${failure.message}: ${JSON.stringify(seen)}`);
  });
  return seen;
}

/** The Codex app servers of this run: their pids and command lines. */
function codexServers() {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0");
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "latin1");
      const server = cmdline.includes("--stdio") || cmdline.includes("--managed-daemon");
      if (cmdline.includes("app-server") && server && environ.includes(`HOME=${home}`)) found.push({ pid: Number(entry), args: cmdline.join(" ") });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

let codexServer;
let cursorThread;
let codexThread;
let wordsBefore = 0;

try {
  await step("Codex and Cursor connected; a turn of each streams with a prompt queued behind it", async () => {
    await connectBothAgents(app.session, model);
    const servers = codexServers();
    const own = servers.filter((server) => server.args.includes("--stdio"));
    assert.equal(own.length, asChild ? 1 : 0, JSON.stringify(servers));
    codexServer = servers.find((server) => server.args.includes(asChild ? "--stdio" : "--managed-daemon"))?.pid;

    cursorThread = await startThread(sandbox.project, "cursor");
    assert.ok(cursorThread && !String(cursorThread).startsWith("Error"), String(cursorThread));
    assert.equal(await send("[wait] Cursor 等着"), true);
    await waitFor("Cursor's turn running", async () => (await shown())?.turns.at(-1)?.answer.length > 0, 30000);
    assert.equal(await enqueue(cursorThread, "cursor", "Cursor 排队的问题"), true);

    codexThread = await startThread(sandbox.project, "codex");
    assert.ok(codexThread && !String(codexThread).startsWith("Error"), String(codexThread));
    assert.equal(await send("[slow] Codex 慢慢说"), true);
    await waitFor("Codex streaming", async () => ticks((await shown())?.turns.at(-1)?.answer ?? "") >= 20, 60000);
    assert.equal(await enqueue(codexThread, "codex", "Codex 排队的问题"), true);
    await waitFor("the queued prompt shown", () => inPage("return document.querySelectorAll('.queued-message-item').length === 1;"));
    await screenshot("streaming.png");
  });

  await step("the Codex executable changed in the settings dialog", async () => {
    await click(".sidebar-menu-trigger");
    await inPage(
      `const item = [...document.querySelectorAll('.sidebar-menu button')].find((e) => e.innerText.trim() === '设置');
       item.setAttribute('data-e2e', 'settings'); return true;`,
    );
    await click('[data-e2e="settings"]');
    await waitFor("the settings dialog", () => inPage("return !!$('.settings-dialog');"));
    await inPage(
      `const input = $('.settings-dialog input[placeholder="自动查找 codex"]'); input.setAttribute('data-e2e', 'codex-path'); return true;`,
    );
    // Every change of the page is watched from here on: the words "tick"
    // the open Codex conversation shows may only grow.
    await inPage(
      `const words = () => { const open = page.state.activeThread; if (open?.id !== arguments[0]) return null;
         return open.turns.flatMap((t) => t.items).filter((i) => i.type === 'agentMessage')
           .map((i) => i.text).join('').split('tick').length - 1; };
       const watch = (window.__e2eWords = { most: words() ?? 0, drops: [] });
       page.subscribe(() => {
         const now = words();
         if (now === null) return;
         if (now < watch.most) watch.drops.push({ from: watch.most, to: now });
         watch.most = Math.max(watch.most, now);
       });
       return true;`,
      [codexThread],
    );
    const generation = await inPage("return page.connection.generation;");
    wordsBefore = ticks((await shown()).turns.at(-1).answer);
    await type('[data-e2e="codex-path"]', otherPath);
    await click(".settings-dialog .dialog-header .icon-button");
    await waitFor("the agents restarted", async () => (await inPage("return page.connection.generation;")) > generation, 20000);
    // Every word shown until the change is counted.
    wordsBefore = Math.max(wordsBefore, ticks((await shown()).turns.at(-1).answer));
    assert.equal(await inPage("return page.state.settings.codexBinary;"), otherPath);
    await waitFor("both agents connected again", async () => (await footer()) === BOTH_CONNECTED, 60000);
    // The daemon was kept (its link replaced); the application's own child was started again.
    const servers = codexServers();
    if (asChild) {
      const own = servers.filter((server) => server.args.includes("--stdio"));
      assert.ok(own.length === 1 && own[0].pid !== codexServer, JSON.stringify(servers));
    } else {
      assert.deepEqual(servers.map((server) => server.pid), [codexServer], JSON.stringify(servers));
    }
  });

  await step(
    asChild
      ? "Codex's turn ends visibly with every word it showed; its queued prompt is answered"
      : "Codex's turn streams on to its end with every word; its queued prompt is answered",
    async () => {
      let seen;
      await waitFor(
        "Codex's first turn ended",
        async () => {
          seen = await shown();
          const first = seen?.id === codexThread ? seen.turns[0] : undefined;
          return first !== undefined && first.status !== "inProgress";
        },
        asChild ? 30000 : 90000,
      ).catch((failure) => {
        throw new Error(`${failure.message}: ${JSON.stringify(seen)}`);
      });
      await screenshot("codex-ended.png");
      assert.deepEqual(await inPage("return window.__e2eWords.drops;"), [], "words shown were taken away");

      const first = seen.turns[0];
      assert.ok(ticks(first.answer) >= wordsBefore, `${ticks(first.answer)} of the ${wordsBefore} words shown before`);
      if (asChild) {
        // Ended by the stop: its words and the reason stay, whatever the new
        // app server's record of it says (it keeps no unfinished answer).
        assert.equal(first.error, "Provider 已停止");
      } else {
        // It streamed on in the daemon to its last word; the fake model ends
        // this answer without completing the response, so Codex ends the turn
        // failed with its own reason. Words the daemon sent while its link was
        // replaced reached no page (only a completed message would bring them).
        assert.ok(model.reports.includes("slow ended 300"), JSON.stringify(model.reports));
        assert.ok(ticks(first.answer) > wordsBefore, `${ticks(first.answer)} words, ${wordsBefore} before the change`);
      }
      console.log(`Codex's answer: ${ticks(first.answer)} words, ${wordsBefore} shown before the change`);
      seen = await answered(codexThread, "Codex 排队的问题", 2);
      assert.ok(ticks(seen.turns[0].answer) >= wordsBefore, "the first answer keeps its words after the next turn");
      assert.equal(seen.turns[1].answer, "Hello from the fake model");
      await waitFor("the queue empty", () => inPage("return document.querySelectorAll('.queued-message-item').length === 0;"));
      await screenshot("codex-queued-answered.png");
    },
  );

  await step("Cursor's turn ended visibly with its reason; its queued prompt is answered", async () => {
    assert.equal(await open(cursorThread), true);
    const seen = await answered(cursorThread, "Cursor 排队的问题", 2);
    assert.equal(seen.turns[0].status, "failed");
    assert.ok(seen.turns[0].error, "the turn names why it ended");
    assert.ok(seen.turns[0].answer.length > 0, "its streamed words stay");
    assert.equal(seen.turns[1].answer, "Hello from ACP");
    assert.equal(await inPage("return document.querySelectorAll('.queued-message-item').length;"), 0);
    await screenshot("cursor-answered.png");
  });
} finally {
  await app.stop();
  model.stop();
  killProcessesOfHome(home);
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
