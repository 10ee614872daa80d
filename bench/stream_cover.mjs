// A Codex answer streaming into the real window: the real Codex app server
// of tests/peers on the fake model service, a delta every 100 ms. For each
// turn, the longest time the page went without a batch of the answer's
// deltas (counted at its delivery entry, from the stream's start to Stop) and
// the time from the Stop button's press until the page showed the turn
// interrupted; in a fresh window, while and after another X window covers
// part of it for 3 s, and after the program is quit and started again on the
// same display (the quit's time too); on the machine as it is, then with a
// busy loop on every core. Beside each row: the load average, and the CPU
// the X server, the application and its web process spent per second of
// the turn. With --busy-redraw (tests/e2e/busy_redraw.cpp, preloaded), a
// row more: while the window has a redraw pending on every turn of its main
// loop, each frame as costly as frames come.
//
//   node bench/stream_cover.mjs --app <quellmar> --x11-tool <x11_window_tool>
//        [--busy-redraw <busy_redraw.so>] [--turns 2] [--stream-ms 8000] [--loads idle,busy]
// Run under `dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset"`
// (bench/stream_cover.sh does).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { agentSandbox, codexBinary, startFakeModel } from "../tests/e2e/peers.mjs";
import {
  busyCores,
  coverWindow,
  installStreamWatch,
  readyForCodex,
  startCodexConversation,
  startSlowTurn,
  stopAndMeasure,
  streamFigures,
} from "../tests/e2e/stream_watch.mjs";
import {
  commandLineOptions,
  privateEnvironment,
  sleep,
  startUnderAutomation,
  waitFor,
} from "../tests/e2e/webdriver.mjs";

const options = { turns: "2", "stream-ms": "8000", loads: "idle,busy", ...commandLineOptions() };
if (!options.app || !options["x11-tool"]) throw new Error("--app and --x11-tool are needed");
if (!codexBinary()) throw new Error("the Codex app server of tests/peers is not installed (npm ci in tests/peers)");
const TURNS = Number(options.turns);
const STREAM_MS = Number(options["stream-ms"]);
const COVER = "1200x800+720+720";
const COVER_MS = 3000;
const CLOCK_TICKS = 100;
// How long a row waits for Stop to take effect.
const STOP_WAIT_MS = 60000;

/** CPU seconds a process has spent (user and system), or null once gone. */
function cpuSeconds(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
  } catch {
    return null;
  }
}

/** Processes by their kernel name (15 characters at most). */
function processesNamed(name, parent) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (comm === name && (parent === undefined || ppid === parent)) found.push(Number(entry));
    } catch {
      // gone
    }
  }
  return found;
}

// The X server of this display: xvfb-run's Xvfb, our parent's child.
const display = (process.env.DISPLAY ?? "").replace(/^:/, "").split(".")[0];
const xServer = processesNamed("Xvfb").find((pid) =>
  fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes(`:${display}`),
);

const { home, env } = privateEnvironment();
const model = await startFakeModel();
const sandbox = agentSandbox(path.join(home, "agents"), model);
let app;
let thread;
const rows = [];

// While this file exists the program's window repaints all the time.
const busyRedraw = path.join(home, "busy-redraw");
const appEnv = { ...env, ...sandbox.env };
if (options["busy-redraw"]) {
  Object.assign(appEnv, { LD_PRELOAD: path.resolve(options["busy-redraw"]), QUELLMAR_TEST_BUSY_REDRAW: busyRedraw });
}

async function startApp(first) {
  app = await startUnderAutomation(options.app, appEnv);
  const { session } = app;
  await readyForCodex(session, model, first ? undefined : thread);
  if (first) {
    thread = await startCodexConversation(session, sandbox.project);
  } else {
    await waitFor(
      "the conversation",
      () => session.execute("return window.__quellmarPage.state.activeThread?.id === arguments[0];", [thread]),
      60000,
    );
  }
}

