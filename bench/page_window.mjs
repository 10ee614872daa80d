// The conversation pane in the real window, with the ACP agent as Cursor:
//  - the time from selecting a conversation of 1,000 turns (stored for the
//    agent beforehand, which replays it on load) until its first rows are
//    drawn (the list draws only the rows near the viewport, from the bottom).
//    The first selection waits for the agent's replay; later ones are
//    answered from what the application kept of it;
//  - the longest frame while 10,000 deltas stream into the open answer: by
//    default each an "x", so that the answer is one unbreakable word; with
//    --answer text pieces of an agent's answer a few characters long (words,
//    paragraphs, lists and code fences: tests/peers/agent_text.mjs), as fast
//    as the agent can write them or, with --rate R, at R a second. The
//    first stream of a window also pays for what the window sets up on first
//    use; --streams 2 or more streams again, each into a new answer. The
//    stream goes into a short conversation, or with --into long into the
//    long one, below its last turn.
// Frames are timed inside the page with requestAnimationFrame. Beside the
// longest frame of a stream, the time of what the page's thread did for it:
// the shell's calls that hand over the events, the page's frame work (the
// deltas applied and the answer drawn again) and the style and layout left
// after it. What a frame took beyond those is painting and compositing.
//
//   node bench/page_window.mjs --app <quellmar> [--turns 1000] [--deltas 10000] [--runs 3] [--replay markers|plain]
//                              [--answer x|text] [--rate R] [--streams 1] [--into short|long]
// Run under `dbus-run-session -- xvfb-run -a` (bench/page_window.sh does).
// --replay plain: the agent replays prompts, answers and tool calls only, as
// agents that follow the protocol do; markers (the default) also each turn's end.

import fs from "node:fs";
import path from "node:path";

import { agentAnswerPieces } from "../tests/peers/agent_text.mjs";
import { agentSandbox, configurePage, makeAcpConversation, startFakeModel } from "../tests/e2e/peers.mjs";
import { privateEnvironment, startUnderAutomation, waitFor } from "../tests/e2e/webdriver.mjs";

const options = { turns: "1000", deltas: "10000", runs: "3", replay: "markers", answer: "x", streams: "1", into: "short" };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const turns = Number(options.turns);
const deltas = Number(options.deltas);
if (!["x", "text"].includes(options.answer)) throw new Error(`--answer x or text, not ${options.answer}`);
const textAnswer = options.answer === "text";
if (options.rate && !textAnswer) throw new Error("--rate paces --answer text only");
if (!["short", "long"].includes(options.into)) throw new Error(`--into short or long, not ${options.into}`);
const rate = options.rate ? ` at ${Number(options.rate)}` : "";
// The length of the streamed answer's text once all its deltas are in.
const streamedLength = textAnswer ? agentAnswerPieces(deltas).join("").length : deltas;

// An answer of about 1.6 KB of Markdown: a heading, a list, code and prose.
const answer = (n) =>
  [
    `### 第 ${n} 步的结果`,
    "",
    "改动分三处：",
    "",
    "- `src/store.ts`：读取时先校验版本号，旧格式按迁移表升级后再写回；",
    "- `src/view.tsx`：列表只渲染可见范围内的行，滚动时按测得的高度定位；",
    "- `tests/store.test.ts`：补上旧格式、空文件和损坏文件三种情形。",
    "",
    "```ts",
    "export function upgrade(raw: unknown): Store {",
    "  const version = typeof raw === 'object' && raw && 'version' in raw ? Number(raw.version) : 0;",
    "  let store = raw as Store;",
    "  for (let v = version; v < CURRENT; v++) store = MIGRATIONS[v](store);",
    "  return { ...store, version: CURRENT };",
    "}",
    "```",
    "",
    "测试全部通过。迁移只在读取时发生一次，之后的写入都是新格式；如果文件损坏，" +
      "会保留原文件并提示用户，而不是静默地丢弃内容。下一步可以考虑把迁移表拆成单独的模块，" +
      "并为每个版本补一个固定的样例文件，这样以后再改格式时能直接对比。",
    "",
    "1. 先确认旧数据能完整读出；",
    "2. 再确认写回的内容与新格式一致；",
    "3. 最后在真实窗口里打开一次，看滚动和选择是否正常。",
    "",
    "> 注意：迁移过程中不要并发写入同一个文件。",
  ].join("\n");

const { home, env } = privateEnvironment();
const model = await startFakeModel();
const sandbox = agentSandbox(path.join(home, "agents"), model);
const shortSession = await makeAcpConversation(sandbox, ["短会话"]);
// The long conversation goes straight into the agent's store: making it
// through the agent prompt by prompt rewrites the store each time.
const longSession = "long-conversation";
const store = JSON.parse(fs.readFileSync(sandbox.acpStore, "utf8"));
const history = [];
for (let n = 1; n <= turns; n++) {
  history.push({ role: "user", text: `第 ${n} 个问题：请把这段话原样记下。` });
  history.push({ role: "agent", text: answer(n) });
}
store.push({ sessionId: longSession, cwd: sandbox.work, title: "长会话", updatedAt: new Date().toISOString(), history });
fs.writeFileSync(sandbox.acpStore, JSON.stringify(store));
console.log(`a stored ${turns}-turn conversation, replayed ${options.replay === "plain" ? "without" : "with"} turn ends`);

