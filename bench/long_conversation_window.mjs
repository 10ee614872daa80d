// A long conversation in the real window (WebKitGTK), with realistic turns
// from ui/state/fixtures/long-conversation.ts at 100, 1,000 and 5,000 turns:
//  - open: from the click on the conversation until its first rows are drawn
//    (checked every 5 ms: animation frames are scarce in a window under Xvfb);
//  - keystrokes typed into the composer right after the last opening (native
//    key events through WebDriver), median and max: from the keydown until the
//    page is free again after handling it (and until the frame after it,
//    which under Xvfb says more of the frames' pace than of the page);
//  - the resident memory of the web content process with the conversation
//    open and scrolled through once;
// with the growth fit k (figure ∝ turns^k). One window per size. The agent is
// the ACP agent of tests/peers as Cursor; the long conversations are made and
// answered inside the page in its place (each answer a fresh reading of the
// JSON text of what it holds, as the agent would answer), so the figures are the
// page's own and nothing large passes through WebDriver.
//
//   node bench/long_conversation_window.mjs --app <quellmar> [--sizes 100,1000,5000] [--runs 3] [--keys 40]
// Run under `dbus-run-session -- xvfb-run -a` (bench/long_conversation_window.sh does).

import fs from "node:fs";
import path from "node:path";

import {
  agentSandbox,
  configurePage,
  longConversationScript,
  makeAcpConversation,
  startFakeModel,
} from "../tests/e2e/peers.mjs";
import { privateEnvironment, startUnderAutomation, waitFor } from "../tests/e2e/webdriver.mjs";
import { growth, median } from "./figures.mjs";

const options = { sizes: "100,1000,5000", runs: "3", keys: "40", screenshot: "" };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const sizes = options.sizes.split(",").map(Number);

// The fixture generator as a script for the page: its exports land on `exports`.
const fixtureScript = longConversationScript();

