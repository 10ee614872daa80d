// A long conversation in Chromium, on the built page with a shell played
// inside the page (answers without a round trip), with realistic turns from
// ui/state/fixtures/long-conversation.ts at 100, 1,000 and 5,000 turns:
//  - open: from the click on the conversation until its first rows are painted;
//  - keystrokes in the composer with the conversation open (keydown until the
//    frame after it is painted), median and max;
//  - the longest frame while 10,000 deltas stream into a new answer, and the
//    longest from the turn's end until its answer is settled (the page reads
//    the whole conversation again then);
//  - the longest frame while the list is scrolled from top to bottom, a
//    screenful per frame, right after the stream (older turns may still be
//    coming in above) and again once every turn has been read;
// and the growth fit k of each figure (figure ∝ turns^k).
//
//   node bench/long_conversation.mjs [--sizes 100,1000,5000] [--runs 3] [--keys 40]
//        [--deltas 10000] [--scroll 5000] [--dist <page build>] [--profile <dir>]
//        [--whole 1] [--frames N]
//
// --whole 1 plays an agent that cannot list turns: every read of a
// conversation answers it whole, and a turn listing is refused.
//
// --profile writes a CPU profile and a trace of the largest size's opening
// with the keystrokes typed right after it, of its streaming and of both
// scrolls (DevTools protocol) into <dir>, from a page built without minifying.
//
// --frames N prints, for streaming and for scrolling, the N longest animation
// frames as the browser saw them (long-animation-frame entries: scripts, their
// invokers and time, style and layout), also from a page built without
// minifying.

import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { growth, median } from "./figures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../ui");
const fromUi = createRequire(path.join(uiDir, "package.json"));
const { chromium } = fromUi("playwright-core");
const ts = fromUi("typescript");

const options = {
  sizes: "100,1000,5000",
  runs: "3",
  keys: "40",
  deltas: "10000",
  scroll: "5000",
  dist: "",
  profile: "",
  whole: "",
  frames: "",
};
for (let i = 2; i < process.argv.length; i += 2)
  options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const sizes = options.sizes.split(",").map(Number);

// The fixture generator, read as plain JavaScript.
const source = fs.readFileSync(
  path.join(uiDir, "state/fixtures/long-conversation.ts"),
  "utf8",
);
const fixtureJs = ts.transpileModule(source, {
  compilerOptions: {
    module: ts.ModuleKind.ESNext,
    target: ts.ScriptTarget.ES2022,
  },
});
const fixtureFile = path.join(
  os.tmpdir(),
  `long-conversation-${process.pid}.mjs`,
);
fs.writeFileSync(fixtureFile, fixtureJs.outputText);
const fixture = await import(pathToFileURL(fixtureFile).href);
fs.rmSync(fixtureFile);

// The page build.
let dist = options.dist;
let builtHere = false;
if (!dist) {
  const { build } = await import(pathToFileURL(fromUi.resolve("vite")).href);
  dist = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-bench-page-"));
  builtHere = true;
  await build({
    configFile: path.join(uiDir, "vite.config.ts"),
    root: uiDir,
    logLevel: "warn",
    // Profiles name the page's own functions.
    build: {
      outDir: dist,
      emptyOutDir: true,
      minify: !options.profile && !options.frames,
    },
  });
}
const files = new Map();
const walk = (dir, prefix = "") => {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) walk(path.join(dir, entry.name), rel);
    else files.set(rel, path.join(dir, entry.name));
  }
};
walk(dist);
files.set("/", path.join(dist, "index.html"));

// Conversations as the agent answers them, as JSON text.
const SHORT = "short";
const conversations = new Map([
  [SHORT, JSON.stringify(fixture.longConversation(1, { id: SHORT }))],
]);
for (const n of sizes)
  conversations.set(`long-${n}`, JSON.stringify(fixture.longConversation(n)));
