// Watches, from inside the page of the real window, how a Codex answer
// streams in: the moment each batch of events carrying a delta of the answer
// reached the page's delivery entry, and how long Stop took from the press
// of the composer's button until the page showed the turn interrupted. The
// times are the page's own (performance.now()), so a WebDriver command that
// waits on a busy application changes none of them. Shared by the window
// test and bench/stream_cover.mjs.

import { spawn } from "node:child_process";
import os from "node:os";

import { configurePage, pageSetup } from "./peers.mjs";
import { sleep, waitFor } from "./webdriver.mjs";

/** The prompt that makes the fake model service stream "tick " every 100 ms for 30 s. */
export const SLOW_PROMPT = "[slow] 慢慢回答";

// Wraps the page's batch entry (the shell looks it up for every batch);
// with `lateMs` set, each batch is answered that long after it came.
// `from` starts the span the gaps are measured over; a new turn starts a new
// span, Stop ends it.
const INSTALL = `
  if (!window.__streamWatch) {
    const watch = (window.__streamWatch = { deltas: [], from: null, stopAt: null, stoppedAt: null, lateMs: 0 });
    const deliver = window.__quellmarDeliverEvents;
    window.__quellmarDeliverEvents = (batch) => {
      if (typeof batch === "string" && batch.includes("item/agentMessage/delta")) watch.deltas.push(performance.now());
      const done = deliver(batch);
      // A page whose frames come late answers late (answerLate).
      if (!watch.lateMs) return done;
      return Promise.all([done, new Promise((resolve) => setTimeout(resolve, watch.lateMs))]).then(() => undefined);
    };
  }
  return true;`;

/**
 * Sets the page up for the fake model service once the window's page is
 * there (opening the conversation `threadId`, when given) and waits until
 * Codex is connected.
 */
export async function readyForCodex(session, model, threadId) {
  await waitFor(
    "the application shell",
    () => session.execute("return document.querySelector('.app-shell') !== null && !!window.__quellmarPage;"),
    60000,
  );
  await configurePage(session, { ...pageSetup(model), activeThread: threadId });
  await waitFor(
    "Codex connected",
    async () =>
      /Codex 已连接/.test(
        await session.execute("return document.querySelector('.sidebar-connection-copy')?.innerText ?? '';"),
      ),
    60000,
  );
}

/** Starts a Codex conversation in `project` and gives its id. */
export function startCodexConversation(session, project) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__quellmarPage.startThread(arguments[0], 'fake', 'codex').then((t) => done(t && t.id), (e) => done(String(e)));`,
    [project],
  );
}

/** Installs the watch in the page (again after a reload or a restart). */
export function installStreamWatch(session) {
  return session.execute(INSTALL);
}

/** From now on the page answers each batch `ms` after it came (0: as soon as it has handled it). */
export function answerLate(session, ms) {
  return session.execute("window.__streamWatch.lateMs = arguments[0]; return true;", [ms]);
}

/**
 * Starts a turn of SLOW_PROMPT in `threadId` without waiting for the agent's
 * answer, and waits until its deltas stream into the page.
 */
export async function startSlowTurn(session, threadId, timeoutMs = 60000) {
  await session.execute(
    `const watch = window.__streamWatch;
     clearInterval(watch.stopTimer);
     watch.deltas = []; watch.from = null; watch.stopAt = null; watch.stoppedAt = null;
     window.__quellmarPage.connection.client
       .request('turn/start', { threadId: arguments[0], input: [{ type: 'text', text: arguments[1] }] }, 'codex')
       .catch((e) => { watch.failed = String(e); });
     return true;`,
    [threadId, SLOW_PROMPT],
  );
  await waitFor(
    "the answer to stream",
    async () => {
      const state = await session.execute(
        "const w = window.__streamWatch; return { n: w.deltas.length, failed: w.failed ?? null };",
      );
      if (state.failed) throw new Error(`the turn did not start: ${state.failed}`);
      return state.n >= 3;
    },
    timeoutMs,
  );
  await session.execute("window.__streamWatch.from = performance.now(); return true;");
}

/**
 * Presses the composer's Stop button and waits until the page shows the
 * turn interrupted. Returns the stream's figures: the longest time without a
 * batch of deltas from the start of the span to the press, the batches in
 * that span, and how long Stop took.
 */
export async function stopAndMeasure(session, timeoutMs = 90000) {
  const pressed = await session.execute(
    `const watch = window.__streamWatch;
     const button = document.querySelector('.stop-action');
     const turnsNow = window.__quellmarPage.state.activeThread?.turns ?? [];
     const turnId = turnsNow[turnsNow.length - 1]?.id;
     if (!button || !turnId) return false;
     watch.stopAt = performance.now();
     button.click();
     watch.stopTimer = setInterval(() => {
       const turns = window.__quellmarPage.state.activeThread?.turns ?? [];
       if (turns.find((turn) => turn.id === turnId)?.status !== 'interrupted') return;
       watch.stoppedAt = performance.now();
       clearInterval(watch.stopTimer);
     }, 10);
     return true;`,
  );
  if (!pressed) throw new Error("no Stop button while the answer streams");
  await waitFor(
    "the turn to show it was stopped",
    () => session.execute("return window.__streamWatch.stoppedAt !== null;"),
    timeoutMs,
    100,
  );
  return streamFigures(session);
}

/** The figures of the span so far (stopMs null while Stop has not taken effect). */
export function streamFigures(session) {
  return session.execute(
    `const { deltas, from, stopAt, stoppedAt } = window.__streamWatch;
     const end = stopAt ?? performance.now();
     const span = deltas.filter((t) => t >= from && t <= end);
     let longest = 0, last = from;
     for (const t of [...span, end]) { longest = Math.max(longest, t - last); last = t; }
     return { longestGapMs: Math.round(longest), batches: span.length, spanMs: Math.round(end - from),
              stopMs: stoppedAt === null ? null : Math.round(stoppedAt - stopAt) };`,
  );
}

/**
 * Maps another X window over the part `geometry` (WxH+X+Y) of the screen for
 * `ms`, with the x11 window tool, over the window of the process `pid`.
 */
export async function coverWindow(tool, pid, geometry, ms) {
  const cover = spawn(tool, ["cover", String(pid), geometry], { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise((resolve) => cover.once("exit", resolve));
  await new Promise((resolve, reject) => {
    cover.stdout.once("data", resolve);
    cover.once("exit", (code) => reject(new Error(`the covering window's tool ended with ${code}`)));
  });
  await sleep(ms);
  cover.stdin.end();
  await ended;
}

/** A busy loop on every core until `stop()`. */
export function busyCores(count = os.availableParallelism()) {
  const loops = Array.from({ length: count }, () =>
    spawn(process.execPath, ["-e", "for (;;) {}"], { stdio: "ignore" }),
  );
  return {
    count,
    stop() {
      for (const loop of loops) loop.kill("SIGKILL");
    },
  };
}
