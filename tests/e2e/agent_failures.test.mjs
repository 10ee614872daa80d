// The window with the real agents when one of them fails: the Codex app
// server on the fake model service, and as Cursor the ACP agent behaving as
// other real agents do (it starts itself again on start, replays a session
// without turn markers). An agent that dies mid-turn with a tool call running
// ends that turn with a visible failure, the kind comes back by itself while
// Codex stays connected, and the next prompt in that conversation is
// answered (the agent refuses sessions its new process has not loaded, as
// real agents do), also after a disconnect and a connect; an agent whose
// first process dies is noticed the same way; a prompt the agent refuses, as
// it lost the conversation, is back in the composer beside the refusal; a
// conversation of four prompts reopened after a restart shows four turns in
// order. Screenshots are kept.
//
//   node agent_failures.test.mjs --app <quellmar> --artifacts <dir>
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
// Strict as real agents are: a process takes prompts only for the sessions
// it made or loaded itself.
const agentEnv = { ...env, ...sandbox.env, FAKE_ACP_RELAUNCH: "1", FAKE_ACP_REPLAY: "plain", FAKE_ACP_STRICT: "1" };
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

/** Sends `text` in the open conversation and waits for its turn to end. */
async function ask(text) {
  const before = (await lastTurn())?.count ?? 0;
  assert.equal(await inPageAsync(`page.sendMessage(arguments[0]).then(done, (e) => done(String(e)));`, [text]), true);
  await waitFor(`the answer to ${text}`, async () => {
    const last = await lastTurn();
    return last !== null && last.count > before && last.status === "completed";
  }, 30000);
}

const fourPrompts = ["第一问：记下 A", "第二问：记下 B", "第三问：记下 C", "第四问：记下 D"];
let conversation;
let fourTurns;