const listed = [...conversations.keys()].map((id, i) => {
  const { turns: _turns, ...summary } = JSON.parse(conversations.get(id));
  return { ...summary, updatedAt: 1_900_000_000 - i };
});

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
};
const server = http.createServer((request, response) => {
  const url = new URL(request.url ?? "/", "http://127.0.0.1");
  const conversation =
    url.pathname.startsWith("/bench/") &&
    conversations.get(url.pathname.slice(7));
  if (conversation)
    return response
      .writeHead(200, { "content-type": "application/json" })
      .end(conversation);
  const file = files.get(url.pathname);
  if (!file) return response.writeHead(404).end();
  response.writeHead(200, {
    "content-type": TYPES[path.extname(file)] ?? "application/octet-stream",
  });
  response.end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

// The shell inside the page: the bridge's channel answered by a table of
// commands; conversations are fetched from the bench's server beforehand.
function shellInPage({ listed, wholeOnly }) {
  // Each conversation as the agent keeps it: its record without turns and
  // each turn, as text, answered as the agent answers (whole, without its
  // turns, or a page of turns in either direction from a cursor).
  const held = new Map();
  window.__benchLoad = async (ids) => {
    for (const id of ids) {
      const text = await (await fetch(`/bench/${id}`)).text();
      const { turns, ...thread } = JSON.parse(text);
      held.set(id, {
        text,
        bare: JSON.stringify({ ...thread, turns: [] }),
        turns: turns.map((turn) => JSON.stringify(turn)),
      });
    }
  };
  const turnsPage = ({ turns }, { limit, sortDirection, cursor }) => {
    const from = cursor ? Number(cursor) : 0;
    const size = limit ?? turns.length;
    // A page newest first is cut from the end, without copying the whole conversation.
    const data =
      sortDirection === "desc"
        ? turns
            .slice(Math.max(0, turns.length - from - size), turns.length - from)
            .reverse()
        : turns.slice(from, from + size);
    const next =
      from + data.length < turns.length ? `"${from + data.length}"` : "null";
    if (sortDirection === "desc" && next === "null")
      window.__benchAllListed = true;
    return `{"ok":true,"value":{"data":[${data.join(",")}],"nextCursor":${next}}}`;
  };
  const ok = (value) => JSON.stringify({ ok: true, value: value ?? null });
  const answers = {
    get_platform_info: () =>
      ok({ os: "linux", family: "unix", isMobile: false, version: "1.1.0" }),
    provider_config_read: () =>
      ok(
        JSON.stringify({
          codex: [
            { id: "openai", name: "OpenAI", protocol: "openai-responses" },
          ],
          cursor: [],
          grok: [],
        }),
      ),
    provider_connect: () => ok({ connected: true }),
    provider_pending_requests: () => ok([]),
    provider_sync_queue: () =>
      ok({
        snapshot: { revision: 1, messages: [], unreadThreadIds: [] },
        claimed: null,
      }),
    get_gateway_status: () => ok({ running: false }),
    list_thread_shares: () => ok([]),
    git_list_branches: () => ok([{ name: "main", current: true }]),
    provider_request: ({ method, params }) => {
      if (method === "thread/list")
        return ok({ data: listed, nextCursor: null });
      const thread = held.get(params?.threadId);
      const whole =
        wholeOnly ||
        (method === "thread/read" && params.includeTurns) ||
        (method === "thread/resume" && !params.excludeTurns);
      if ((method === "thread/read" || method === "thread/resume") && thread)
        return `{"ok":true,"value":{"thread":${whole ? thread.text : thread.bare}}}`;
      if (method === "thread/turns/list" && thread)
        return wholeOnly
          ? JSON.stringify({ ok: false, error: "thread/turns/list 暂不支持" })
          : turnsPage(thread, params);
      if (method === "turn/start")
        return ok({
          turn: {
            id: "bench-turn",
            status: "inProgress",
            items: [],
            error: null,
          },
        });
      return ok({ data: [] });
    },
  };
  const quiet = [
    "provider_apply_env",
    "provider_respond",
    "configure_app_push",
    "log_frontend_error",
  ];
  const mark = () =>
    document.documentElement.setAttribute("data-quellmar-bridge", "");
  if (document.documentElement) mark();
  else document.addEventListener("readystatechange", mark, { once: true });
  let claimed = false;
  window.addEventListener("message", (event) => {
    if (
      claimed ||
      event.source !== window ||
      event.data !== "quellmar-bridge" ||
      event.ports.length !== 1
    )
      return;
    claimed = true;
    const port = event.ports[0];
    port.onmessage = ({ data: [id, text] }) => {
      const { cmd, args } = JSON.parse(text);
      const answer = answers[cmd]
        ? answers[cmd](args ?? {})
        : quiet.includes(cmd)
          ? ok(null)
          : JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
      port.postMessage([id, true, answer]);
    };
  });
}

const fmt = (ms) => `${ms.toFixed(1)} ms`;

/** Starts keeping the page's long animation frames (when --frames asks for them). */
const watchFrames = (page) =>
  options.frames &&
  page.evaluate(() => {
    window.__benchFrames = [];
    window.__benchFrameObserver?.disconnect();
    window.__benchFrameObserver = new PerformanceObserver((list) =>
      window.__benchFrames.push(...list.getEntries()),
    );
    window.__benchFrameObserver.observe({
      type: "long-animation-frame",
      buffered: false,
    });
  });

/** Prints the longest frames kept since watchFrames, with what they did. */
async function reportFrames(page, what) {
  if (!options.frames) return;
  const frames = await page.evaluate((most) => {
    window.__benchFrameObserver?.disconnect();
    const round = (ms) => Math.round(ms * 10) / 10;
    return window.__benchFrames
      .sort((a, b) => b.duration - a.duration)
      .slice(0, most)
      .map((f) => ({
        duration: round(f.duration),
        blocking: round(f.blockingDuration),
        // Before the frame's rendering: scripts and tasks; then rAF callbacks, style and layout.
        beforeRender: round(
          (f.renderStart || f.startTime + f.duration) - f.startTime,
        ),
        styleLayout: round(
          f.startTime +
            f.duration -
            (f.styleAndLayoutStart || f.startTime + f.duration),
        ),
        scripts: f.scripts.map((s) => ({
          invoker: s.invoker,
          fn: s.sourceFunctionName,
          ms: round(s.duration),
          forcedLayout: round(s.forcedStyleAndLayoutDuration),
        })),
      }));
  }, Number(options.frames));
  console.log(`${what}: longest animation frames`);
  for (const f of frames) {
    console.log(
      `  ${fmt(f.duration)} (scripts and tasks ${fmt(f.beforeRender)}, style and layout ${fmt(f.styleLayout)})`,
    );
    for (const s of f.scripts)
      console.log(
        `    ${fmt(s.ms)} ${s.invoker} ${s.fn || ""}${s.forcedLayout ? ` (forced layout ${fmt(s.forcedLayout)})` : ""}`,
      );
  }
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
  ],
});