/** Resident memory of the web content processes under `pid`, in MB. */
function webProcessRss(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(Number(entry), parent);
    } catch {
      // gone
    }
  }
  const descendants = [...children.keys()].filter((p) => {
    for (let at = children.get(p); at; at = children.get(at)) if (at === pid) return true;
    return false;
  });
  let kb = 0;
  for (const p of descendants) {
    try {
      if (!fs.readFileSync(`/proc/${p}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
      kb += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // gone
    }
  }
  return kb / 1024;
}


const results = [];
for (const n of sizes) {
  const { home, env } = privateEnvironment();
  const model = await startFakeModel();
  const sandbox = agentSandbox(path.join(home, "agents"), model);
  const shortSession = await makeAcpConversation(sandbox, ["短会话"]);
  const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
  const { session } = app;
  const id = `long-${n}`;
  try {
    await waitFor("the page state", () => session.execute("return !!window.__quellmarPage;"));
    await configurePage(session, {
      configs: { codex: [], cursor: [{ id: "cursor-main", name: "Cursor" }], grok: [] },
      settings: { provider: "cursor", connectedProviders: ["cursor"] },
      activeThread: shortSession,
    });
    await waitFor(
      "Cursor",
      () =>
        session.execute(
          "return document.querySelector('.sidebar-connection-copy')?.innerText.trim() === 'Cursor 已连接';",
        ),
      60000,
    );
    // The long conversation, made inside the page and answered there as the
    // agent answers it (its JSON text read afresh on each request).
    await session.execute(
      `const exports = {};
       ${fixtureScript}
       const [id, turns] = arguments;
       const page = window.__quellmarPage;
       const client = page.connection.client;
       const request = client.request.bind(client);
       const { turns: all, ...summary } = exports.longConversation(turns, { id });
       const texts = all.map((turn) => JSON.stringify(turn));
       const read = (list) => JSON.parse('[' + list.join(',') + ']');
       // Answered as the agent answers: whole, without the turns, or a page
       // of turns in either direction from a cursor; each answer in a task of
       // its own, as the shell's answers come.
       const answered = () => new Promise((resolve) => setTimeout(resolve, 0));
       client.request = async (method, params) => {
         if (params?.threadId === id) await answered();
         if (method === 'thread/list') {
           const answer = await request(method, params);
           return { ...answer, data: [{ ...summary, updatedAt: 1900000000 }, ...(answer.data ?? [])] };
         }
         if (params?.threadId === id && (method === 'thread/read' || method === 'thread/resume')) {
           const whole = method === 'thread/read' ? params.includeTurns : !params.excludeTurns;
           return { thread: { ...summary, turns: whole ? read(texts) : [] } };
         }
         if (params?.threadId === id && method === 'thread/turns/list') {
           // A page newest first is cut from the end, without copying the whole conversation.
           const from = params.cursor ? Number(params.cursor) : 0;
           const size = params.limit ?? texts.length;
           const data = read(
             params.sortDirection === 'desc'
               ? texts.slice(Math.max(0, texts.length - from - size), texts.length - from).reverse()
               : texts.slice(from, from + size),
           );
           const end = from + data.length;
           return { data, nextCursor: end < texts.length ? String(end) : null };
         }
         return request(method, params);
       };
       void page.refreshThreadList();
       return true;`,
      [id, n],
    );
    const row = (thread) => `.task-item[data-thread-id="${thread}"] .task-item-main`;
    // A list read already under way when the answers were replaced does not
    // have the long conversation: the list is read again until it does.
    await waitFor(
      "the conversations",
      () =>
        session.execute(
          `const shown = !!document.querySelector(arguments[0]) && !!document.querySelector(arguments[1]);
           if (!shown) void window.__quellmarPage.refreshThreadList();
           return shown;`,
          [row(id), row(shortSession)],
        ),
      60000,
      500,
    );
    const select = async (thread) => {
      await session.execute(
        `const [selector, threadId] = arguments;
         window.__benchDrawn = null;
         const t0 = performance.now();
         document.querySelector(selector).click();
         const check = () => {
           const state = window.__quellmarPage.state;
           const open = state.selectingThreadId === null && state.activeThread?.id === threadId;
           if (open && document.querySelector('.message-list .message-row') && !document.querySelector('.conversation-skeleton')) {
             window.__benchDrawn = performance.now() - t0;
           } else setTimeout(check, 5);
         };
         setTimeout(check, 5);
         return true;`,
        [row(thread), thread],
      );
      return waitFor("the conversation drawn", () => session.execute("return window.__benchDrawn;"), 900000, 100);
    };
    const opens = [];
    for (let run = 0; run < Number(options.runs); run++) {
      await select(shortSession);
      opens.push(await select(id));
    }
    // Keystrokes into the composer while the older turns may still be read.
    await session.execute(
      `window.__benchKeys = [];
       document.querySelector('.composer textarea').addEventListener('keydown', (event) => {
         const t0 = event.timeStamp;
         const key = { handled: null, painted: null };
         window.__benchKeys.push(key);
         setTimeout(() => (key.handled = performance.now() - t0));
         requestAnimationFrame(() => setTimeout(() => (key.painted = performance.now() - t0)));
       }, { capture: true });
       return true;`,
    );
    const composer = Object.values(
      await session.command("POST", "/element", { using: "css selector", value: ".composer textarea" }),
    )[0];
    for (let i = 0; i < Number(options.keys); i++) {
      await session.command("POST", `/element/${composer}/value`, { text: i % 12 === 11 ? " " : "a" });
      await waitFor(
        "the keystroke drawn",
        () => session.execute("const k = window.__benchKeys; return k.length > 0 && k[k.length - 1].painted !== null;"),
        60000,
        10,
      );
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    const keys = await session.execute("return window.__benchKeys;");
    const handled = keys.map((k) => k.handled);
    const painted = keys.map((k) => k.painted);
    // Scrolled through once, top to bottom, a screenful at a time or, in a
    // conversation of more than 600 screens, in 600 even steps (longer than
    // one WebDriver command may take: the page says when it is done).
    await session.execute(
      `window.__benchScrolled = false;
       const area = document.getElementById('conversation-scroll');
       area.scrollTop = 0;
       const step = () => {
         const before = area.scrollTop;
         area.scrollTop = before + Math.max(area.clientHeight, area.scrollHeight / 600);
         if (area.scrollTop === before) window.__benchScrolled = true;
         else setTimeout(step, 10);
       };
       setTimeout(step, 50);
       return true;`,
    );
    await waitFor("the scroll to the bottom", () => session.execute("return window.__benchScrolled;"), 900000, 200);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    if (options.screenshot && n === 1000) {
      fs.mkdirSync(path.dirname(options.screenshot), { recursive: true });
      await session.screenshot(options.screenshot);
    }
    const rss = webProcessRss(app.child.pid);
    results.push({ n, open: median(opens), rss, keyMedian: median(handled), keyMax: Math.max(...handled) });
    console.log(
      `${n} turns: open ${median(opens).toFixed(0)} ms (runs ${opens.map((o) => o.toFixed(0)).join(", ")}); ` +
        `keystroke (${keys.length}) handled median ${median(handled).toFixed(1)} ms, max ${Math.max(...handled).toFixed(1)} ms, ` +
        `painted median ${median(painted).toFixed(1)} ms, max ${Math.max(...painted).toFixed(1)} ms; ` +
        `web process RSS ${rss.toFixed(0)} MB`,
    );
  } finally {
    await app.stop();
    model.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
if (results.length > 1) {
  const first = results[0];
  const last = results[results.length - 1];
  console.log(
    `growth k (figure ∝ turns^k): open ${growth(results.map((r) => [r.n, r.open])).toFixed(2)}, ` +
      `keystroke handled median ${growth(results.map((r) => [r.n, r.keyMedian])).toFixed(2)}, ` +
      `max ${growth(results.map((r) => [r.n, r.keyMax])).toFixed(2)}, ` +
      `RSS ${growth(results.map((r) => [r.n, r.rss])).toFixed(2)}; RSS at ${last.n} turns is ` +
      `${(last.rss / first.rss).toFixed(2)}× its figure at ${first.n}`,
  );
}
