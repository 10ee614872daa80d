// The window with Cursor played by the ACP agent (as real agents, a session
// is known only to the process that made or loaded it). A prompt whose Stop
// is clicked as soon as the button shows, several times: each turn ends
// interrupted, and the agent gets each prompt either not at all or followed
// by one cancel, never a cancel before its prompt or a second one after it.
// Then the agent is restarted and a conversation opened again, a prompt sent
// and stopped at once, several times: the same, the take-up of the session
// included. The next prompts are answered. Screenshots are kept.
//
//   node stop_order.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { connectBothAgents, privatePeers, skipWithoutPeers } from "./peers.mjs";
import {
  BOTH_CONNECTED,
  commandLineOptions,
  pageCalls,
  startUnderAutomation,
  stepRunner,
  waitFor,
} from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

const { home, env, model, sandbox } = await privatePeers();
const agentLog = path.join(home, "acp.log");
const agentEnv = { ...env, ...sandbox.env, FAKE_ACP_LOG: agentLog };
const app = await startUnderAutomation(options.app, agentEnv);

const { inPage, inPageAsync, footer, startThread } = pageCalls(() => app.session);
const bothConnected = async () => (await footer()) === BOTH_CONNECTED;
const screenshot = async (name) => {
  const file = path.join(options.artifacts, name);
  await app.session.screenshot(file);
  assert.ok(fs.statSync(file).size > 10000);
};
/** What the agent logged, in the order it happened. */
const logged = () =>
  fs
    .readFileSync(agentLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
/** The open conversation: its id, whether it runs, and each turn's status and prompt. */
const shown = () =>
  inPage(`const open = page.state.activeThread; if (!open) return null;
          const prompt = (t) => t.items.filter((i) => i.type === 'userMessage')
            .map((i) => i.content.map((c) => c.text ?? '').join('')).join('|');
          return { id: open.id, running: open.status?.type === 'active',
                   stopButton: $('[aria-label="停止任务"]') !== null,
                   turns: open.turns.map((t) => ({ status: t.status, prompt: prompt(t) })) };`);

/** Sends `text` in the open conversation and waits for its answer. */
async function ask(text) {
  assert.equal(await inPageAsync(`page.sendMessage(arguments[0]).then(done, (e) => done(String(e)));`, [text]), true);
  await waitFor(
    `the answer to ${text}`,
    async () => {
      const now = await shown();
      const last = now.turns.at(-1);
      return last.prompt === text && last.status === "completed" && !now.running;
    },
    60000,
  );
}

/**
 * Sends `text` and clicks Stop the moment its button shows (the turn not
 * named yet); waits until the turn has ended interrupted, nothing running.
 */
async function sendAndStop(text) {
  const clicked = await inPageAsync(
    `const $ = (s) => document.querySelector(s);
     const before = page.state.activeThread.turns.length;
     void page.sendMessage(arguments[0]);
     const press = () => {
       const button = $('[aria-label="停止任务"]');
       const last = page.state.activeThread?.turns.at(-1);
       if (button && page.state.activeThread.turns.length > before) {
         button.click();
         done(last.id);
       } else setTimeout(press, 0);
     };
     press();`,
    [text],
  );
  assert.match(String(clicked), /^quellmar-pending-/, "Stop pressed before the agent named the turn");
  let now;
  await waitFor(
    `the turn of ${text} stopped`,
    async () => {
      now = await shown();
      const last = now.turns.at(-1);
      return last.prompt === text && last.status === "interrupted" && !now.running && !now.stopButton;
    },
    30000,
  );
  return now;
}

/**
 * The agent's prompts and cancels of `session` since log line `from`: each
 * prompt whose text is in `stopped` is followed by exactly one cancel before
 * anything else of the session; there is no other cancel.
 */
function checkStops(session, from, stopped) {
  const events = logged()
    .slice(from)
    .filter((e) => e.sessionId === session && ["prompt", "cancel", "cancel-refused", "load"].includes(e.event));
  const trail = events.map((e) => (e.event === "prompt" ? `prompt ${e.text}` : e.event));
  let written = 0;
  for (let i = 0; i < events.length; i++) {
    const event = events[i];
    if (event.event === "cancel" || event.event === "cancel-refused") {
      const before = events[i - 1];
      assert.ok(
        before?.event === "prompt" && stopped.includes(before.text),
        `a cancel that stops no prompt written before it: ${trail.join(", ")}`,
      );
    }
    if (event.event === "prompt" && stopped.includes(event.text)) {
      written += 1;
      assert.equal(events[i + 1]?.event, "cancel", `a stopped prompt not cancelled once: ${trail.join(", ")}`);
    }
  }
  return { written, trail };
}

let conversation;
let other;

try {
  await step("a Cursor conversation is answered", async () => {
    await connectBothAgents(app.session, model);
    conversation = await startThread(sandbox.project, "cursor");
    assert.match(String(conversation), /^sess-/);
    await ask("第一问");
  });

  await step("a prompt stopped at once, six times: each ends interrupted, each Stop one cancel at most", async () => {
    const from = logged().length;
    const stopped = [];
    for (let i = 1; i <= 6; i++) {
      const text = `[wait] 马上停 ${i}`;
      stopped.push(text);
      await sendAndStop(text);
    }
    await screenshot("stoporder-stopped-at-once.png");
    // The next prompt is answered; a cancel sent late would be logged by now.
    await ask("停完再问");
    const { written, trail } = checkStops(conversation, from, stopped);
    console.log(`# ${written} of 6 stopped prompts reached the agent: ${trail.join(", ")}`);
    const now = await shown();
    assert.deepEqual(
      now.turns.slice(-7).map((t) => t.status),
      ["interrupted", "interrupted", "interrupted", "interrupted", "interrupted", "interrupted", "completed"],
    );
    await screenshot("stoporder-answered-after-stops.png");
  });

  await step(
    "the agent restarted, a conversation opened again and its prompt stopped at once, three times: the same",
    async () => {
      other = await startThread(sandbox.project, "cursor");
      assert.match(String(other), /^sess-/);
      const from = logged().length;
      const stopped = [];
      for (let i = 1; i <= 3; i++) {
        const reconnect = (kinds) =>
          inPageAsync(`page.reconnectRuntime({ connectedProviders: arguments[0] }).then(done, (e) => done(String(e)));`, [
            kinds,
          ]);
        const starts = logged().filter((e) => e.event === "start").length;
        assert.equal(await reconnect(["codex"]), true);
        await waitFor("Cursor disconnected", async () => !(await bothConnected()), 30000);
        assert.equal(await reconnect(["codex", "cursor"]), true);
        await waitFor("Cursor connected again", bothConnected, 60000);
        assert.ok(logged().filter((e) => e.event === "start").length > starts, "a new agent process");
        // Opened from the list, as a click does: the new process has not loaded it.
        const open = async (id) => {
          const item = `.task-item[data-thread-id="${id}"] .task-item-main`;
          await waitFor("the conversation listed", () => inPage(`return $(arguments[0]) !== null;`, [item]), 30000);
          await inPage(`$(arguments[0]).click(); return true;`, [item]);
          await waitFor("the conversation open", async () => (await shown())?.id === id);
        };
        await open(other);
        await open(conversation);
        const text = `[wait] 接上就停 ${i}`;
        stopped.push(text);
        await sendAndStop(text);
      }
      await screenshot("stoporder-stopped-after-restart.png");
      await ask("重启后再问");
      const { written, trail } = checkStops(conversation, from, stopped);
      console.log(`# ${written} of 3 stopped prompts reached the agent: ${trail.join(", ")}`);
      // The prompt that is answered took the session up in its process.
      assert.ok(trail.includes("load"), trail.join(", "));
      assert.equal(trail.at(-1), "prompt 重启后再问");
      const now = await shown();
      assert.deepEqual(
        now.turns.slice(-4).map((t) => [t.status, t.prompt]),
        [...stopped.map((text) => ["interrupted", text]), ["completed", "重启后再问"]],
      );
      await screenshot("stoporder-answered-after-restart.png");
    },
  );
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