/** Selects conversation `id` and waits until its first message rows are painted; the elapsed ms. */
async function open(page, id) {
  await page.evaluate(() => {
    window.__benchPainted = null;
    window.__benchAllListed = false;
  });
  const t0 = await page.evaluate((id) => {
    const started = performance.now();
    document
      .querySelector(`.task-item[data-thread-id="${id}"] .task-item-main`)
      .click();
    const shown = () => {
      const pane = document.querySelector(".conversation-pane");
      const title =
        document.querySelector(".conversation-title h1")?.textContent ?? "";
      return (
        pane &&
        !pane.classList.contains("is-loading-thread") &&
        title.includes(id === "short" ? "1 轮" : `${id.slice(5)} 轮`) &&
        document.querySelector(".message-list .message-row")
      );
    };
    // Rows present at one frame's start are painted when the next frame starts.
    const frame = () => {
      if (shown())
        requestAnimationFrame((now) => (window.__benchPainted = now - started));
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    return started;
  }, id);
  void t0;
  await page.waitForFunction(() => window.__benchPainted !== null, null, {
    timeout: 600_000,
    polling: 50,
  });
  return page.evaluate(() => window.__benchPainted);
}

/** Keystrokes into the composer: ms from keydown until the frame after it. */
async function keystrokes(page, count) {
  await page.locator(".composer textarea").click();
  await page.evaluate(() => {
    window.__benchKeys = [];
    const area = document.querySelector(".composer textarea");
    area.addEventListener(
      "keydown",
      (event) => {
        const t0 = event.timeStamp;
        requestAnimationFrame(() =>
          setTimeout(() => window.__benchKeys.push(performance.now() - t0)),
        );
      },
      { capture: true },
    );
  });
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(i % 12 === 11 ? "Space" : "KeyA");
    await page.waitForFunction((n) => window.__benchKeys.length >= n, i + 1, {
      timeout: 600_000,
      polling: 10,
    });
    await page.waitForTimeout(30);
  }
  const times = await page.evaluate(() => window.__benchKeys);
  await page.locator(".composer textarea").fill("");
  return times;
}