try {
  await step("both agents connect", async () => {
    await connectBothAgents(app.session, model);
  });

  await step("a Cursor conversation of four prompts is answered turn by turn", async () => {
    const started = await startThread(sandbox.project, "cursor");
    assert.match(String(started), /^sess-/);
    fourTurns = started;
    for (const prompt of fourPrompts) await ask(prompt);
  });

  await step("the agent dies mid-turn with a tool call running: the failure shows", async () => {
    conversation = await startThread(sandbox.work, "cursor");
    assert.match(String(conversation), /^sess-/);
    await ask("先问一句");
    // Measured in the page: from the running tool call drawn to the failure drawn.
    const timing = await inPageAsync(
      `page.sendMessage('[crash tool] 构建一下');
       let toolAt = 0;
       const started = performance.now();
       const tick = () => {
         const shown = document.querySelector('.conversation-pane, main')?.innerText ?? document.body.innerText;
         if (!toolAt && shown.includes('Run build')) toolAt = performance.now();
         if (toolAt && shown.includes('Cursor Agent 运行时已退出')) return done({ ms: performance.now() - toolAt });
         if (performance.now() - started > 20000) return done({ error: shown.slice(-400) });
         setTimeout(tick, 10);
       };
       tick();`,
    );
    assert.ok(timing.ms !== undefined, `no failure shown: ${timing.error}`);
    // How fast it shows is a figure for a benchmark, not a limit here: on a
    // loaded machine the page can take seconds to draw it.
    console.log(`the failure showed ${Math.round(timing.ms)} ms after the running tool`);
    const last = await lastTurn();
    assert.equal(last.status, "failed");
    assert.equal(await inPage("return page.state.activeThread.status?.type ?? null;"), "idle");
    // The tool that was running ended with its turn, and while Cursor comes
    // back its conversations stay listed.
    const tools = await inPage(`const t = page.state.activeThread.turns;
      return t[t.length - 1].items.filter((i) => i.type !== 'userMessage' && i.type !== 'turnError')
        .map((i) => i.type + ':' + i.status);`);
    assert.deepEqual(tools, ["commandExecution:failed"]);
    await inPageAsync("page.refreshThreadList().then(() => done(null), (e) => done(String(e)));");
    const listed = await inPage("return page.state.threads.map((t) => t.id);");
    assert.ok(listed.includes(conversation) && listed.includes(fourTurns), `listed: ${listed}`);
    await screenshot("agentfail-crash-mid-turn.png");
  });

  await step("Cursor comes back by itself while Codex stays, and the next prompt is answered", async () => {
    await waitFor("Cursor connected again", bothConnected, 30000);
    await ask("之后的问题");
    const text = await inPage("return document.body.innerText;");
    assert.ok(text.includes("Hello from ACP"));
    await screenshot("agentfail-answered-after-reconnect.png");
  });

  await step("Cursor disconnected and connected again: the next prompt in the same conversation is answered", async () => {
    const reconnect = (kinds) =>
      inPageAsync(
        `page.reconnectRuntime({ connectedProviders: arguments[0] }).then(() => done(null), (e) => done(String(e)));`,
        [kinds],
      );
    assert.equal(await reconnect(["codex"]), null);
    await waitFor("Cursor disconnected", async () => !(await bothConnected()), 30000);
    assert.equal(await reconnect(["codex", "cursor"]), null);
    await waitFor("Cursor connected again", bothConnected, 60000);
    assert.equal(await inPage("return page.state.activeThread?.id ?? null;"), conversation);
    await ask("断开又连上之后的问题");
    await screenshot("agentfail-answered-after-disconnect-connect.png");
  });

  await step("an agent whose first process dies is noticed although the second keeps its streams", async () => {
    const shown = await inPageAsync(
      `const before = page.state.activeThread.turns.length;
       page.sendMessage('[crash first] 再试');
       const started = performance.now();
       const tick = () => {
         const t = page.state.activeThread.turns; const last = t[t.length - 1];
         if (t.length > before && last?.status === 'failed') return done(performance.now() - started);
         if (performance.now() - started > 20000) return done(-1);
         setTimeout(tick, 10);
       };
       tick();`,
    );
    assert.ok(shown >= 0, "the turn never ended");
    await waitFor("Cursor connected again", bothConnected, 30000);
    await ask("第三次");
  });

  await step("a prompt the agent refuses, as it lost the conversation, goes back into the composer beside the failure", async () => {
    // The agent's process ends; the one started in its place finds the
    // conversation nowhere.
    await inPage("page.sendMessage('[crash] 再见'); return true;");
    await waitFor("the turn's failure", async () => (await lastTurn())?.status === "failed", 30000);
    await waitFor("Cursor connected again", bothConnected, 30000);
    const store = JSON.parse(fs.readFileSync(sandbox.acpStore, "utf8"));
    fs.writeFileSync(sandbox.acpStore, JSON.stringify(store.filter((s) => s.sessionId !== conversation)));
    const turns = (await lastTurn()).count;

    const typed = "会话丢了之后的问题";
    const area = await app.session.command("POST", "/element", { using: "css selector", value: ".composer textarea" });
    const element = `/element/${Object.values(area)[0]}/value`;
    await app.session.command("POST", element, { text: typed });
    await app.session.command("POST", element, { text: "\uE007" });
    const lead = () => inPage("return $('.composer-error-lead')?.textContent ?? '';");
    await waitFor("the refusal", async () => /无法继续会话: No previous sessions found/.test(await lead()), 30000);
    const composed = () => inPage("return $('.composer textarea').value;");
    await waitFor("the prompt back in the composer", async () => (await composed()) === typed);
    assert.equal((await lastTurn()).count, turns);
    await screenshot("agentfail-refused-prompt-back.png");
  });

  await step("after a restart the conversation of four prompts opens as four turns in order", async () => {
    await app.stop();
    app = await startUnderAutomation(options.app, agentEnv);
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    await waitFor("both agents connected", bothConnected, 60000);
    await waitFor("the conversation listed", () =>
      inPage(`return $(arguments[0]) !== null;`, [`.task-item[data-thread-id="${fourTurns}"] .task-item-main`]),
    );
    await inPage(`$(arguments[0]).click(); return true;`, [`.task-item[data-thread-id="${fourTurns}"] .task-item-main`]);
    await waitFor("four turns", async () => {
      const turns = await inPage(
        `const open = page.state.activeThread; if (!open || open.id !== arguments[0]) return null;
         return open.turns.map((t) => t.items.filter((i) => i.type === 'userMessage')
           .map((i) => i.content.map((c) => c.text ?? '').join('')).join(''));`,
        [fourTurns],
      );
      return Array.isArray(turns) && turns.length === 4 && turns.every((text, i) => text === fourPrompts[i]);
    }, 30000);
    await waitFor("the four prompts drawn", async () => {
      const drawn = await inPage(
        "return [...document.querySelectorAll('.message-row-user .user-message')].map((e) => e.innerText.trim());",
      );
      return drawn.length === 4 && drawn.every((text, i) => text.includes(fourPrompts[i]));
    });
    await screenshot("agentfail-reopened-four-turns.png");
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