const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env, FAKE_ACP_REPLAY: options.replay });
const { session } = app;
const rows = (id) => `.task-item[data-thread-id="${id}"] .task-item-main`;

/**
 * Selects `id`; the page notes when `expected` message rows are drawn (checked
 * every 5 ms: animation frames are scarce in a window under Xvfb) and the
 * agent requests made meanwhile. Polled from here, so a
 * slow draw does not run into the driver's time-out. The elapsed ms.
 */
async function selectAndDraw(id, expected) {
  await session.execute(
    `const [selector, expected] = arguments;
     const client = window.__quellmarPage.connection.client;
     const counts = {};
     if (!client.__counting) {
       const request = client.request.bind(client);
       client.request = (method, params) => {
         const started = performance.now();
         const counted = (window.__benchRequests ??= {});
         counted[method] = (counted[method] ?? 0) + 1;
         const spent = () => {
           const waited = (window.__benchWaits ??= {});
           waited[method] = Math.round((waited[method] ?? 0) + performance.now() - started);
         };
         const answer = request(method, params);
         answer.then(spent, spent);
         return answer;
       };
       client.__counting = true;
     }
     window.__benchRequests = counts;
     window.__benchWaits = {};
     window.__benchDrawn = null;
     const t0 = performance.now();
     document.querySelector(selector).click();
     const threadId = arguments[2];
     const check = () => {
       const state = window.__quellmarPage.state;
       const open = state.selectingThreadId === null && state.activeThread?.id === threadId ? state.activeThread : null;
       // Every prompt and answer of the opened conversation has its row.
       const due = open
         ? open.turns.reduce((n, t) => n + t.items.filter((i) => i.type === 'userMessage' || i.type === 'agentMessage').length, 0)
         : Infinity;
       const drawn = document.querySelectorAll('.message-list-row > .message-row').length;
       if (open && drawn >= Math.min(due, expected) && !document.querySelector('.conversation-skeleton')) {
         window.__benchDrawn = { ms: performance.now() - t0, rows: drawn, turns: open.turns.length };
       } else setTimeout(check, 5);
     };
     setTimeout(check, 5);
     return true;`,
    [rows(id), expected, id],
  );
  const drawn = await waitFor("the conversation drawn", () => session.execute("return window.__benchDrawn;"), 300000, 200);
  const requests = await session.execute("return window.__benchRequests;");
  const waits = await session.execute("return window.__benchWaits;");
  return { ...drawn, requests, waits };
}

