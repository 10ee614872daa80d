// Events delivered to the page of the real window, with the real interface:
// the ACP agent of tests/peers (as Cursor) streams --events answer chunks
// ("0 ", "1 ", …; every --paragraph-th ends a paragraph instead, 0 for one
// paragraph) at --rate a second into an open conversation, and we report
//  - events the agent sent, and those the page received (counted at its
//    delivery entries, in order: a gap, a repeat or a swap is counted as
//    such), and whether the answer's text held and drawn is exactly the
//    chunks in order;
//  - the calls that carried them into the page (the page's count; the
//    shell's batches and script calls, counted in the application);
//  - the UI process's main loop: the longest gap between turns of a 1 ms
//    default-priority timer inside the application, from the start of the
//    turn until the last chunk was drawn (bench/page_delivery_probe.cpp);
//  - from outside: the longest round trip of a trivial WebDriver script
//    (reading the page's count), polled back to back during the stream (it passes through the UI
//    process's main loop and the page's thread);
//  - the page: the time its frame work took (the deltas buffered since the
//    last frame applied and the conversation drawn again), the longest
//    animation frame and the longest gap between turns of a 1 ms page timer
//    (clamped by the browser to 4 ms);
//  - the CPU time of the application and of the web process (all threads,
//    and the main thread of each).
// Each run measures two roads on the same build: "batches" (the shell as it
// is: one call at a time, the next with what gathered once the page has run
// it) and "one call per event" (the probe splits
// every batch into one script call per event, through the page's
// single-event entry: the way events reached the page before batching).
//
//   node bench/page_delivery.mjs --app <quellmar> --probe <page_delivery_probe.so>
//        [--events 30000] [--rate 10000] [--paragraph 50] [--runs 3] [--roads batches,one-call-per-event]
//        [--keep <prefix>]   (keeps the probe's lines as <prefix>-<road>.log)
// Run under `dbus-run-session -- xvfb-run -a` (bench/page_delivery.sh does).

import fs from "node:fs";
import path from "node:path";

import { agentSandbox, configurePage, makeAcpConversation, startFakeModel } from "../tests/e2e/peers.mjs";
import { commandLineOptions, privateEnvironment, startUnderAutomation, waitFor } from "../tests/e2e/webdriver.mjs";

const options = {
  events: "30000",
  rate: "10000",
  paragraph: "50",
  runs: "3",
  roads: "batches,one-call-per-event",
  ...commandLineOptions(),
};
const events = Number(options.events);
const paragraph = Number(options.paragraph);
const rate = Number(options.rate);
const roads = options.roads.split(",");
if (!options.app || !options.probe) throw new Error("--app and --probe are needed");
const probeLibrary = path.resolve(options.probe);
// How long the page may go on after the agent's last chunk before what has
// not arrived counts as lost.
const SETTLE_MS = 60_000;

const rows = (id) => `.task-item[data-thread-id="${id}"] .task-item-main`;

