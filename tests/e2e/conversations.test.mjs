// The window with the real agents: the Codex app server on the fake model
// service and the ACP agent started as Cursor. Conversations made beforehand
// through both agents are listed on start, open item by item, a new
// conversation comes from the task list's form, a running turn is
// interrupted, a conversation is deleted, a fork chosen in the activity pane
// opens the fork dialog, and text selected in an answer is quoted into the
// composer. A long Cursor conversation opens on its newest turns, the older
// ones read after it is drawn; in a 5,000-turn one, typing or a scroll while
// they come in leaves the list and the outline where the reader put them.
// Screenshots are kept.
//
//   node conversations.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  skipWithoutPeers,
  configurePage,
  longConversationScript,
  makeAcpConversation,
  makeCodexConversation,
  pageSetup,
  privatePeers,
} from "./peers.mjs";
import { commandLineOptions, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

// The long conversations' generator of the page's tests, as a script for the page.
const fixtureScript = longConversationScript();

skipWithoutPeers();

const { step, finish } = stepRunner();

const { home, env, model, sandbox } = await privatePeers();
const codexThread = await makeCodexConversation(sandbox, ["你好 Codex"]);
const cursorSession = await makeAcpConversation(sandbox, ["你好 ACP"]);
// A long conversation, straight into the agent's store; the agent replays it
// as the protocol has it, without marking where turns end.
const longSession = "long-acp";
const LONG_TURNS = 300;
{
  const store = JSON.parse(fs.readFileSync(sandbox.acpStore, "utf8"));
  const history = [];
  for (let n = 1; n <= LONG_TURNS; n++) history.push({ role: "user", text: `问题 ${n}` }, { role: "agent", text: `回答 ${n}` });
  store.push({ sessionId: longSession, cwd: sandbox.work, title: "长会话", updatedAt: "2026-01-01T00:00:00Z", history });
  fs.writeFileSync(sandbox.acpStore, JSON.stringify(store));
}
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env, FAKE_ACP_REPLAY: "plain" });
const { session } = app;

/** Runs `body` (a function body) in the page with `page` = the page state and `$` = querySelector. */
const inPage = (body, args = []) =>
  session.execute(`const page = window.__quellmarPage; const $ = (s) => document.querySelector(s); ${body}`, args);
const click = (selector) => inPage(`const e = $(arguments[0]); if (!e) return false; e.click(); return true;`, [selector]);
const text = (selector) => inPage(`return $(arguments[0])?.innerText.trim() ?? null;`, [selector]);
const rowSelector = (id) => `.task-item[data-thread-id="${id}"]`;

