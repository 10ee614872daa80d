// The time a confirmed quit takes: the desktop program with the real Codex
// app-server (on the fake model service, as the shared daemon, started before
// the program as the desktop application would) and the
// scripted ACP agent as Cursor, both connected; Ctrl+Q, the exit dialog, and
// from the click on its confirmation until the process has ended. With
// --turn 1 a Codex turn streams meanwhile. Each run is a fresh program in a
// private home; what it leaves running afterwards (a Codex daemon of the run)
// is reported and then ended.
// While the exit runs, the program's descendants are listed every 20 ms: the
// helper commands it runs (their command and how long they were seen) show
// where the time goes.
//
//   node bench/exit_time.mjs --app <quellmar> [--runs 3] [--turn 0|1] [--steps 1]
// Run under `dbus-run-session -- xvfb-run -a` (bench/exit_time.sh does).

import fs from "node:fs";

import { codexProcessesOf, configurePage, pageSetup, privatePeers, startCodexDaemon } from "../tests/e2e/peers.mjs";
import {
  BOTH_CONNECTED,
  pageCalls,
  sleep,
  startUnderAutomation,
  visibleWindows,
  waitFor,
  xdotool,
} from "../tests/e2e/webdriver.mjs";

const options = { runs: "3", turn: "0", steps: "1" };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

/** pid → [ppid, command line] of every process. */
function processTable() {
  const table = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
      table.set(Number(entry), [ppid, args]);
    } catch {
      // Ended meanwhile.
    }
  }
  return table;
}

function descendants(table, root) {
  const found = [];
  const walk = (pid) => {
    for (const [child, [ppid]] of table) {
      if (ppid === pid) {
        found.push(child);
        walk(child);
      }
    }
  };
  walk(root);
  return found;
}

const shortCommand = (args) =>
  args
    .replace(/\S*\/(codex|node|ps|lsof|kill)\b/g, "$1")
    .replace(/\/\S+acp_agent\.mjs/, "acp_agent.mjs")
    .slice(0, 90);

async function oneRun(withTurn) {
  const { home, env, model, sandbox } = await privatePeers();
  await startCodexDaemon(sandbox, env);
  const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
  const { session, child } = app;
  const { inPage, inPageAsync, footer, startThread } = pageCalls(() => session);
  try {
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"), 60000);
    await configurePage(session, pageSetup(model));
    await waitFor("both agents", async () => (await footer()) === BOTH_CONNECTED, 90000);
    if (withTurn) {
      const started = await startThread(sandbox.work, "codex", "fake");
      await inPageAsync(
        `page.connection.client.request('turn/start', { threadId: arguments[0], input: [{ type: 'text', text: '[slow] 慢慢回答' }] }, 'codex')
           .then(() => done(true), (e) => done(String(e)));`,
        [started],
      );
      await waitFor("the streaming answer", () =>
        inPage("return /tick tick/.test($('.message-row-agent .agent-message')?.innerText ?? '');"),
      );
    }
    const [windowId] = await waitFor("the main window", () => visibleWindows(child.pid).length && visibleWindows(child.pid));
    xdotool("windowfocus", "--sync", windowId);
    xdotool("key", "--clearmodifiers", "ctrl+q");
    await waitFor("the exit dialog", () => inPage("return !!$('.exit-cleanup-backdrop .button-primary');"), 30000);
    const heading = await inPage("return $('#exit-cleanup-title').innerText;");
    // The click is made by the page 100 ms after the script answers (so the
    // driver's answer is not lost with the process); its time is the page's.
    const clickedAt = await inPage(
      "const at = Date.now() + 100; setTimeout(() => $('.exit-cleanup-backdrop .button-primary').click(), 100); return at;",
    );
    const seen = new Map();
    let ended = false;
    void app.exited.then(() => (ended = true));
    while (!ended) {
      const table = processTable();
      const now = Date.now() - clickedAt;
      for (const pid of descendants(table, child.pid)) {
        const key = `${pid} ${table.get(pid)[1]}`;
        const entry = seen.get(key) ?? { first: now, last: now };
        entry.last = now;
        seen.set(key, entry);
      }
      await sleep(20);
    }
    const endedAfter = Date.now() - clickedAt;
    await sleep(500);
    const left = codexProcessesOf(sandbox);
    return { heading, endedAfter, left, seen };
  } finally {
    await app.stop();
    model.stop();
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

const withTurn = options.turn === "1";
const figures = [];
for (let run = 1; run <= Number(options.runs); run += 1) {
  const { heading, endedAfter, left, seen } = await oneRun(withTurn);
  figures.push(endedAfter);
  console.log(
    `run ${run}${withTurn ? " (a Codex turn running)" : ""}: "${heading}", click to end ${endedAfter} ms` +
      (left.length > 0 ? `; left running: ${left.map((p) => shortCommand(p.args)).join(", ")}` : ""),
  );
  if (options.steps === "1") {
    const rows = [...seen]
      .filter(([key]) => !/WebKit(Web|Network)Process|acp_agent|WebKitWebDriver/.test(key))
      .sort((a, b) => a[1].first - b[1].first);
    for (const [key, { first, last }] of rows) {
      const [, ...args] = key.split(" ");
      console.log(`  ${String(first).padStart(6)} … ${String(last).padStart(6)} ms  ${shortCommand(args.join(" "))}`);
    }
  }
}
const sorted = [...figures].sort((a, b) => a - b);
console.log(`median ${sorted[Math.floor(sorted.length / 2)]} ms, min ${sorted[0]} ms, max ${sorted[sorted.length - 1]} ms`);