// Installed in the page before the turn starts. Wraps both delivery entries
// (whichever the shell calls) and starts the page's timers.
const INSTALL_PROBE = `
  const stats = (window.__benchDelivery = {
    calls: 0, deltas: 0, largest: 0, next: 0, gaps: 0, repeats: 0, entryMs: 0, longestEntry: 0,
    flushes: 0, flushMs: 0, longestFlush: 0,
    longestFrame: 0, longestTimerGap: 0, frames: 0, running: true,
  });
  // A chunk of the stream: "<n> " or "<n>\\n\\n" as the delta of an answer,
  // in a batch (where the payload is an escaped string) or alone.
  const chunk = /\\\\?"delta\\\\?":\\\\?"(\\d+)(?: |(?:\\\\{1,2}n){2})\\\\?"/g;
  const count = (text) => {
    let found = 0;
    for (const match of text.matchAll(chunk)) {
      const n = Number(match[1]);
      if (n === stats.next) stats.next += 1;
      else if (n < stats.next) stats.repeats += 1;
      else { stats.gaps += n - stats.next; stats.next = n + 1; }
      found += 1;
    }
    if (found) {
      stats.calls += 1;
      stats.deltas += found;
      stats.largest = Math.max(stats.largest, found);
    }
  };
  // The time the page's own entries take (their synchronous part: parsing
  // and the listeners; drawing comes later).
  const timed = (deliver) => (...args) => {
    const t0 = performance.now();
    try {
      return deliver(...args);
    } finally {
      const spent = performance.now() - t0;
      stats.entryMs += spent;
      stats.longestEntry = Math.max(stats.longestEntry, spent);
    }
  };
  // The page's frame work: the deltas buffered since the last frame applied
  // and the conversation drawn again (React renders a change of the page's
  // store before the frame's task ends, so a microtask queued after the
  // callback runs once that is done).
  const env = window.__quellmarPage.env;
  const requestFrame = env.requestFrame;
  env.requestFrame = (callback) =>
    requestFrame(() => {
      const t0 = performance.now();
      callback();
      queueMicrotask(() => {
        const spent = performance.now() - t0;
        stats.flushes += 1;
        stats.flushMs += spent;
        stats.longestFlush = Math.max(stats.longestFlush, spent);
      });
    });
  const batch = timed(globalThis.__quellmarDeliverEvents);
  globalThis.__quellmarDeliverEvents = (text) => { count(text); return batch(text); };
  const single = timed(globalThis.__quellmarDeliverEvent);
  globalThis.__quellmarDeliverEvent = (name, payload) => { count(payload); return single(name, payload); };
  let lastFrame = performance.now();
  const frame = (now) => {
    stats.longestFrame = Math.max(stats.longestFrame, now - lastFrame);
    lastFrame = now;
    stats.frames += 1;
    if (stats.running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let lastTick = performance.now();
  const tick = () => {
    const now = performance.now();
    stats.longestTimerGap = Math.max(stats.longestTimerGap, now - lastTick);
    lastTick = now;
    if (stats.running) setTimeout(tick, 1);
  };
  setTimeout(tick, 1);
  return true;`;

// What the page holds and shows of the answer, checked against the chunks.
const CHECK_ANSWER = `
  const [threadId, events, paragraph] = arguments;
  const piece = (i) => i + (paragraph && (i + 1) % paragraph === 0 ? '\\n\\n' : ' ');
  const expected = Array.from({ length: events }, (_, i) => piece(i)).join('');
  const thread = window.__quellmarPage.state.activeThread;
  const items = thread?.id === threadId ? thread.turns.at(-1)?.items ?? [] : [];
  const held = items.filter((i) => i.type === 'agentMessage').map((i) => i.text).join('');
  const answers = document.querySelectorAll('.message-list .agent-message');
  const paragraphs = answers.length ? answers[answers.length - 1].querySelectorAll('p') : [];
  const drawn = [...paragraphs].map((p) => p.textContent).join(' ');
  const words = (text) => text.trim().split(/\\s+/).join(' ');
  return { held: held === expected, drawn: words(drawn) === words(expected), heldChars: held.length };`;