try {
  await waitFor("the page state", () => session.execute("return !!window.__quellmarPage;"));
  await configurePage(session, {
    configs: { codex: [], cursor: [{ id: "cursor-main", name: "Cursor" }], grok: [] },
    settings: { provider: "cursor", connectedProviders: ["cursor"] },
    activeThread: shortSession,
  });
  await waitFor("Cursor", () => session.execute("return document.querySelector('.sidebar-connection-copy')?.innerText.trim() === 'Cursor 已连接';"), 60000);
  await waitFor("the conversations", () =>
    session.execute(`return !!document.querySelector(arguments[0]) && !!document.querySelector(arguments[1]);`, [
      rows(longSession),
      rows(shortSession),
    ]),
  );

  const selections = [];
  for (let run = 0; run < Number(options.runs); run++) {
    await selectAndDraw(shortSession, 2);
    selections.push(await selectAndDraw(longSession, 2));
  }

  const streamedInto = options.into === "long" ? longSession : shortSession;
  await selectAndDraw(streamedInto, 2);
  const stream = () => session.executeAsync(
    `const [threadId, prompt, length, done] = arguments;
     const page = window.__quellmarPage;
     let last = performance.now();
     let longest = 0;
     let frames = 0;
     let over50 = 0;
     // Frames that came two or more refreshes late.
     let over33 = 0;
     let running = true;
     // The gap since the frame before, counted.
     const gap = (now) => {
       longest = Math.max(longest, now - last);
       if (now - last > 50) over50 += 1;
       if (now - last > 33.4) over33 += 1;
       last = now;
     };
     const frame = (now) => {
       gap(now);
       frames += 1;
       if (running) requestAnimationFrame(frame);
     };
     requestAnimationFrame(frame);
     // The longest time the page's thread was busy between two timer turns.
     let stall = 0;
     let tick = performance.now();
     const probe = () => {
       const now = performance.now();
       stall = Math.max(stall, now - tick);
       tick = now;
       if (running) setTimeout(probe, 0);
     };
     setTimeout(probe, 0);
     // The page's frame work (the deltas buffered since the last frame
     // applied and the answer drawn again: React renders before the frame's
     // task ends, so a microtask queued after the callback runs once it is
     // done), then the style and layout it left to do, forced at once.
     const work = { count: 0, ms: 0, longest: 0, layoutMs: 0, longestLayout: 0, calls: 0, callMs: 0, longestCall: 0 };
     // The shell's calls that hand the page its events (their synchronous
     // part: reading the batch and the first slice of its events; the other
     // slices follow frames, and drawing comes with the next frame).
     const deliver = globalThis.__quellmarDeliverEvents;
     globalThis.__quellmarDeliverEvents = (...args) => {
       const started = performance.now();
       try {
         return deliver(...args);
       } finally {
         const spent = performance.now() - started;
         work.calls += 1;
         work.callMs += spent;
         work.longestCall = Math.max(work.longestCall, spent);
       }
     };
     const requestFrame = page.env.requestFrame;
     page.env.requestFrame = (callback) =>
       requestFrame(() => {
         const started = performance.now();
         callback();
         queueMicrotask(() => {
           const rendered = performance.now();
           document.body.offsetHeight;
           const laidOut = performance.now();
           work.count += 1;
           work.ms += rendered - started;
           work.longest = Math.max(work.longest, rendered - started);
           work.layoutMs += laidOut - rendered;
           work.longestLayout = Math.max(work.longestLayout, laidOut - rendered);
         });
       });
     const t0 = performance.now();
     page.connection.client.request('turn/start', {
       threadId, input: [{ type: 'text', text: prompt }],
     }, 'cursor').catch((e) => done({ error: String(e) }));
     // Done once the page holds the whole answer and has drawn it: its drawn
     // text (Markdown drawn loses its marks) is the same at two checks.
     let drawnBefore = null;
     const turnsOf = () => (page.state.activeThread?.id === threadId ? page.state.activeThread.turns : []);
     const turnsBefore = turnsOf().length;
     const check = () => {
       const turns = turnsOf();
       const items = turns.length > turnsBefore ? turns[turns.length - 1].items : [];
       const held = items.filter((i) => i.type === 'agentMessage').reduce((n, i) => n + i.text.length, 0);
       const answers = document.querySelectorAll('.message-list .agent-message');
       const text = answers.length ? answers[answers.length - 1].textContent : '';
       const drawn = held >= length && text.length > 0 && text === drawnBefore;
       drawnBefore = held >= length ? text : null;
       if (drawn) {
         const ms = performance.now() - t0;
         // One more frame closes the gap the stream may have held open.
         requestAnimationFrame((now) => {
           running = false;
           page.env.requestFrame = requestFrame;
           globalThis.__quellmarDeliverEvents = deliver;
           gap(now);
           done({ ms, longest, frames: frames + 1, over33, over50, stall, chars: text.length, work });
         });
       } else setTimeout(check, 20);
     };
     check();`,
    [streamedInto, textAnswer ? `[stream ${deltas} text${rate}]` : `[stream ${deltas}]`, streamedLength],
  );
  const streams = [];
  for (let i = 0; i < Number(options.streams); i++) streams.push(await stream());

  const fmt = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`selecting the conversation of ${turns} turns until its rows are drawn (run 1 waits for the replay):`);
  for (const [i, { ms, rows: drawn, turns: shown, requests, waits }] of selections.entries()) {
    console.log(
      `  run ${i + 1}: ${fmt(ms)} (${shown} turns, ${drawn} message rows); agent requests ${JSON.stringify(requests)}, ` +
        `ms waited for their answers ${JSON.stringify(waits)}`,
    );
  }
  const what = textAnswer ? `an agent's answer of ${streamedLength} characters${rate ? `,${rate} a second` : ""}` : `"x" each`;
  for (const [i, streamed] of streams.entries()) {
    if (streamed.error) throw new Error(streamed.error);
    console.log(
      `${streams.length > 1 ? `stream ${i + 1}: ` : ""}${deltas} deltas (${what}) into the open answer ` +
        `of the ${options.into === "long" ? `${turns}-turn` : "short"} conversation: ` +
        `${fmt(streamed.ms)} in all, ${streamed.frames} frames (${streamed.over33} over 33.4 ms, ${streamed.over50} over 50 ms), longest frame ${fmt(streamed.longest)}, ` +
        `longest busy stretch of the page's thread ${fmt(streamed.stall)}`,
    );
    const { work } = streamed;
    console.log(
      `  the page's frame work ${work.count} times: deltas applied and drawn ${fmt(work.ms)} in all, ` +
        `longest ${fmt(work.longest)}; style and layout after it ${fmt(work.layoutMs)} in all, longest ${fmt(work.longestLayout)}; ` +
        `the shell's ${work.calls} calls with events ${fmt(work.callMs)} in all (until their first slice ends), ` +
        `longest ${fmt(work.longestCall)}`,
    );
  }
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
