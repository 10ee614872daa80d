// The window with the Codex app server (as the application's own child, on
// the fake model service) and, as Cursor, the scripted ACP agent, both
// connected. A Codex conversation is answered; Codex's app server ends as a
// crash ends it (kill -9) and the page starts it again by itself, Codex alone.
// A prompt queued while Codex was away is sent by the queue once it is back
// and answered, and a prompt typed into the open conversation and sent with
// Enter is answered: the new process resumed the conversation before its
// turn. Screenshots are kept.
//
//   node codex_relaunch.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { connectBothAgents, privatePeers, skipWithoutPeers } from "./peers.mjs";
import { BOTH_CONNECTED, commandLineOptions, pageCalls, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

const { home, env, model, sandbox } = await privatePeers();
// Codex runs as the application's own child: the shared daemon is refused.
const codex = path.join(home, "codex-without-daemon");
fs.writeFileSync(
  codex,
  `#!/bin/sh\nif [ "$1 $2" = "app-server daemon" ]; then echo 'no shared daemon here' >&2; exit 1; fi\nexec '${sandbox.env.CODEX_BINARY}' "$@"\n`,
  { mode: 0o755 },
);
const agentEnv = { ...env, ...sandbox.env, CODEX_BINARY: codex };
const app = await startUnderAutomation(options.app, agentEnv);

const { inPage, inPageAsync, footer, startThread } = pageCalls(() => app.session);
const bothConnected = async () => (await footer()) === BOTH_CONNECTED;
/** The open conversation: its id, whether it runs, and each turn's status, prompt and answer. */
const turns = () =>
  inPage(`const open = page.state.activeThread; if (!open) return null;
          const text = (i) => i.type === 'userMessage' ? i.content.map((c) => c.text ?? '').join('') : i.text;
          return { id: open.id, running: open.status?.type === 'active', turns: open.turns.map((t) => ({
            status: t.status,
            prompt: t.items.filter((i) => i.type === 'userMessage').map(text).join('|'),
            answer: t.items.filter((i) => i.type === 'agentMessage').map(text).join('|'),
          })) };`);
/** The notice over the composer, if any. */
const notice = () => inPage(`return $('.composer-error-notice')?.innerText.trim() ?? null;`);
const screenshot = async (name) => {
  const file = path.join(options.artifacts, name);
  await app.session.screenshot(file);
  assert.ok(fs.statSync(file).size > 10000);
};
const ANSWER = "Hello from the fake model";
const ENTER = "\uE007";

/** Waits until the open conversation's last turn is `prompt`, answered and ended, nothing running. */
async function answered(prompt, count) {
  let shown;
  await waitFor(
    `the answer to ${prompt}`,
    async () => {
      shown = await turns();
      const last = shown?.turns.at(-1);
      return (
        !!last && shown.turns.length === count && last.prompt === prompt && last.status === "completed" && !shown.running
      );
    },
    60000,
  ).catch(async (failure) => {
    throw new Error(`${failure.message}: ${JSON.stringify(shown)}; notice: ${await notice()}`);
  });
  assert.equal(shown.turns.at(-1).answer, ANSWER);
}

/** Types into the composer's text area through WebDriver's keyboard, as a person would. */
async function typeIntoComposer(keys) {
  await waitFor("the composer open for typing", () =>
    inPage("const area = $('.composer textarea'); return area !== null && !area.disabled;"),
  );
  const found = await app.session.command("POST", "/element", { using: "css selector", value: ".composer textarea" });
  const id = Object.values(found)[0];
  await app.session.command("POST", `/element/${id}/value`, { text: keys });
}

/** The pid of the Codex app server the application runs as its child, or null. */
function codexPid() {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, "latin1").split("\0");
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "latin1");
      const [state, parent] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(parent) === app.child.pid && state !== "Z" && cmdline.includes("app-server") && cmdline.includes("--stdio"))
        return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

let conversation;

try {
  await step("Codex and Cursor connected, a Codex conversation is answered", async () => {
    await connectBothAgents(app.session, model);
    conversation = await startThread(sandbox.project, "codex");
    assert.ok(conversation && !String(conversation).startsWith("Error"), String(conversation));
    await typeIntoComposer("第一问" + ENTER);
    await answered("第一问", 1);
    await screenshot("codexrelaunch-answered.png");
  });

  await step("Codex's app server killed: it comes back alone, Cursor stays connected", async () => {
    const pid = codexPid();
    assert.ok(pid, "the Codex app server is the application's child");
    process.kill(pid, "SIGKILL");
    await waitFor("Codex disconnected", async () => (await footer()) === "Codex 未连接 · Cursor 已连接", 30000);
    // Meanwhile a prompt waits in the conversation's queue.
    const queued = await inPageAsync(
      `page.syncQueue({ type: 'enqueue', message: { id: crypto.randomUUID(), provider: 'codex', threadId: arguments[0],
         text: '排队的问题', createdAt: Date.now(), attachments: [] } }).then(() => done(true), (e) => done(String(e)));`,
      [conversation],
    );
    assert.equal(queued, true);
    await screenshot("codexrelaunch-away-with-queued.png");
    await waitFor("a new Codex app server", () => codexPid() !== null && codexPid() !== pid, 60000);
    await waitFor("Codex connected again", bothConnected, 60000);
    assert.equal(await inPage("return page.state.activeThread?.id ?? null;"), conversation);
  });

  await step("the prompt queued meanwhile is sent by the queue and answered", async () => {
    await answered("排队的问题", 2);
    await waitFor("the queue empty", () => inPage("return document.querySelectorAll('.queued-message-item').length === 0;"));
    assert.equal(await notice(), null);
  });

  await step("a prompt typed into the open conversation and sent with Enter is answered", async () => {
    await typeIntoComposer("回来之后的问题" + ENTER);
    await answered("回来之后的问题", 3);
    assert.equal(await notice(), null);
    assert.deepEqual(
      (await turns()).turns.map((t) => t.prompt),
      ["第一问", "排队的问题", "回来之后的问题"],
    );
    await screenshot("codexrelaunch-answered-after-relaunch.png");
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