/** CPU seconds (user + system) `pid` (or its thread `tid`) has used so far; 0 once it is gone. */
function cpuSeconds(pid, tid) {
  try {
    const fields = fs.readFileSync(tid ? `/proc/${pid}/task/${tid}/stat` : `/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
    // utime and stime are the 12th and 13th fields after the name, in ticks of 1/100 s.
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

/** The web process the application started for its page. */
function webProcessOf(appPid) {
  for (const entry of fs.readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const parent = fs.readFileSync(`/proc/${entry}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[1];
      if (Number(parent) === appPid && fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").includes("WebKitWebProcess")) {
        return Number(entry);
      }
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

async function measure(model, road) {
  const { home, env } = privateEnvironment();
  const sandbox = agentSandbox(path.join(home, "agents"), model);
  const threadId = await makeAcpConversation(sandbox, ["短会话"]);
  const probeLog = path.join(home, "probe.log");
  const agentLog = path.join(home, "agent.log");
  const app = await startUnderAutomation(options.app, {
    ...env,
    ...sandbox.env,
    FAKE_ACP_LOG: agentLog,
    LD_PRELOAD: probeLibrary,
    QUELLMAR_BENCH_PROBE_LOG: probeLog,
    QUELLMAR_BENCH_ONE_CALL_PER_EVENT: road === "one-call-per-event" ? "1" : "0",
  });
  const { session } = app;
  try {
    await waitFor("the page state", () => session.execute("return !!window.__quellmarPage;"));
    await configurePage(session, {
      configs: { codex: [], cursor: [{ id: "cursor-main", name: "Cursor" }], grok: [] },
      settings: { provider: "cursor", connectedProviders: ["cursor"] },
      activeThread: threadId,
    });
    await waitFor(
      "Cursor",
      () => session.execute("return document.querySelector('.sidebar-connection-copy')?.innerText.trim() === 'Cursor 已连接';"),
      60000,
    );
    await waitFor("the conversation in the list", () => session.execute(`return !!document.querySelector(arguments[0]);`, [rows(threadId)]));
    await session.execute(`document.querySelector(arguments[0]).click(); return true;`, [rows(threadId)]);
    await waitFor(
      "the conversation open",
      () =>
        session.execute(
          `const state = window.__quellmarPage.state;
           return state.selectingThreadId === null && state.activeThread?.id === arguments[0]
             && document.querySelectorAll('.message-list-row > .message-row').length >= 2;`,
          [threadId],
        ),
      60000,
    );
    // The page's frames (and the main loop's gaps) in a second before the
    // stream, for comparison.
    const idleAt = Date.now();
    const idleFrames = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const t0 = performance.now();
       let frames = 0, longest = 0, last = t0;
       const frame = (now) => {
         frames += 1;
         longest = Math.max(longest, now - last);
         last = now;
         if (now - t0 < 1000) requestAnimationFrame(frame);
         else done({ frames, longest });
       };
       requestAnimationFrame(frame);`,
    );
    if (!(await session.execute(INSTALL_PROBE))) throw new Error("the probe did not install");

    const webPid = webProcessOf(app.child.pid);
    // The processes' threads, and the main threads (the page's and the shell's).
    const cpuNow = () => [
      cpuSeconds(app.child.pid),
      cpuSeconds(app.child.pid, app.child.pid),
      webPid ? cpuSeconds(webPid) : NaN,
      webPid ? cpuSeconds(webPid, webPid) : NaN,
    ];
    const cpuBefore = cpuNow();
    const startedAt = Date.now();
    await session.execute(
      `window.__quellmarPage.connection.client.request('turn/start', {
         threadId: arguments[0], input: [{ type: 'text', text: arguments[1] }],
       }, 'cursor').catch((e) => { window.__benchDelivery.error = String(e); });
       return true;`,
      [threadId, `[stream ${events} at ${rate}${paragraph ? ` paragraphs of ${paragraph}` : ""}]`],
    );
    // Polled back to back: each poll is one WebDriver round trip.
    let longestRoundTrip = 0;
    let polls = 0;
    let status;
    let agentDoneAt = null;
    for (;;) {
      const sent = performance.now();
      status = await session.execute(
        `const s = window.__benchDelivery;
         // The answer's text is read only once every chunk has arrived.
         const answers = s.deltas >= arguments[1] ? document.querySelectorAll('.message-list .agent-message p') : [];
         const drawn = answers.length ? ' ' + answers[answers.length - 1].textContent.trimEnd() : '';
         return { deltas: s.deltas, error: s.error ?? null, drawnLast: drawn.endsWith(' ' + arguments[0]) };`,
        [String(events - 1), events],
      );
      longestRoundTrip = Math.max(longestRoundTrip, performance.now() - sent);
      polls += 1;
      if (status.error) throw new Error(`the turn failed: ${status.error}`);
      if (status.deltas >= events && status.drawnLast) break;
      if (agentDoneAt === null && fs.existsSync(agentLog) && fs.readFileSync(agentLog, "utf8").includes('"stream"')) {
        agentDoneAt = Date.now();
      }
      if (agentDoneAt !== null && Date.now() - agentDoneAt > SETTLE_MS) break;
      if (Date.now() - startedAt > (events / rate) * 1000 + 2 * SETTLE_MS) throw new Error("the agent never finished");
    }
    const endedAt = Date.now();
    const [ui, uiMain, web, webMain] = cpuNow().map((seconds, i) => seconds - cpuBefore[i]);
    const cpu = { ui, uiMain, web, webMain, wall: (endedAt - startedAt) / 1000 };
    const page = await session.execute(
      `const s = window.__benchDelivery; s.running = false;
       const { running, error, ...rest } = s; return rest;`,
    );
    const answer = await session.execute(CHECK_ANSWER, [threadId, events, paragraph]);
    await waitFor("the agent's report", () => fs.existsSync(agentLog) && fs.readFileSync(agentLog, "utf8").includes('"stream"'));
    const stream = fs
      .readFileSync(agentLog, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => JSON.parse(line))
      .find((entry) => entry.event === "stream");
    if (options.keep) fs.copyFileSync(probeLog, `${options.keep}-${road}.log`);
    // The probe's slices that end inside the stream (a slice is 100 ms).
    const lines = fs
      .readFileSync(probeLog, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => line.split(" ").map(Number));
    const idleLoopGap = Math.max(0, ...lines.filter(([at]) => at > idleAt + 100 && at <= startedAt).map(([, gap]) => gap / 1000));
    const slices = lines.filter(([at]) => at > startedAt && at <= endedAt + 100);
    const loop = slices.reduce(
      (sum, [, gap, turns, batches, calls]) => ({
        longestGap: Math.max(sum.longestGap, gap / 1000),
        turns: sum.turns + turns,
        batches: sum.batches + batches,
        calls: sum.calls + calls,
      }),
      { longestGap: 0, turns: 0, batches: 0, calls: 0 },
    );
    return {
      road,
      sent: stream.sent,
      sendingMs: stream.lastAt - stream.firstAt,
      drawnAfterMs: endedAt - stream.lastAt,
      page,
      cpu,
      idleFrames,
      idleLoopGap,
      answer,
      loop,
      longestRoundTrip,
      polls,
    };
  } finally {
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const model = await startFakeModel();
const results = [];
try {
  for (let run = 1; run <= Number(options.runs); run++) {
    for (const road of roads) {
      const r = await measure(model, road);
      results.push(r);
      const ms = (value) => `${value.toFixed(1)} ms`;
      const lost = r.sent - r.page.deltas;
      console.log(
        `run ${run}, ${r.road}: sent ${r.sent} in ${r.sendingMs} ms (${Math.round((r.sent * 1000) / r.sendingMs)}/s); ` +
          `page counted ${r.page.deltas} (lost ${lost}, gaps ${r.page.gaps}, repeats ${r.page.repeats}); ` +
          `answer held ${r.answer.held ? "exact" : "WRONG"}, drawn ${r.answer.drawn ? "exact" : "WRONG"}, ` +
          `${r.drawnAfterMs} ms after the last chunk was sent\n` +
          `  calls into the page ${r.page.calls} (${(r.page.deltas / Math.max(1, r.page.calls)).toFixed(1)} chunks a call, ` +
          `at most ${r.page.largest}); shell batches ${r.loop.batches}, script calls ${r.loop.calls}; ` +
          `the page's entries ran ${ms(r.page.entryMs)} in all, at most ${ms(r.page.longestEntry)} a call\n` +
          `  UI main loop: longest gap of its 1 ms timer ${ms(r.loop.longestGap)} (${r.loop.turns} turns); ` +
          `longest WebDriver round trip ${ms(r.longestRoundTrip)} (${r.polls} polls); ` +
          `its longest gap in a second before the stream ${ms(r.idleLoopGap)}\n` +
          `  CPU in the ${r.cpu.wall.toFixed(2)} s from the turn's start until all was drawn: UI process ` +
          `${r.cpu.ui.toFixed(2)} s (main thread ${r.cpu.uiMain.toFixed(2)} s), ` +
          `web process ${r.cpu.web.toFixed(2)} s (main thread ${r.cpu.webMain.toFixed(2)} s)\n` +
          `  page: frame work (deltas applied, conversation drawn) ${r.page.flushes} times, ${ms(r.page.flushMs)} in all, ` +
          `at most ${ms(r.page.longestFlush)}; longest frame ${ms(r.page.longestFrame)} (${r.page.frames} frames), ` +
          `longest gap of its 1 ms timer ${ms(r.page.longestTimerGap)}; ` +
          `a second before the stream: ${r.idleFrames.frames} frames, longest ${ms(r.idleFrames.longest)}`,
      );
    }
  }
} finally {
  model.stop();
}
const faults = results.filter((r) => r.page.deltas !== r.sent || r.page.gaps || r.page.repeats || !r.answer.held || !r.answer.drawn);
if (faults.length) {
  console.log(`${faults.length} run(s) lost, repeated or reordered chunks`);
  process.exitCode = 1;
}
