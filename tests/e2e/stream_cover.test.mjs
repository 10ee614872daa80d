// An answer of the real Codex app server (on the fake model service, a delta
// every 100 ms) streams into the real window with every core of the machine
// busy, and the deltas go on reaching the page, and Stop ends the turn:
//  - while another X window covers part of the window for 3 s, and after;
//  - while the window has a redraw pending on every turn of its main loop
//    (busy_redraw, preloaded into the program: each frame as costly as
//    frames come, as when the X server paints late);
//  - while the page answers each batch of events 5 s late;
//  - after the program, its window repainting all the time, was quit and
//    started again on the same display, covered again.
// Screenshots are kept.
//
//   node stream_cover.test.mjs --app <quellmar> --x11-tool <x11_window_tool> --busy-redraw <busy_redraw.so>
//        --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset"`.
// Exits 77 (skipped) without the peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { skipWithoutPeers, privatePeers } from "./peers.mjs";
import {
  answerLate,
  busyCores,
  coverWindow,
  installStreamWatch,
  readyForCodex,
  startCodexConversation,
  startSlowTurn,
  stopAndMeasure,
} from "./stream_watch.mjs";
import {
  commandLineOptions,
  sleep,
  startUnderAutomation,
  stepRunner,
  waitFor,
} from "./webdriver.mjs";

const options = commandLineOptions();
skipWithoutPeers();

// Stalled, the deltas were held back for 5 to 44 s and Stop for as long; a
// 2-core machine with every core busy keeps a healthy stream well under these.
const LONGEST_GAP_MS = 3000;
const STOP_MS = 10000;
const QUIT_MS = 20000;
// The part of the 1920x1080 screen the other window covers: the lower right
// of the application's window, past the screen's edge.
const COVER = "1200x800+720+720";
const COVER_MS = 3000;
const LATE_ANSWER_MS = 5000;

const { step, finish } = stepRunner();
const { home, env, model, sandbox } = await privatePeers();
// While this file exists the program's window repaints all the time.
const busyRedraw = path.join(home, "busy-redraw");
const appEnv = {
  ...env,
  ...sandbox.env,
  LD_PRELOAD: path.resolve(options["busy-redraw"]),
  QUELLMAR_TEST_BUSY_REDRAW: busyRedraw,
};
const busy = busyCores();
let app = await startUnderAutomation(options.app, appEnv);
let thread;

/** The model's streams that Codex closed (each Stop closes the one under way). */
const closedStreams = () => model.reports.filter((line) => /^slow closed \d+$/.test(line)).length;

const screenshot = (name) => app.session.screenshot(path.join(options.artifacts, `stream-cover-${name}.png`));

/**
 * Streams for 1.5 s, runs `during`, streams 2 s more and stops (`during` may
 * leave its condition in place until `after`): the deltas and Stop are
 * checked over the whole span.
 */
async function streamThrough(name, during, after = async () => {}) {
  const { session } = app;
  await installStreamWatch(session);
  const closedBefore = closedStreams();
  await startSlowTurn(session, thread);
  await sleep(1500);
  await during();
  await sleep(2000);
  await screenshot(name);
  let figures;
  try {
    figures = await stopAndMeasure(session);
  } finally {
    await after();
  }
  console.log(`# ${name}: ${JSON.stringify(figures)}`);
  assert.ok(figures.longestGapMs < LONGEST_GAP_MS, `deltas stopped reaching the page for ${figures.longestGapMs} ms`);
  assert.ok(figures.stopMs < STOP_MS, `Stop took ${figures.stopMs} ms`);
  await waitFor("the model's stream to be closed", () => closedStreams() > closedBefore, 20000);
  await waitFor("the badge", () =>
    session.execute(
      `return document.querySelector('.task-item[data-thread-id="' + arguments[0] + '"] .task-status')?.innerText.trim() === '已中断';`,
      [thread],
    ),
  );
  await screenshot(`${name}-stopped`);
}

const cover = () => coverWindow(options["x11-tool"], app.child.pid, COVER, COVER_MS);
const repaintAllTheTime = async () => fs.writeFileSync(busyRedraw, "");
const repaintAsNeeded = async () => fs.rmSync(busyRedraw, { force: true });

try {
  await step("a Codex conversation opens in the window", async () => {
    await readyForCodex(app.session, model);
    thread = await startCodexConversation(app.session, sandbox.project);
    assert.match(thread, /^[0-9a-f-]{36}$/);
  });

  await step(`the answer streams while a window covers part of it and after (${busy.count} cores busy)`, () =>
    streamThrough("covered", cover),
  );

  await step("the answer streams and stops while the window repaints all the time", () =>
    streamThrough("busy-redraw", repaintAllTheTime, repaintAsNeeded),
  );

  await step("the answer streams and stops while the page answers each batch late", () =>
    streamThrough(
      "late-answers",
      async () => {
        await answerLate(app.session, LATE_ANSWER_MS);
        await sleep(LATE_ANSWER_MS + 1000);
      },
      () => answerLate(app.session, 0),
    ),
  );

  await step(
    "a window repainting all the time quits, and after a start on the same display the answer streams",
    async () => {
      const { child, exited } = app;
      await repaintAllTheTime();
      const asked = Date.now();
      child.kill("SIGTERM");
      const ended = await Promise.race([exited, sleep(QUIT_MS).then(() => null)]);
      await repaintAsNeeded();
      assert.ok(ended, `the program did not end within ${QUIT_MS} ms of SIGTERM`);
      console.log(`# quit: ${Date.now() - asked} ms`);
      await app.stop();
      app = await startUnderAutomation(options.app, appEnv);
      await readyForCodex(app.session, model, thread);
      await waitFor(
        "the conversation open",
        () => app.session.execute("return window.__quellmarPage.state.activeThread?.id === arguments[0];", [thread]),
        60000,
      );
      await streamThrough("restarted", cover);
    },
  );
} finally {
  busy.stop();
  await repaintAsNeeded();
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
