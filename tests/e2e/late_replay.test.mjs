// The window with Cursor played by the ACP agent in a mode some real agents
// have: it answers session/load first and replays the history after its
// answer, taking prompts meanwhile; it keeps a tool's result as a user
// message, and a prompt killed mid-answer without its answer. A conversation
// of two prompts, the application quit and started again: the conversation
// opens with its two turns ended and nothing running, and the next prompt is
// answered in a turn of its own; after Cursor is disconnected and connected
// again, the prompt that takes the session up in the new process is answered
// alone, without the replay glued into it; the agent killed (kill -9) mid-
// answer, the retry, whose answer begins like the lost one, shows every word;
// after a tool's turn and the agent killed while idle, the next prompt's turn
// holds that prompt and its answer alone; and nothing the application ended
// or adopted is left a zombie. Screenshots are kept.
//
//   node late_replay.test.mjs --app <quellmar> --artifacts <dir>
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
const agentLog = path.join(home, "acp.log");
const agentEnv = {
  ...env,
  ...sandbox.env,
  FAKE_ACP_LATE_REPLAY: "free",
  FAKE_ACP_REPLAY: "plain",
  FAKE_ACP_TOOL_RESULT_AS_USER: "1",
  FAKE_ACP_LOG: agentLog,
};
/** The pid of the agent process started last. */
const agentPid = () => {
  const starts = fs
    .readFileSync(agentLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line))
    .filter((entry) => entry.event === "start");
  return starts.at(-1)?.pid;
};
/** Kills the agent as a crash would, and waits for the one started after it. */
async function killAgent() {
  const pid = agentPid();
  process.kill(pid, "SIGKILL");
  await waitFor("a new agent process", () => agentPid() !== pid, 30000);
  await waitFor("Cursor connected again", bothConnected, 60000);
}
let app = await startUnderAutomation(options.app, agentEnv);

const { inPage, inPageAsync, footer, startThread } = pageCalls(() => app.session);
const bothConnected = async () => (await footer()) === BOTH_CONNECTED;
/** The open conversation's turns: each one's prompt, answers and status. */
const turns = () =>
  inPage(`const open = page.state.activeThread; if (!open) return null;
          const text = (i) => i.type === 'userMessage' ? i.content.map((c) => c.text ?? '').join('') : i.text;
          return { id: open.id, running: open.status?.type === 'active', turns: open.turns.map((t) => ({
            status: t.status,
            prompt: t.items.filter((i) => i.type === 'userMessage').map(text).join('|'),
            answer: t.items.filter((i) => i.type === 'agentMessage').map(text).join('|'),
          })) };`);
const screenshot = async (name) => {
  const file = path.join(options.artifacts, name);
  await app.session.screenshot(file);
  assert.ok(fs.statSync(file).size > 10000);
};

/** Sends `text` in the open conversation; its turn must end answered, alone. */
async function ask(text, answer = "Hello from ACP") {
  const before = (await turns())?.turns.length ?? 0;
  assert.equal(
    await inPageAsync(
      `page.sendMessage(arguments[0]).then(done, (e) => done(String(e)));`,
      [text],
    ),
    true,
  );
  let shown;
  await waitFor(
    `the answer to ${text}`,
    async () => {
      shown = await turns();
      const last = shown?.turns.at(-1);
      return (
        shown.turns.length > before &&
        last.status === "completed" &&
        !shown.running
      );
    },
    60000,
  );
  assert.equal(shown.turns.length, before + 1, JSON.stringify(shown));
  assert.deepEqual(shown.turns.at(-1), {
    status: "completed",
    prompt: text,
    answer,
  });
  return shown;
}

const history = [
  { status: "completed", prompt: "第一问", answer: "Hello from ACP" },
  { status: "completed", prompt: "第二问", answer: "Hello from ACP" },
];
let conversation;

/** Opens `conversation` from the list, as a click does. */
async function open() {
  const item = `.task-item[data-thread-id="${conversation}"] .task-item-main`;
  await waitFor("the conversation listed", () =>
    inPage(`return $(arguments[0]) !== null;`, [item]),
  );
  await inPage(`$(arguments[0]).click(); return true;`, [item]);
}

