// The window with the Codex app server on the fake model service and, as
// Cursor, the ACP agent offering no session list (as some real agents do).
// Cursor is switched off in the settings while a turn waits for an approval:
// the turn ends failed, the conversation is idle and the approval card goes;
// switched on again, the conversation is answered. After a restart the
// Cursor conversation is still listed (the application kept it, the agent
// lists nothing) and opens with its turns. Screenshots are kept.
//
//   node agent_disconnect.test.mjs --app <quellmar> --artifacts <dir>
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
const agentEnv = { ...env, ...sandbox.env, FAKE_ACP_MODE: "no-list" };
let app = await startUnderAutomation(options.app, agentEnv);

const { inPage, inPageAsync, footer, startThread } = pageCalls(() => app.session);
const bothConnected = async () => (await footer()) === BOTH_CONNECTED;
const lastTurn = () =>
  inPage(`const t = page.state.activeThread?.turns ?? []; const last = t[t.length - 1];
          return last ? { id: last.id, status: last.status, count: t.length } : null;`);
const screenshot = async (name) => {
  const file = path.join(options.artifacts, name);
  await app.session.screenshot(file);
  assert.ok(fs.statSync(file).size > 10000);
};
const setConnected = (kinds) =>
  inPageAsync(
    "page.reconnectRuntime({ connectedProviders: arguments[0] }).then(done, (e) => done(String(e)));",
    [kinds],
  );

/** Sends `text` in the open conversation and waits for its turn to end. */
async function ask(text) {
  const before = (await lastTurn())?.count ?? 0;
  assert.equal(
    await inPageAsync(
      `page.sendMessage(arguments[0]).then(done, (e) => done(String(e)));`,
      [text],
    ),
    true,
  );
  await waitFor(
    `the answer to ${text}`,
    async () => {
      const last = await lastTurn();
      return (
        last !== null && last.count > before && last.status === "completed"
      );
    },
    30000,
  );
}

let conversation;

try {
  await step("both agents connect", async () => {
    await connectBothAgents(app.session, model);
  });

  await step(
    "Cursor is switched off while a turn waits for an approval: the turn ends, the card goes",
    async () => {
      conversation = await startThread(sandbox.project, "cursor");
      assert.match(String(conversation), /^sess-/);
      await ask("先问一句");
      assert.equal(
        await inPageAsync(
          `page.sendMessage('[permission] 跑一下测试').then(done, (e) => done(String(e)));`,
        ),
        true,
      );
      await waitFor(
        "the approval card",
        () =>
          inPage(
            "return $('.composer-pending-approvals .approval-card') !== null;",
          ),
        30000,
      );
      await screenshot("agentdisconnect-waiting-approval.png");

      assert.equal(await setConnected(["codex"]), true);
      await waitFor(
        "Cursor disconnected",
        async () => (await footer()) === "Codex 已连接",
      );
      await waitFor(
        "the turn ended",
        async () => (await lastTurn())?.status === "failed",
        30000,
      );
      assert.equal(
        await inPage("return page.state.activeThread.status?.type ?? null;"),
        "idle",
      );
      await waitFor("the card gone", () =>
        inPage("return $('.composer-pending-approvals') === null;"),
      );
      assert.equal(await inPage("return page.state.approvals.length;"), 0);
      await screenshot("agentdisconnect-turn-ended.png");
    },
  );

  await step(
    "Cursor switched on again answers the same conversation",
    async () => {
      assert.equal(await setConnected(["codex", "cursor"]), true);
      await waitFor("both agents connected", bothConnected, 60000);
      await inPageAsync(
        "page.selectThread(arguments[0], 'cursor').then(() => done(null), (e) => done(String(e)));",
        [conversation],
      );
      assert.notEqual(await lastTurn(), null);
      assert.equal(await lastTurn().then((t) => t.status), "failed");
      assert.equal(await inPage("return page.state.approvals.length;"), 0);
      await ask("之后的问题");
      await screenshot("agentdisconnect-answered-again.png");
    },
  );

  await step(
    "after a restart the conversation of the agent that lists none is listed and opens",
    async () => {
      await app.stop();
      app = await startUnderAutomation(options.app, agentEnv);
      await waitFor("the application shell", () =>
        inPage("return $('.app-shell') !== null && !!page;"),
      );
      await waitFor("both agents connected", bothConnected, 60000);
      const row = `.task-item[data-thread-id="${conversation}"] .task-item-main`;
      await waitFor(
        "the conversation listed",
        () => inPage(`return $(arguments[0]) !== null;`, [row]),
        30000,
      );
      await inPage(`$(arguments[0]).click(); return true;`, [row]);
      await waitFor(
        "its prompts drawn",
        async () => {
          const drawn = await inPage(
            "return [...document.querySelectorAll('.message-row-user .user-message')].map((e) => e.innerText.trim());",
          );
          return (
            drawn.some((text) => text.includes("先问一句")) &&
            drawn.some((text) => text.includes("之后的问题"))
          );
        },
        30000,
      );
      await screenshot("agentdisconnect-listed-after-restart.png");
    },
  );
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
