// The conversation pane in the real window, with the ACP agent as Cursor:
//  - the time from selecting a conversation of 1,000 turns (made beforehand
//    through the agent, which replays it on load) until its first rows are
//    drawn (the list draws only the rows near the viewport, from the bottom);
//  - the longest frame while 10,000 deltas stream into the open answer.
// Frames are timed inside the page with requestAnimationFrame.
//
//   node bench/page_window.mjs --app <quellmar> [--turns 1000] [--deltas 10000] [--runs 3]
// Run under `dbus-run-session -- xvfb-run -a` (bench/page_window.sh does).

import fs from "node:fs";
import path from "node:path";

import { agentSandbox, configurePage, makeAcpConversation, startFakeModel } from "../tests/e2e/peers.mjs";
import { privateEnvironment, startUnderAutomation, waitFor } from "../tests/e2e/webdriver.mjs";

const options = { turns: "1000", deltas: "10000", runs: "3" };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const turns = Number(options.turns);
const deltas = Number(options.deltas);

const { home, env } = privateEnvironment();
const model = await startFakeModel();
const sandbox = agentSandbox(path.join(home, "agents"), model);
let made = Date.now();
const prompts = Array.from({ length: turns }, (_, i) => `第 ${i + 1} 个问题：请把这段话原样记下。`);
const longSession = await makeAcpConversation(sandbox, prompts);
const shortSession = await makeAcpConversation(sandbox, ["短会话"]);
console.log(`made a ${turns}-turn conversation through the agent in ${Date.now() - made} ms`);

const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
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

  await selectAndDraw(shortSession, 2);
  const streamed = await session.executeAsync(
    `const [threadId, deltas, done] = arguments;
     const page = window.__quellmarPage;
     let last = performance.now();
     let longest = 0;
     let frames = 0;
     let running = true;
     const frame = (now) => {
       longest = Math.max(longest, now - last);
       last = now;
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
     const t0 = performance.now();
     page.connection.client.request('turn/start', {
       threadId, input: [{ type: 'text', text: '[stream ' + deltas + ']' }],
     }, 'cursor').catch((e) => done({ error: String(e) }));
     const check = () => {
       const answers = document.querySelectorAll('.message-list .agent-message');
       const text = answers.length ? answers[answers.length - 1].textContent : '';
       if (text.length >= deltas) {
         const ms = performance.now() - t0;
         // One more frame closes the gap the stream may have held open.
         requestAnimationFrame((now) => {
           running = false;
           longest = Math.max(longest, now - last);
           done({ ms, longest, frames: frames + 1, stall, chars: text.length });
         });
       } else setTimeout(check, 20);
     };
     check();`,
    [shortSession, deltas],
  );

  const fmt = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`selecting the conversation of ${turns} prompts until its rows are drawn:`);
  for (const [i, { ms, rows: drawn, turns: shown, requests, waits }] of selections.entries()) {
    console.log(
      `  run ${i + 1}: ${fmt(ms)} (${shown} turns, ${drawn} message rows); agent requests ${JSON.stringify(requests)}, ` +
        `ms waited for their answers ${JSON.stringify(waits)}`,
    );
  }
  if (streamed.error) throw new Error(streamed.error);
  console.log(
    `${deltas} deltas into the open answer: ${fmt(streamed.ms)} in all, ${streamed.frames} frames, ` +
      `longest frame ${fmt(streamed.longest)}, longest busy stretch of the page's thread ${fmt(streamed.stall)}`,
  );
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
