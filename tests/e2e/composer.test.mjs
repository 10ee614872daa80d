// The composer in the window with the real Codex app server on the fake model
// service: a prompt typed with the keyboard and sent with Enter streams its
// answer; a command the agent wants to run shows an approval card in the
// dock, and accepting it runs the command. Screenshots are kept.
//
//   node composer.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { agentSandbox, codexBinary, configurePage, makeCodexConversation, pageSetup, startFakeModel } from "./peers.mjs";
import { commandLineOptions, privateEnvironment, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

if (!codexBinary()) {
  console.log("skipped: tests/peers/node_modules is absent (npm ci in tests/peers)");
  process.exit(77);
}

const { step, finish } = stepRunner();

const ENTER = "\uE007";
const { home, env } = privateEnvironment();
const model = await startFakeModel();
const sandbox = agentSandbox(path.join(home, "agents"), model);
// The approved command runs in the sandbox the conversation was made with (a
// conversation keeps its own; the page's sandbox setting applies to new
// ones). Codex's own sandbox on this machine sometimes refuses writes even
// inside its writable folder ("Read-only file system", more often the busier
// the machine), so the conversation runs without one: what is tested is the
// approval, which the policy still asks for.
const codexThread = await makeCodexConversation(sandbox, ["你好 Codex"], { sandboxMode: "danger-full-access" });
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
const { session } = app;

const inPage = (body, args = []) =>
  session.execute(`const page = window.__quellmarPage; const $ = (s) => document.querySelector(s); ${body}`, args);
const text = (selector) => inPage(`return $(arguments[0])?.innerText.trim() ?? null;`, [selector]);
const agentTexts = () =>
  inPage("return [...document.querySelectorAll('.message-row-agent .agent-message')].map((e) => e.innerText.trim());");

/** Types into the composer's text area through WebDriver's keyboard, as a person would. */
async function typeIntoComposer(keys) {
  const found = await session.command("POST", "/element", { using: "css selector", value: ".composer textarea" });
  const id = Object.values(found)[0];
  await session.command("POST", `/element/${id}/value`, { text: keys });
}

try {
  await step("a prompt typed and sent with Enter streams its answer", async () => {
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    const setup = pageSetup(model);
    // Commands outside the trusted set ask for approval.
    setup.settings = { ...setup.settings, approvalPolicy: "untrusted", sandbox: "workspace-write" };
    await configurePage(session, { ...setup, activeThread: codexThread });
    await waitFor(
      "the conversation open",
      async () => /Hello from the fake model/.test((await text(".message-row-agent .agent-message")) ?? ""),
      60000,
    );
    const before = (await agentTexts()).length;
    await typeIntoComposer("请再打个招呼" + ENTER);
    await waitFor("the new answer", async () => {
      const answers = await agentTexts();
      return answers.length === before + 1 && answers[answers.length - 1].includes("Hello from the fake model");
    });
    assert.equal(await inPage("return $('.composer textarea').value;"), "");
    const users = await inPage(
      "return [...document.querySelectorAll('.message-row-user .user-message')].map((e) => e.innerText.trim());",
    );
    assert.equal(users[users.length - 1], "请再打个招呼");
  });

  await step("a command approval card appears in the dock and accepting it runs the command", async () => {
    const marker = path.join(sandbox.work, "accepted.txt");
    await typeIntoComposer(`[command] touch ${marker}` + ENTER);
    await waitFor("the approval card", () => inPage("return $('.composer-pending-approvals .approval-card') !== null;"), 30000);
    assert.match(await text(".composer-pending-approvals .approval-command"), /touch/);
    await session.screenshot(path.join(options.artifacts, "composer-approval.png"));
    assert.equal(fs.existsSync(marker), false);
    await inPage(
      "[...document.querySelectorAll('.composer-pending-approvals .button-primary')].find((b) => b.innerText.trim() === '允许').click(); return true;",
    );
    await waitFor("the card to go", () => inPage("return $('.composer-pending-approvals') === null;"));
    await waitFor("the command's file", () => fs.existsSync(marker), 30000);
    await waitFor("the answer after the command", async () =>
      (await agentTexts()).some((answer) => answer.includes("command finished")),
    );
    await session.screenshot(path.join(options.artifacts, "composer-after-command.png"));
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