/** One streamed turn, Stop at its end; `during` runs while it streams. */
async function turn(load, when, during) {
  const { session, child } = app;
  await installStreamWatch(session);
  const [webProcess] = processesNamed("WebKitWebProces", child.pid);
  const before = { x: cpuSeconds(xServer), app: cpuSeconds(child.pid), web: cpuSeconds(webProcess), at: Date.now() };
  await startSlowTurn(session, thread);
  await during();
  let figures;
  try {
    figures = await stopAndMeasure(session, STOP_WAIT_MS);
  } catch {
    // Stop has not taken effect: the row says so, and the window gets its
    // ordinary painting back before the next turn.
    fs.rmSync(busyRedraw, { force: true });
    figures = { ...(await streamFigures(session)), stopMs: `> ${STOP_WAIT_MS}` };
    await waitFor(
      "the turn to end",
      () => session.execute("return window.__streamWatch.stoppedAt !== null;"),
      120000,
      200,
    ).catch(() => {});
  }
  const seconds = (Date.now() - before.at) / 1000;
  const share = (pid, was) => {
    const now = cpuSeconds(pid);
    return now === null || was === null ? "-" : `${Math.round(((now - was) / seconds) * 100)}%`;
  };
  const row = {
    load,
    when,
    longestGapMs: figures.longestGapMs,
    stopMs: figures.stopMs,
    batches: figures.batches,
    spanMs: figures.spanMs,
    loadavg: os.loadavg()[0].toFixed(1),
    cpuX: share(xServer, before.x),
    cpuApp: share(child.pid, before.app),
    cpuWeb: share(webProcess, before.web),
  };
  rows.push(row);
  console.log(JSON.stringify(row));
  // The agent settles the stopped turn before the next starts.
  await sleep(1500);
}

console.log(`${os.cpus().length} cores; X server ${xServer ?? "not found"}`);
try {
  for (const load of options.loads.split(",")) {
    const busy = load === "busy" ? busyCores() : null;
    try {
      await startApp(rows.length === 0);
      for (let n = 0; n < TURNS; n++) await turn(load, "fresh window", () => sleep(STREAM_MS));
      for (let n = 0; n < TURNS; n++) {
        await turn(load, "covered for 3 s", async () => {
          await sleep(1500);
          await coverWindow(options["x11-tool"], app.child.pid, COVER, COVER_MS);
          await sleep(STREAM_MS - 1500);
        });
      }
      if (options["busy-redraw"]) {
        for (let n = 0; n < TURNS; n++) {
          try {
            await turn(load, "window repainting all the time", async () => {
              await sleep(1500);
              fs.writeFileSync(busyRedraw, "");
              await sleep(STREAM_MS - 1500);
            });
          } finally {
            fs.rmSync(busyRedraw, { force: true });
          }
        }
      }
      const quitAt = Date.now();
      app.child.kill("SIGTERM");
      await Promise.race([app.exited, sleep(60000)]);
      const quitMs = Date.now() - quitAt;
      console.log(JSON.stringify({ load, quitMs, loadavg: os.loadavg()[0].toFixed(1) }));
      rows.push({ load, when: "quit (SIGTERM to exit)", quitMs });
      await app.stop();
      await startApp(false);
      for (let n = 0; n < TURNS; n++) await turn(load, "after a restart", () => sleep(STREAM_MS));
      await app.stop();
    } finally {
      busy?.stop();
    }
  }
} finally {
  await app?.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

console.log("\n| load | when | longest gap | Stop took | batches | load avg | CPU X / app / web |");
console.log("|---|---|---|---|---|---|---|");
for (const r of rows) {
  if (r.quitMs !== undefined) console.log(`| ${r.load} | ${r.when} | | | | | quit took ${r.quitMs} ms |`);
  else {
    console.log(
      `| ${r.load} | ${r.when} | ${r.longestGapMs} ms | ${r.stopMs} ms | ${r.batches} in ${r.spanMs} ms | ${r.loadavg} | ${r.cpuX} / ${r.cpuApp} / ${r.cpuWeb} |`,
    );
  }
}