/** Streams `deltas` deltas into a new answer; the longest frame meanwhile. */
function stream(page, threadId, deltas) {
  return page.evaluate(
    ({ threadId, deltas }) =>
      new Promise((done) => {
        const deliver = (message) =>
          window.__quellmarDeliverEvent(
            "provider-message-codex",
            JSON.stringify(message),
          );
        const turnId = "bench-turn";
        const itemId = "bench-answer";
        let last = performance.now();
        let longest = 0;
        let frames = 0;
        let running = true;
        let streaming = true;
        let longestStreaming = 0;
        const frame = (now) => {
          if (streaming)
            longestStreaming = Math.max(longestStreaming, now - last);
          longest = Math.max(longest, now - last);
          last = now;
          frames += 1;
          if (running) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        deliver({
          method: "turn/started",
          params: {
            threadId,
            turn: { id: turnId, status: "inProgress", items: [], error: null },
          },
        });
        deliver({
          method: "item/started",
          params: {
            threadId,
            turnId,
            item: { type: "agentMessage", id: itemId, text: "" },
          },
        });
        const t0 = performance.now();
        let sent = 0;
        // Bursts of 25 deltas every 5 ms: about as fast as an agent writes.
        const burst = () => {
          for (let i = 0; i < 25 && sent < deltas; i++, sent++) {
            const delta =
              sent % 40 === 39 ? "。\n\n" : sent % 7 === 6 ? "`code` " : "词 ";
            deliver({
              method: "item/agentMessage/delta",
              params: { threadId, turnId, itemId, delta },
            });
          }
          if (sent < deltas) setTimeout(burst, 5);
          else {
            // The frame under way when the turn ends counts as streaming up to then.
            longestStreaming = Math.max(
              longestStreaming,
              performance.now() - last,
            );
            streaming = false;
            deliver({
              method: "turn/completed",
              params: {
                threadId,
                turn: {
                  id: turnId,
                  status: "completed",
                  items: [],
                  error: null,
                },
              },
            });
            const settle = () =>
              requestAnimationFrame(() =>
                requestAnimationFrame((now) => {
                  running = false;
                  longest = Math.max(longest, now - last);
                  done({
                    ms: performance.now() - t0,
                    longest,
                    longestStreaming,
                    frames,
                  });
                }),
              );
            setTimeout(settle, 50);
          }
        };
        burst();
      }),
    { threadId, deltas },
  );
}

/** Scrolls from the top to the bottom a screenful per frame; the longest frame and the frame count. */
function scrollThrough(page, maxFrames) {
  return page.evaluate(
    (maxFrames) =>
      new Promise((done) => {
        const area = document.getElementById("conversation-scroll");
        // A list that has just followed a stream may still be pulled to its
        // bottom by a row measured late: the top is set until it holds.
        const toTop = (tries, then) => {
          area.scrollTop = 0;
          requestAnimationFrame(() =>
            requestAnimationFrame((start) =>
              area.scrollTop === 0 || tries === 0
                ? then(start)
                : toTop(tries - 1, then),
            ),
          );
        };
        toTop(20, (start) => {
          let last = start;
          let longest = 0;
          let frames = 0;
          const frame = (now) => {
            longest = Math.max(longest, now - last);
            last = now;
            frames += 1;
            const before = area.scrollTop;
            // A screenful, as a wheel would scroll it: the page hears the wheel too.
            area.dispatchEvent(
              new WheelEvent("wheel", {
                deltaY: area.clientHeight,
                bubbles: true,
                cancelable: true,
              }),
            );
            area.scrollTop = before + area.clientHeight;
            const atEnd =
              area.scrollTop + area.clientHeight >= area.scrollHeight - 1 ||
              area.scrollTop === before;
            if (atEnd || frames >= maxFrames)
              done({ longest, frames, reachedEnd: atEnd, ms: now - start });
            else requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        });
      }),
    maxFrames,
  );
}

async function withProfile(page, name, work) {
  if (!options.profile) return work();
  fs.mkdirSync(options.profile, { recursive: true });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  await browser.startTracing(page, {
    path: path.join(options.profile, `${name}.trace.json`),
    screenshots: false,
  });
  const result = await work();
  await browser.stopTracing();
  const { profile } = await cdp.send("Profiler.stop");
  fs.writeFileSync(
    path.join(options.profile, `${name}.cpuprofile`),
    JSON.stringify(profile),
  );
  return result;
}

const results = [];
try {
  for (const n of sizes) {
    const id = `long-${n}`;
    const context = await browser.newContext({
      viewport: { width: 1440, height: 900 },
    });
    await context.addInitScript(shellInPage, {
      listed,
      wholeOnly: Boolean(options.whole),
    });
    const page = await context.newPage();
    page.on("pageerror", (error) =>
      console.error(`page error: ${error.message}`),
    );
    await page.goto(base);
    await page.evaluate((ids) => window.__benchLoad(ids), [SHORT, id]);
    await page.waitForSelector(`.task-item[data-thread-id="${id}"]`, {
      timeout: 60_000,
    });
    await open(page, SHORT);
    const opens = [];
    const profiled = options.profile && n === Math.max(...sizes);
    // The profiled opening takes in the keystrokes that follow it, typed
    // while the older turns are still being read.
    let keys;
    for (let run = 0; run < Number(options.runs); run++) {
      if (run > 0) await open(page, SHORT);
      opens.push(
        profiled && run === Number(options.runs) - 1
          ? await withProfile(page, `open-keys-${n}`, async () => {
              const ms = await open(page, id);
              keys = await keystrokes(page, Number(options.keys));
              return ms;
            })
          : await open(page, id),
      );
    }
    const rows = await page.evaluate(
      () => document.querySelectorAll(".message-list *").length,
    );
    const panes = await page.evaluate(() =>
      Object.fromEntries(
        [
          ["document", "html"],
          ["tasks", "#task-sidebar"],
          ["conversation", ".message-list"],
          ["activity", "#activity-panel"],
          ["composer", ".composer"],
        ].map(([name, selector]) => [
          name,
          document.querySelector(selector)?.querySelectorAll("*").length ?? 0,
        ]),
      ),
    );
    console.log(`${n} turns: elements ${JSON.stringify(panes)}`);
    keys ??= await keystrokes(page, Number(options.keys));
    await watchFrames(page);
    const streamed = profiled
      ? await withProfile(page, `stream-${n}`, () =>
          stream(page, id, Number(options.deltas)),
        )
      : await stream(page, id, Number(options.deltas));
    await reportFrames(page, `${n} turns, streaming`);
    await watchFrames(page);
    const scrolled = profiled
      ? await withProfile(page, `scroll-${n}`, () =>
          scrollThrough(page, Number(options.scroll)),
        )
      : await scrollThrough(page, Number(options.scroll));
    await reportFrames(page, `${n} turns, scrolling`);
    // Once the last page of older turns has been read and folded in, the
    // whole conversation from its first turn to its last.
    await page.waitForFunction(() => window.__benchAllListed, null, {
      timeout: 300_000,
    });
    await page.waitForTimeout(1000);
    await watchFrames(page);
    const scrolledWhole = profiled
      ? await withProfile(page, `scroll-whole-${n}`, () =>
          scrollThrough(page, 100_000),
        )
      : await scrollThrough(page, 100_000);
    await reportFrames(page, `${n} turns, scrolling the whole conversation`);
    const heap = await page.evaluate(
      () => performance.memory?.usedJSHeapSize ?? 0,
    );
    const result = {
      n,
      open: median(opens),
      opens,
      elements: rows,
      keyMedian: median(keys),
      keyMax: Math.max(...keys),
      streamLongest: streamed.longestStreaming,
      endLongest: streamed.longest,
      streamMs: streamed.ms,
      scrollLongest: scrolled.longest,
      scrollFrames: scrolled.frames,
      scrollReachedEnd: scrolled.reachedEnd,
      scrollWholeLongest: scrolledWhole.longest,
      scrollWholeFrames: scrolledWhole.frames,
      heapMb: heap / 2 ** 20,
    };
    results.push(result);
    console.log(
      `${n} turns: open ${fmt(result.open)} (runs ${opens.map((o) => o.toFixed(0)).join(", ")}), ${rows} elements in the list; ` +
        `keystroke median ${fmt(result.keyMedian)}, max ${fmt(result.keyMax)}; ` +
        `streaming ${options.deltas} deltas: longest frame ${fmt(streamed.longestStreaming)} (${fmt(streamed.ms)} in all), ` +
        `with the turn's end ${fmt(streamed.longest)}; ` +
        `scrolling: longest frame ${fmt(scrolled.longest)} over ${scrolled.frames} frames${scrolled.reachedEnd ? "" : " (stopped before the end)"}, ` +
        `once all turns are in ${fmt(scrolledWhole.longest)} over ${scrolledWhole.frames} frames; ` +
        `JS heap ${result.heapMb.toFixed(0)} MB`,
    );
    await context.close();
  }
  if (results.length > 1) {
    const fit = (key) => growth(results.map((r) => [r.n, r[key]])).toFixed(2);
    console.log(
      `growth k (figure ∝ turns^k): open ${fit("open")}, keystroke median ${fit("keyMedian")}, keystroke max ${fit("keyMax")}, ` +
        `streaming frame ${fit("streamLongest")}, with the turn's end ${fit("endLongest")}, scrolling frame ${fit("scrollLongest")}, once all are in ${fit("scrollWholeLongest")}, JS heap ${fit("heapMb")}`,
    );
  }
} finally {
  await browser.close();
  server.close();
  if (builtHere) fs.rmSync(dist, { recursive: true, force: true });
}
