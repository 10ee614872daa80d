// The composer in the window with the real Codex app server on the fake model
// service: a prompt typed with the keyboard and sent with Enter streams its
// answer; a command the agent wants to run shows an approval card in the
// dock, and accepting it runs the command; a reasoning block is open while its
// turn thinks and closes after; stopping a turn with prompts queued ends its
// retry card and the queued prompts run followed at the bottom; a Stop pressed
// while the page's deliveries wait, before the turn's id has reached it, stops
// the turn once it does. Screenshots are kept.
//
//   node composer.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { agentSandbox, skipWithoutPeers, configurePage, makeCodexConversation, pageSetup, startFakeModel } from "./peers.mjs";
import { commandLineOptions, postToShell, privateEnvironment, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

const ENTER = "\uE007";
const { home, env } = privateEnvironment();
// Every request the model service takes, as it takes it.
const modelLog = path.join(home, "model-requests.jsonl");
const model = await startFakeModel({ log: modelLog });
const modelRequests = () => (fs.existsSync(modelLog) ? fs.readFileSync(modelLog, "utf8") : "");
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

/** Clicks the element through WebDriver's pointer, as a person would. */
async function clickElement(selector) {
  const found = await session.command("POST", "/element", { using: "css selector", value: selector });
  await session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
}

/**
 * Types into the composer's text area through WebDriver's keyboard, as a
 * person would: once it takes typing again (it is closed while a prompt
 * before is being sent).
 */
async function typeIntoComposer(keys) {
  await waitFor("the composer open for typing", () =>
    inPage("const area = $('.composer textarea'); return area !== null && !area.disabled;"),
  );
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

  await step("a reasoning block is open while its turn thinks and closes when the turn ends", async () => {
    const block = () =>
      inPage(`const d = [...document.querySelectorAll('details.reasoning-block')].pop();
              return d ? { open: d.open, heading: d.querySelector('.reasoning-heading > strong').textContent } : null;`);
    await typeIntoComposer("[think] 想好了" + ENTER);
    await waitFor("the block open while the summary streams", async () => {
      const shown = await block();
      return shown?.open === true && shown.heading === "正在思考";
    });
    await session.screenshot(path.join(options.artifacts, "composer-thinking.png"));
    await waitFor("the answer", async () => (await agentTexts()).some((answer) => answer === "想好了"), 30000);
    await waitFor("the block closed", async () => {
      const shown = await block();
      return shown?.open === false && shown.heading === "思考过程";
    });
  });

  await step("a stopped turn's retry card ends, and the prompts queued behind it run followed at the bottom", async () => {
    const long = Array.from({ length: 6 }, (_, i) => `第 ${i} 段：足够长的一段话，让回答在窗口里换好几行。`.repeat(2)).join("\n\n");
    const statuses = () =>
      inPage("return [...document.querySelectorAll('.conversation-action-status')].map((s) => s.textContent);");
    await typeIntoComposer("[slow] 慢慢回答" + ENTER);
    await waitFor("the streaming answer", async () => /tick tick/.test((await agentTexts()).pop() ?? ""), 30000);
    // The agent reports a failed request it will retry.
    const turnId = await inPage("const t = page.state.activeThread.turns; return t[t.length - 1].id;");
    const error = { threadId: codexThread, turnId, willRetry: true, error: { message: "stream disconnected" } };
    await postToShell(session, {
      cmd: "core:event:emit",
      args: { event: "provider-message-codex", payload: { method: "error", params: error } },
    });
    await waitFor("the retry card", async () => (await statuses()).includes("进行中"));
    await typeIntoComposer(`[say] ${long}` + ENTER);
    await typeIntoComposer("[say] 第二个排队" + ENTER);
    await waitFor("both queued", () => inPage("return document.querySelectorAll('.queued-message-item').length === 2;"));
    const turnsBefore = await inPage("return page.state.activeThread.turns.length;");
    await clickElement('button[aria-label="停止任务"]');
    await waitFor("both queued prompts answered", () =>
      inPage(
        `const t = page.state.activeThread.turns;
         return t.length === arguments[0] + 2 && t.slice(-2).every((turn) => turn.status === 'completed');`,
        [turnsBefore],
      ),
    30000);
    await waitFor("the answers drawn", async () => (await agentTexts()).pop() === "第二个排队");
    assert.equal((await statuses()).includes("进行中"), false);
    assert.ok((await statuses()).includes("已中断"));
    // Once the rows are drawn, the reader is still at the bottom.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const place = await inPage(`const a = $('#conversation-scroll');
      return { fromBottom: a.scrollHeight - a.scrollTop - a.clientHeight, control: $('.scroll-to-bottom-control') !== null };`);
    await session.screenshot(path.join(options.artifacts, "composer-after-stop.png"));
    assert.ok(place.fromBottom <= 2 && !place.control, `left ${place.fromBottom} px above the bottom`);
  });

  await step("a Stop pressed before the turn's id reaches the page stops the turn once it does", async () => {
    // The page takes nothing from the shell until released, as when its
    // deliveries are slow: the answer to "turn/start" and the turn's events wait.
    await inPage(
      `const deliver = globalThis.__quellmarDeliverEvents;
       const held = [];
       window.__stops = [];
       const client = page.connection.client;
       const request = client.request.bind(client);
       client.request = (method, params, kind) => {
         if (method === 'turn/interrupt') window.__stops.push(params.turnId);
         return request(method, params, kind);
       };
       globalThis.__quellmarDeliverEvents = (batch) => new Promise((resolve) => held.push(() => resolve(deliver(batch))));
       window.__releaseDeliveries = () => {
         globalThis.__quellmarDeliverEvents = deliver;
         for (const release of held.splice(0)) release();
         return true;
       };
       return true;`,
    );
    const closedBefore = model.reports.filter((line) => line.startsWith("slow closed")).length;
    const row = `.task-item[data-thread-id="${codexThread}"] .task-status`;
    await typeIntoComposer("[slow] 马上停下" + ENTER);
    await waitFor("the prompt shown before the agent answers", () =>
      inPage("const t = page.state.activeThread.turns; return t[t.length - 1].id.startsWith('quellmar-pending-');"),
    );
    await clickElement('button[aria-label="停止任务"]');
    await waitFor("the card saying it stops", async () => (await text(row)) === "停止中");
    // The agent runs the turn meanwhile: the model is asked.
    await waitFor("the model asked", () => modelRequests().includes("马上停下"), 30000);
    await session.screenshot(path.join(options.artifacts, "composer-stopping.png"));
    await inPage("return window.__releaseDeliveries();");
    await waitFor(
      "the turn stopped",
      () => inPage("const t = page.state.activeThread.turns; return t[t.length - 1].status === 'interrupted';"),
      30000,
    );
    await waitFor("the card", async () => (await text(row)) === "已中断");
    await waitFor("the model's stream closed by the agent", () =>
      model.reports.filter((line) => line.startsWith("slow closed")).length > closedBefore,
    );
    await session.screenshot(path.join(options.artifacts, "composer-stopped-early.png"));
    const stops = await inPage("return window.__stops;");
    assert.ok(stops.length > 0 && stops.every((id) => !id.startsWith("quellmar-pending-")), JSON.stringify(stops));
    assert.equal(await inPage("return page.state.error;"), "");
    const shown = await inPage("return document.body.innerText;");
    assert.doesNotMatch(shown, /active turn|interrupt/i);
    const asked = modelRequests()
      .split("\n")
      .filter((line) => line.includes("马上停下"));
    assert.equal(asked.length, 1, "the model was asked once");
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