try {
  await step("a Cursor conversation of two prompts is answered", async () => {
    await connectBothAgents(app.session, model);
    conversation = await startThread(sandbox.project, "cursor");
    assert.match(String(conversation), /^sess-/);
    await ask("第一问");
    await ask("第二问");
    await screenshot("latereplay-two-prompts.png");
  });

  await step(
    "quit and started again: the conversation opens with both turns ended, nothing running",
    async () => {
      await app.stop();
      app = await startUnderAutomation(options.app, agentEnv);
      await waitFor("the application shell", () =>
        inPage("return $('.app-shell') !== null && !!page;"),
      );
      await waitFor("both agents connected", bothConnected, 60000);
      await open();
      let shown;
      await waitFor(
        "the replayed turns",
        async () => {
          shown = await turns();
          return (
            shown?.id === conversation &&
            shown.turns.length === 2 &&
            shown.turns[1].answer !== ""
          );
        },
        30000,
      );
      // Replayed after the answer: the turns are history, not one running turn.
      assert.deepEqual(shown.turns, history);
      assert.equal(shown.running, false);
      await waitFor("no stop button", () =>
        inPage(`return $('[aria-label="停止任务"]') === null;`),
      );
      await screenshot("latereplay-reopened.png");
    },
  );

  await step(
    "the next prompt is sent at once and answered in a turn of its own",
    async () => {
      await ask("第三问");
      const text = await inPage("return document.body.innerText;");
      assert.ok(text.includes("第三问"));
      await screenshot("latereplay-answered-after-restart.png");
    },
  );

  await step(
    "Cursor disconnected and connected again: the prompt that takes the session up is answered alone",
    async () => {
      const reconnect = (kinds) =>
        inPageAsync(
          `page.reconnectRuntime({ connectedProviders: arguments[0] }).then(() => done(null), (e) => done(String(e)));`,
          [kinds],
        );
      assert.equal(await reconnect(["codex"]), null);
      await waitFor(
        "Cursor disconnected",
        async () => !(await bothConnected()),
        30000,
      );
      assert.equal(await reconnect(["codex", "cursor"]), null);
      await waitFor("Cursor connected again", bothConnected, 60000);
      assert.equal(
        await inPage("return page.state.activeThread?.id ?? null;"),
        conversation,
      );
      await ask("第四问");
      const shown = await turns();
      assert.deepEqual(
        shown.turns.map((t) => t.prompt),
        ["第一问", "第二问", "第三问", "第四问"],
      );
      await screenshot("latereplay-answered-after-reconnect.png");
    },
  );

  await step(
    "Cursor killed mid-answer: the retry, whose answer begins like the lost one, shows every word",
    async () => {
      const before = (await turns()).turns.length;
      assert.equal(
        await inPageAsync(
          `page.sendMessage(arguments[0]).then(done, (e) => done(String(e)));`,
          ["[stream 60 at 10] 数下去"],
        ),
        true,
      );
      await waitFor(
        "the answer under way",
        async () => {
          const last = (await turns()).turns.at(-1);
          return last.prompt.includes("数下去") && last.answer.includes("5 ");
        },
        30000,
      );
      await killAgent();
      let shown = await turns();
      assert.equal(shown.turns.length, before + 1);
      assert.equal(shown.turns.at(-1).status, "failed");
      const lost = shown.turns.at(-1).answer;
      const counted = Array.from({ length: 18 }, (_, i) => `${i} `).join("");
      assert.ok(counted.startsWith(lost.slice(0, 6)), lost);
      shown = await ask("[stream 18 at 20] 再数一次", counted);
      await waitFor("every number drawn", () =>
        inPage(
          `const rows = [...document.querySelectorAll('.message-row-agent')];
           return rows.length > 0 && rows.at(-1).innerText.includes('16 17');`,
        ),
      );
      await screenshot("latereplay-retry-after-kill.png");
    },
  );

  await step(
    "a tool's turn, Cursor killed while idle: the next prompt's turn is that prompt and its answer alone",
    async () => {
      const withTool = await ask("[tool] 跑个命令", "tool done");
      const items = await inPage(
        `return page.state.activeThread.turns.at(-1).items.map((i) => i.type);`,
      );
      assert.deepEqual(items, [
        "userMessage",
        "commandExecution",
        "agentMessage",
      ]);
      await ask("plain-two");
      const before = (await turns()).turns;
      await killAgent();
      const shown = await ask("after-idle-kill");
      assert.deepEqual(shown.turns.slice(0, -1), before);
      assert.equal(withTool.turns.length + 2, shown.turns.length);
      const last = await inPage(
        `return page.state.activeThread.turns.at(-1).items.map((i) => i.type);`,
      );
      assert.deepEqual(last, ["userMessage", "agentMessage"]);
      await screenshot("latereplay-after-idle-kill.png");
    },
  );

  await step(
    "nothing the application ended or adopted is left a zombie",
    async () => {
      const zombies = () => {
        const found = [];
        for (const entry of fs.readdirSync("/proc")) {
          if (!/^\d+$/.test(entry)) continue;
          let stat;
          try {
            stat = fs.readFileSync(`/proc/${entry}/stat`, "latin1");
          } catch {
            continue; // gone meanwhile
          }
          const [state, parent] = stat
            .slice(stat.lastIndexOf(")") + 2)
            .split(" ");
          if (state === "Z" && Number(parent) === app.child.pid)
            found.push(Number(entry));
        }
        return found;
      };
      await waitFor(
        "no zombie under the application",
        () => zombies().length === 0,
        30000,
      ).catch(() => {
        assert.fail(`zombies under the application: ${zombies()}`);
      });
    },
  );
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