try {
  await step("both agents connect on start and the task list shows their conversations", async () => {
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    await configurePage(session, pageSetup(model));
    await waitFor(
      "both agents connected",
      async () => (await text(".sidebar-connection-copy")) === "Codex 已连接 · Cursor 已连接",
      60000,
    );
    await waitFor("both conversations listed", async () =>
      inPage(`return !!$(arguments[0]) && !!$(arguments[1]);`, [rowSelector(codexThread), rowSelector(cursorSession)]),
    );
    assert.equal(await text(`${rowSelector(cursorSession)} .task-item-title`), "你好 ACP");
    assert.equal(await text(`${rowSelector(cursorSession)} .task-provider-tag`), "Cursor");
    assert.match(await text(`${rowSelector(codexThread)} .task-item-title`), /你好 Codex/);
    assert.equal(await text(`${rowSelector(codexThread)} .task-provider-tag`), "Codex · Fake");
  });

  await step("opening each conversation draws its items", async () => {
    for (const [id, prompt, answer] of [
      [cursorSession, "你好 ACP", "Hello from ACP"],
      [codexThread, "你好 Codex", "Hello from the fake model"],
    ]) {
      assert.equal(await click(`${rowSelector(id)} .task-item-main`), true);
      await waitFor(`the items of ${id}`, async () => {
        const drawn = await inPage(`return {
          user: $('.message-row-user .user-message')?.innerText ?? '',
          agent: $('.message-row-agent .agent-message')?.innerText ?? '',
          active: $('.task-item.is-active')?.getAttribute('data-thread-id'),
        };`);
        return drawn.active === id && drawn.user.includes(prompt) && drawn.agent.includes(answer);
      });
    }
    assert.equal(await text(".conversation-title p"), sandbox.work);
  });

  await step("a long Cursor conversation is drawn from its newest turns before the older ones are read", async () => {
    // Every request about it, with what the page showed of it when it was made.
    await inPage(
      `const [id] = arguments;
       const client = page.connection.client;
       const request = client.request.bind(client);
       window.__longRequests = [];
       client.request = async (method, params, kind) => {
         const shown = page.state.activeThread?.id === id ? page.state.activeThread.turns.length : null;
         const answer = await request(method, params, kind);
         if (params?.threadId === id) {
           const got = answer?.thread?.turns ?? answer?.data;
           window.__longRequests.push({
             method,
             excludeTurns: params.excludeTurns ?? null,
             includeTurns: params.includeTurns ?? null,
             limit: params.limit ?? null,
             sortDirection: params.sortDirection ?? null,
             cursor: typeof params.cursor === "string",
             shown,
             got: Array.isArray(got) ? got.length : null,
           });
         }
         return answer;
       };
       return true;`,
      [longSession],
    );
    await waitFor("the long conversation listed", () => inPage(`return !!$(arguments[0]);`, [rowSelector(longSession)]));
    assert.equal(await click(`${rowSelector(longSession)} .task-item-main`), true);
    await waitFor(
      "every turn of the long conversation",
      () =>
        inPage(`return page.state.activeThread?.id === arguments[0] && page.state.activeThread.turns.length === arguments[1];`, [
          longSession,
          LONG_TURNS,
        ]),
      60000,
    );
    const requests = await inPage("return window.__longRequests;");
    const entry = (fields) => ({ excludeTurns: null, includeTurns: null, ...fields });
    assert.deepEqual(requests, [
      entry({ method: "thread/resume", excludeTurns: true, limit: null, sortDirection: null, cursor: false, shown: null, got: 0 }),
      entry({ method: "thread/turns/list", limit: 20, sortDirection: "desc", cursor: false, shown: null, got: 20 }),
      // Drawn with its 20 newest turns before any older one is asked for.
      entry({ method: "thread/turns/list", limit: 100, sortDirection: "desc", cursor: true, shown: 20, got: 100 }),
      entry({ method: "thread/turns/list", limit: 100, sortDirection: "desc", cursor: true, shown: 120, got: 100 }),
      entry({ method: "thread/turns/list", limit: 100, sortDirection: "desc", cursor: true, shown: 220, got: 80 }),
    ]);
    const prompts = await inPage(
      "return page.state.activeThread.turns.map((turn) => turn.items[0]?.content?.[0]?.text);",
    );
    assert.deepEqual(prompts, Array.from({ length: LONG_TURNS }, (_, i) => `问题 ${i + 1}`));
    await inPage("delete page.connection.client.request; return true;");
  });

  let started;
  await step("the task list's form makes a new conversation, which starts on the agent", async () => {
    assert.equal(await click(".mobile-new-thread-action"), true);
    await waitFor("the new-session form", () => inPage("return $('form.project-context-menu') !== null;"));
    assert.equal(await text(".project-context-title"), "临时会话");
    assert.equal(await inPage("$('form.project-context-menu .project-create-button').click(); return true;"), true);
    await waitFor("the draft", () => inPage("return page.state.newThreadDraft !== null;"));
    assert.equal(await text(".conversation-title h1"), "新任务");
    assert.equal(await text(".conversation-title p"), "未关联项目的会话");
    assert.equal(await inPage("return $('.empty-conversation h2')?.innerText;"), "交给 Quellmar");
    const draft = await inPage("return page.state.newThreadDraft;");
    assert.equal(draft.provider, "codex");
    assert.equal(draft.modelProvider, "fake");
    // The first message starts a draft on the agent; the composer sends it, here the page's own operation does.
    // Another folder than the conversations made beforehand: a start hides look-alikes of the last 10 s.
    started = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.startThread(arguments[0], 'fake', 'codex').then((t) => done(t && t.id), (e) => done(String(e)));`,
      [sandbox.project],
    );
    assert.match(started, /^[0-9a-f-]{36}$/);
    await waitFor("the new conversation in the list", () => inPage(`return $(arguments[0]) !== null;`, [rowSelector(started)]));
  });

  await step("a running turn is interrupted", async () => {
    await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.connection.client
         .request('turn/start', { threadId: arguments[0], input: [{ type: 'text', text: '[slow] 慢慢回答' }] }, 'codex')
         .then(() => done(true), (e) => done(String(e)));`,
      [started],
    );
    await waitFor("the streaming answer", async () => /tick tick/.test((await text(".message-row-agent .agent-message")) ?? ""));
    assert.equal(await text(`${rowSelector(started)} .task-status`), "执行中");
    await session.screenshot(path.join(options.artifacts, "conversations-running.png"));
    await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.interrupt().then(() => done(true), (e) => done(String(e)));`,
    );
    await waitFor("the turn to end", () =>
      inPage("const turns = page.state.activeThread.turns; return turns[turns.length - 1].status === 'interrupted';"),
    );
    await waitFor("the badge", async () => (await text(`${rowSelector(started)} .task-status`)) === "已中断");
    const before = await text(".message-row-agent .agent-message");
    // The interrupt reaches the model service: its stream is closed by the
    // agent, so no tick can come any more.
    await waitFor("the model's stream closed", () => model.reports.some((line) => /^slow closed \d+$/.test(line)));
    // Whatever the agent sent before it answers a request has then reached
    // the page, and two frames later it is drawn: it changed nothing.
    await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.connection.client
         .request('thread/read', { threadId: arguments[0] }, 'codex')
         .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))), (e) => done(String(e)));`,
      [started],
    );
    assert.equal(await text(".message-row-agent .agent-message"), before, "nothing streams after the interrupt");
  });

  await step("a conversation is deleted from its menu", async () => {
    await inPage(
      `const row = $(arguments[0]);
       const box = row.getBoundingClientRect();
       row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 10 }));
       return true;`,
      [rowSelector(started)],
    );
    await waitFor("the menu", () => inPage("return $('.thread-context-menu') !== null;"));
    await inPage("[...document.querySelectorAll('.thread-context-menu button')].find((b) => b.innerText.includes('删除会话')).click(); return true;");
    await waitFor("the dialog", () => inPage("return $('.delete-dialog') !== null;"));
    assert.match(await text(".delete-dialog p"), /将从对应 Provider 中永久删除/);
    await inPage("$('.delete-dialog .button-danger').click(); return true;");
    await waitFor("the conversation to go", () =>
      inPage(`return $(arguments[0]) === null && $('.delete-dialog') === null;`, [rowSelector(started)]),
    );
    assert.equal(await text(".conversation-title h1"), "新任务");
    // The agent no longer lists it.
    const listed = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.connection.client.request('thread/list', { limit: 100 })
         .then((a) => done(a.data.map((t) => t.id)), (e) => done(String(e)));`,
    );
    assert.ok(Array.isArray(listed), String(listed));
    assert.ok(!listed.includes(started));
    assert.ok(listed.includes(codexThread));
  });

  await step("Cursor conversations offer no deletion", async () => {
    await inPage(
      `$(arguments[0]).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 120 }));
       return true;`,
      [rowSelector(cursorSession)],
    );
    const item = await inPage(
      "const b = [...document.querySelectorAll('.thread-context-menu button')].pop(); return { text: b.innerText, disabled: b.disabled };",
    );
    assert.deepEqual(item, { text: "Cursor 暂不支持删除", disabled: true });
    await inPage("$('.context-menu-backdrop').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })); return true;");
  });

  await step("a screenshot of the window is kept", async () => {
    assert.equal(await click(`${rowSelector(codexThread)} .task-item-main`), true);
    await waitFor("the conversation", async () => /Hello from the fake model/.test((await text(".agent-message")) ?? "")).catch(
      async (error) => {
        const state = await inPage(
          "return { rows: [...document.querySelectorAll('.task-item')].map((r) => r.getAttribute('data-thread-id')), error: page.state.error, selecting: page.state.selectingThreadId, active: page.state.activeThread?.id, menu: $('.thread-context-menu') !== null };",
        );
        throw new Error(`${error.message}: ${JSON.stringify(state)}`);
      },
    );
    const file = path.join(options.artifacts, "conversations.png");
    await session.screenshot(file);
    assert.ok(fs.statSync(file).size > 10000);
  });

  await step("a fork chosen in the activity pane opens the fork dialog", async () => {
    await inPage(
      `const row = $('#activity-panel .question-outline-button');
       const box = row.getBoundingClientRect();
       row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 20, clientY: box.top + 10 }));
       return true;`,
    );
    await waitFor("the prompt's menu", () => inPage("return $('.question-context-menu') !== null;"));
    await inPage("[...document.querySelectorAll('.question-context-menu button')].find((b) => b.innerText.includes('创建分支')).click(); return true;");
    await waitFor("the fork dialog", () => inPage("return $('.fork-dialog') !== null;"));
    assert.equal(await text(".fork-dialog h2"), "创建会话分支");
    await session.screenshot(path.join(options.artifacts, "conversations-fork-dialog.png"));
    // A click on the backdrop closes it.
    await inPage("$('.fork-dialog-backdrop').click(); return true;");
    await waitFor("the fork dialog to close", () => inPage("return $('.fork-dialog') === null;"));
  });

  await step("text selected in an answer shows the bar, and 引用 puts it into the composer", async () => {
    await inPage(
      `const answer = $('.agent-message');
       const node = document.createTreeWalker(answer, NodeFilter.SHOW_TEXT).nextNode();
       const at = node.textContent.indexOf('from the fake model');
       const range = document.createRange();
       range.setStart(node, at);
       range.setEnd(node, at + 'from the fake model'.length);
       document.getSelection().removeAllRanges();
       document.getSelection().addRange(range);
       return true;`,
    );
    await waitFor("the selection bar", () => inPage("return $('.selection-popover') !== null;"));
    const buttons = await inPage("return [...document.querySelectorAll('.selection-popover button')].map((b) => b.innerText.trim());");
    assert.deepEqual(buttons, ["复制", "引用", "Fork"]);
    await session.screenshot(path.join(options.artifacts, "conversations-selection-popover.png"));
    await inPage("[...document.querySelectorAll('.selection-popover button')].find((b) => b.innerText.trim() === '引用').click(); return true;");
    await waitFor("the quoted passage", async () =>
      (await text(".composer-annotations .composer-annotation")) === "from the fake model",
    );
    await session.screenshot(path.join(options.artifacts, "conversations-selection-quoted.png"));
  });
  await step("typing while the older turns of a 5,000-turn conversation come in leaves the list and the outline at its newest turn", async () => {
    const id = "long-5000";
    const turns = 5000;
    // Made and answered inside the page as the agent answers (a page of turns
    // newest first from a cursor, each answer in a task of its own), so that
    // nothing large passes through WebDriver.
    await session.execute(
      `const exports = {};
       ${fixtureScript}
       const [id, turns] = arguments;
       const page = window.__quellmarPage;
       const client = page.connection.client;
       const request = client.request.bind(client);
       const { turns: all, ...summary } = exports.longConversation(turns, { id });
       client.request = async (method, params, kind) => {
         if (params?.threadId === id) await new Promise((resolve) => setTimeout(resolve, 0));
         if (method === 'thread/list') {
           const answer = await request(method, params, kind);
           return { ...answer, data: [{ ...summary, updatedAt: 1900000000 }, ...(answer.data ?? [])] };
         }
         if (params?.threadId !== id) return request(method, params, kind);
         if (method === 'thread/resume' || method === 'thread/read') return { thread: { ...summary, turns: [] } };
         const from = params.cursor ? Number(params.cursor) : 0;
         const data = all.slice(Math.max(0, turns - from - params.limit), turns - from).reverse();
         return { data, nextCursor: from + data.length < turns ? String(from + data.length) : null };
       };
       void page.refreshThreadList();
       return true;`,
      [id, turns],
    );
    await waitFor(
      "the long conversation listed",
      () => inPage(`const shown = !!$(arguments[0]); if (!shown) void page.refreshThreadList(); return shown;`, [rowSelector(id)]),
      60000,
      500,
    );
    assert.equal(await click(`${rowSelector(id)} .task-item-main`), true);
    await waitFor("its newest turn drawn", () => inPage("return $('#thread-item-a-4999') !== null;"), 60000, 20);
    // Keys typed at once, as by a person who opened it to write, while the older turns are read and folded in.
    const composer = Object.values(
      await session.command("POST", "/element", { using: "css selector", value: ".composer textarea" }),
    )[0];
    for (let i = 0; i < 30; i++) await session.command("POST", `/element/${composer}/value`, { text: i % 6 === 5 ? " " : "继" });
    await waitFor(
      "every turn folded in",
      () => inPage("return page.state.activeThread?.turns.length === arguments[0];", [turns]),
      180000,
      200,
    );
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const where = await inPage(
      `const area = $('#conversation-scroll');
       const outline = $('#activity-question-details').getBoundingClientRect();
       const last = [...document.querySelectorAll('.question-outline-group')].find((g) => g.innerText.includes(arguments[0]));
       const box = last?.getBoundingClientRect();
       return {
         atBottom: area.scrollHeight - area.scrollTop - area.clientHeight <= 2,
         newest: $('#thread-item-a-4999') !== null,
         outlined: box ? box.top >= outline.top - 1 && box.bottom <= outline.bottom + 1 : false,
       };`,
      [`第 ${turns} 个问题`],
    );
    await session.screenshot(path.join(options.artifacts, "conversations-long-typed.png"));
    assert.deepEqual(where, { atBottom: true, newest: true, outlined: true });
  });
  await step("a scroll made as a page of older turns comes in counts from the bottom the reader saw, in the list and the outline", async () => {
    const id = "long-5000";
    const up = 150;
    assert.equal(await click(`${rowSelector(codexThread)} .task-item-main`), true);
    await waitFor("another conversation open", () =>
      inPage("return page.state.activeThread?.id === arguments[0] && !page.state.selectingThreadId;", [codexThread]),
    );
    assert.equal(await click(`${rowSelector(id)} .task-item-main`), true);
    await waitFor("its newest turn drawn", () => inPage("return $('#thread-item-a-4999') !== null;"), 60000, 20);
    // Both lists are scrolled up once the next page of older turns is in the
    // document, before they have laid it out and put themselves back under
    // it, as a wheel whose scroll is handled first does.
    await inPage(
      `const [up] = arguments;
       const shown = page.state.activeThread.turns.length;
       window.__scrolledAt = null;
       const observer = new MutationObserver(() => {
         if (page.state.activeThread.turns.length === shown) return;
         observer.disconnect();
         window.__scrolledAt = page.state.activeThread.turns.length;
         for (const area of ['#conversation-scroll', '#activity-question-details']) $(area).scrollTop -= up;
       });
       for (const list of ['.message-list', '.question-outline'])
         observer.observe($(list), { childList: true, subtree: true, attributes: true });
       return true;`,
      [up],
    );
    await waitFor(
      "every turn folded in",
      () => inPage("return page.state.activeThread?.turns.length === 5000;"),
      180000,
      200,
    );
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const where = await inPage(
      `return {
         scrolledAt: window.__scrolledAt,
         fromBottom: ['#conversation-scroll', '#activity-question-details'].map((area) =>
           Math.round($(area).scrollHeight - $(area).scrollTop - $(area).clientHeight)),
       };`,
    );
    await session.screenshot(path.join(options.artifacts, "conversations-long-scrolled.png"));
    assert.ok(where.scrolledAt > 0 && where.scrolledAt < 5000, `scrolled as ${where.scrolledAt} turns were in`);
    for (const distance of where.fromBottom) assert.ok(Math.abs(distance - up) <= 2, `${where.fromBottom} px from the bottoms`);
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
