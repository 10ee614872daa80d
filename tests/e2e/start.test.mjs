// The start command's last step, on a fresh home: scripts/start.sh starts the
// program of the build folder named by BUILD_DIR (run with QUELLMAR_START_BUILT=1,
// so nothing is installed or built) and the page comes up ready. With no
// supplier and no agent on the search path, the composer reads as switched off
// and its notice leads to the provider dialog, then, once a supplier is set,
// to the settings, its unfolded places kept inside it at full width and at
// 920 px; with the real Codex app server on the fake model service
// (when tests/peers is installed) it connects and the notice is gone, and a
// supplier saved before Codex was found answers the first prompt.
//
//   BUILD_DIR=<build> QUELLMAR_START_BUILT=1 \
//     node start.test.mjs --start <scripts/start.sh> --program <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { agentSandbox, codexBinary, configurePage, startFakeModel } from "./peers.mjs";
import {
  commandLineOptions,
  privateEnvironment,
  readPng,
  startUnderAutomation,
  stepRunner,
  waitFor,
} from "./webdriver.mjs";

const options = commandLineOptions();
const { step, finish } = stepRunner();

const AGENT_PROGRAMS = ["codex", "cursor-agent", "agent", "grok"];

/** The search path without folders that hold an agent program: a machine where none is installed. */
function pathWithoutAgents(searchPath) {
  return searchPath
    .split(":")
    .filter((dir) => dir && !AGENT_PROGRAMS.some((name) => fs.existsSync(path.join(dir, name))))
    .join(":");
}

const { home, env } = privateEnvironment();
for (const name of ["CODEX_BINARY", "CURSOR_AGENT_BINARY", "GROK_BINARY", "CODEX_HOME"]) delete env[name];
env.PATH = pathWithoutAgents(env.PATH ?? "");

// Started from a folder of its own, as a person starts it from their project.
const startFolder = fs.mkdtempSync(path.join(home, "project-"));
let app = await startUnderAutomation(options.start, env, [], { cwd: startFolder });

const inPage = (body, args = []) =>
  app.session.execute(`const page = window.__quellmarPage; const $ = (s) => document.querySelector(s); ${body}`, args);
const notice = () => inPage("return $('.composer-error-notice span')?.innerText ?? null;");
const noticeActions = () => inPage("return [...document.querySelectorAll('.composer-error-action')].map((b) => b.innerText);");
const openDialog = () => inPage("return $('.settings-dialog')?.getAttribute('aria-label') ?? null;");

async function pageReady() {
  await waitFor("the application", () =>
    inPage("return performance.getEntriesByName('quellmar:app-mounted').length > 0 && $('.app-shell') !== null;"),
  );
}

/** Clicks the notice's button through the driver, as a person would, and returns the dialog it opened. */
async function followNotice() {
  const found = await app.session.command("POST", "/element", {
    using: "css selector",
    value: ".composer-error-action",
  });
  await app.session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
  return waitFor("a dialog", openDialog);
}

async function closeDialog() {
  await inPage("$('.settings-backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); return true;");
  await waitFor("the dialog to close", async () => (await openDialog()) === null);
}

/**
 * The error notice's box and rounded edge, the parts of it (icon, lines, fold,
 * buttons) with a corner beyond that edge, and whether the notice lies within
 * the conversation pane.
 */
const noticeOutline = () =>
  inPage(`
    const notice = $('.composer-error-notice');
    const box = notice.getBoundingClientRect();
    const style = getComputedStyle(notice);
    const border = parseFloat(style.borderTopWidth);
    // The inner edge of the border, with the radius as drawn (at most half of either side).
    const edge = {
      left: box.left + border,
      top: box.top + border,
      right: box.right - border,
      bottom: box.bottom - border,
    };
    const radius = Math.min(parseFloat(style.borderTopRightRadius), box.width / 2, box.height / 2) - border;
    const inside = ([x, y]) => {
      const cx = Math.min(Math.max(x, edge.left + radius), edge.right - radius);
      const cy = Math.min(Math.max(y, edge.top + radius), edge.bottom - radius);
      return Math.hypot(x - cx, y - cy) <= radius + 0.5;
    };
    const parts = [...notice.querySelectorAll('svg, .composer-error-lead, summary, pre, .composer-error-action')];
    const outside = parts
      .filter((part) => {
        const r = part.getBoundingClientRect();
        return ![[r.left, r.top], [r.right, r.top], [r.left, r.bottom], [r.right, r.bottom]].every(inside);
      })
      .map((part) => part.className.baseVal ?? (part.className || part.localName));
    // The fold scrolls: its foot falls between two lines, never through one.
    const pre = notice.querySelector('.composer-error-details[open] pre');
    let shown = 0;
    if (pre) {
      const lines = document.createRange();
      lines.selectNodeContents(pre);
      const tops = [...lines.getClientRects()].map((r) => r.top);
      const gaps = tops.flatMap((top, i) => tops.slice(i + 1).map((t) => Math.abs(t - top)));
      const pitch = Math.min(...gaps.filter((d) => d > 1));
      shown = pre.clientHeight / pitch;
    }
    const cutLines = Math.abs(shown - Math.round(shown)) > 0.05 ? 1 : 0;
    const pane = $('.conversation-pane').getBoundingClientRect();
    return {
      width: box.width,
      height: box.height,
      radius: style.borderTopRightRadius,
      outside,
      cutLines,
      shown,
      withinPane: box.left >= pane.left && box.right <= pane.right,
    };`);

/**
 * The scroll bar of the notice's `selector` (its lead or its fold) as the
 * window draws it at its widest, with the pointer on it: the columns it
 * covers (neutral grey, where the notice's text and ground are reddish),
 * once two pictures show it alike; and the right edge of the text.
 */
async function scrollBarBesideText(selector) {
  const { box, textRight } = await inPage(
    `const element = $(arguments[0]);
    const r = element.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(element);
    return {
      box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
      textRight: Math.max(...[...range.getClientRects()].map((line) => line.right)),
    };`,
    [selector],
  );
  const barColumns = async () => {
    const picture = readPng(Buffer.from(await app.session.command("GET", "/screenshot"), "base64"));
    const columns = [];
    for (let x = Math.floor(box.left); x < Math.ceil(box.right); x++) {
      let grey = 0;
      for (let y = Math.ceil(box.top); y < Math.floor(box.bottom); y++) {
        const [r, g, b] = picture.at(x, y);
        if (r < 0xf0 && Math.abs(r - g) < 12 && Math.abs(g - b) < 12) grey += 1;
      }
      if (grey >= 5) columns.push(x);
    }
    return columns;
  };
  const pointer = { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" } };
  const at = { x: Math.round(box.right - 6), y: Math.round(box.top + 30) };
  await app.session.command("POST", "/actions", {
    actions: [{ ...pointer, actions: [{ type: "pointerMove", duration: 0, ...at }] }],
  });
  let last = "";
  const bar = await waitFor(`the scroll bar of ${selector} under the pointer`, async () => {
    const columns = await barColumns();
    const same = columns.length >= 3 && columns.join() === last;
    last = columns.join();
    return same && columns;
  });
  return { bar, textRight };
}

const composerLook = () =>
  inPage(`
    const form = $('form.composer'); const style = getComputedStyle(form);
    return { disabled: $('form.composer textarea').disabled, classes: form.className, background: style.backgroundColor };`);

try {
  await step("the start script starts the program of this build and its page comes up", async () => {
    await pageReady();
    assert.equal(fs.readlinkSync(`/proc/${app.child.pid}/exe`), fs.realpathSync(options.program));
    // Not the checkout: a temporary conversation's agent runs in this folder.
    assert.equal(fs.readlinkSync(`/proc/${app.child.pid}/cwd`), fs.realpathSync(startFolder));
  });

  await step("with neither supplier nor agent the notice names both and leads to the provider dialog", async () => {
    await waitFor("the notice naming both", async () => /Codex CLI/.test((await notice()) ?? ""), 30000);
    // Read as text: WebKit's innerText joins the lines of a pre-line box with a blank.
    const lead = await inPage("return $('.composer-error-lead').textContent;");
    assert.equal(lead, "Codex：尚未配置 Provider\nCodex：未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。");
    const look = await composerLook();
    assert.equal(look.disabled, true);
    assert.match(look.classes, /\bis-disabled\b/);
    assert.notEqual(look.background, "rgb(255, 255, 255)");
    // A fresh install has no conversations, and no filter is on: nothing claims a filter matched nothing.
    assert.equal(await inPage("return $('.task-list').innerText.trim();"), "");
    await app.session.screenshot(path.join(options.artifacts, "first-start-no-provider.png"));
    assert.deepEqual(await noticeActions(), ["Provider", "设置"]);
    assert.equal(await followNotice(), "Provider 设置");
    await closeDialog();
  });

  await step("with a supplier but no agent the notice names the missing agent and leads to the settings", async () => {
    await configurePage(app.session, {
      configs: {
        codex: [{ id: "local", name: "Local", protocol: "openai-responses", baseUrl: "http://127.0.0.1:9/v1" }],
        cursor: [],
        grok: [],
      },
      settings: { provider: "codex", connectedProviders: ["codex"] },
    });
    await pageReady();
    await waitFor("the failed connection", async () => /Codex CLI/.test((await notice()) ?? ""), 60000);
    // The sentence that says what to mend leads; the places looked at are folded below it.
    assert.equal(await notice(), "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。");
    assert.equal(await inPage("return $('.composer-error-details')?.open;"), false);
    assert.equal((await composerLook()).disabled, true);
    await app.session.screenshot(path.join(options.artifacts, "first-start-no-agent.png"));
    assert.deepEqual(await noticeActions(), ["设置"]);
    assert.equal(await followNotice(), "设置");
    await closeDialog();
  });

  await step("the places looked at, unfolded, stay inside the notice with its button at full width and at 920 px, clear of the fold's scroll bar; one line keeps the pill", async () => {
    const summary = await app.session.command("POST", "/element", {
      using: "css selector",
      value: ".composer-error-details summary",
    });
    await app.session.command("POST", `/element/${Object.values(summary)[0]}/click`, {});
    await waitFor("the fold to open", () => inPage("return $('.composer-error-details').open;"));
    const [width, height] = await inPage("return [window.innerWidth, window.innerHeight];");
    const looks = [];
    try {
      for (const [wide, name] of [
        [1920, "first-start-no-agent-details.png"],
        [920, "first-start-no-agent-details-920.png"],
      ]) {
        await app.session.command("POST", "/window/rect", { x: 0, y: 0, width: wide, height: 900 });
        await waitFor(`a window ${wide} px wide`, async () => (await inPage("return window.innerWidth;")) === wide);
        await app.session.screenshot(path.join(options.artifacts, name));
        looks.push({ wide, ...(await noticeOutline()), fold: await scrollBarBesideText(".composer-error-details pre") });
        await app.session.command("DELETE", "/actions");
      }
    } finally {
      await app.session.command("POST", "/window/rect", { width, height });
    }
    for (const look of looks) {
      assert.ok(look.height > 100, `the fold is open: ${JSON.stringify(look)}`);
      assert.deepEqual(look.outside, [], `drawn beyond the notice's rounded edge: ${JSON.stringify(look)}`);
      assert.equal(look.cutLines, 0, `a line cut at the fold's foot: ${JSON.stringify(look)}`);
      assert.ok(look.withinPane, `the notice leaves the conversation pane: ${JSON.stringify(look)}`);
      assert.ok(look.fold.bar[0] >= look.fold.textRight, `the fold's scroll bar over its text: ${JSON.stringify(look)}`);
    }
    await inPage("$('.composer-error-details').open = false; return true;");

    // A failure of one line keeps the pill.
    const oneLine = "Grok 无法继续会话: No previous sessions found for this project.";
    await inPage("page.showError(arguments[0]); return true;", [oneLine]);
    await waitFor("the one-line notice", async () => (await notice()) === oneLine);
    await app.session.settled();
    const pill = await noticeOutline();
    assert.equal(pill.radius, "999px", JSON.stringify(pill));
    assert.ok(pill.height < 40, JSON.stringify(pill));
    assert.deepEqual(pill.outside, [], JSON.stringify(pill));
  });

  await step("a notice of six and more lines opens at its top, also after one scrolled to its end, with five whole lines in view; scrolled to its end, the last one whole; at 1,440 px the scroll bar leaves the six lines' last characters clear", async () => {
    // The lines as WebKit draws them, as the notice opened or scrolled to its
    // end: where it is scrolled to, how many lines the view holds (whole
    // lines when a whole number) and the part of the last line below the view.
    const leadLines = (end) =>
      inPage(
        `const lead = $('.composer-error-lead');
        if (arguments[0]) lead.scrollTop = lead.scrollHeight;
        const range = document.createRange();
        range.selectNodeContents(lead);
        const tops = [...new Set([...range.getClientRects()].map((r) => r.top))].sort((a, b) => a - b);
        const pitch = tops[1] - tops[0];
        const viewBottom = lead.getBoundingClientRect().top + lead.clientTop + lead.clientHeight;
        return {
          scrollTop: lead.scrollTop,
          lines: tops.length,
          pitch,
          shown: lead.clientHeight / pitch,
          lastHidden: tops.at(-1) + pitch - viewBottom,
        };`,
        [end],
      );
    const [width, height] = await inPage("return [window.innerWidth, window.innerHeight];");
    await app.session.command("POST", "/window/rect", { x: 0, y: 0, width: 1440, height: 900 });
    const looks = [];
    try {
      await waitFor("a window 1,440 px wide", async () => (await inPage("return window.innerWidth;")) === 1440);
      // Each opens after the one before was scrolled to its end: seven
      // after nine showed from its third line.
      for (const count of [9, 7, 6]) {
        const text = Array.from(
          { length: count },
          (_, i) => `Grok ${i + 1}：读取会话历史失败: No previous sessions found for this project.`,
        ).join("\n");
        await inPage("page.showError(arguments[0]); return true;", [text]);
        await waitFor(`the notice of ${count} lines`, async () =>
          (await inPage("return $('.composer-error-lead')?.textContent ?? '';")) === text,
        );
        await app.session.settled();
        const top = await leadLines(false);
        if (count === 6) await app.session.screenshot(path.join(options.artifacts, "notice-six-lines.png"));
        const end = await leadLines(true);
        let bar = null;
        if (count === 6) {
          bar = await scrollBarBesideText(".composer-error-lead");
          await app.session.screenshot(path.join(options.artifacts, "notice-six-lines-end.png"));
          await app.session.command("DELETE", "/actions");
        }
        looks.push({ count, top, end, bar });
      }
    } finally {
      await app.session.command("POST", "/window/rect", { width, height });
    }
    await inPage("page.clearError(); return true;");
    for (const { count, top, end, bar } of looks) {
      const look = JSON.stringify({ count, top, end, bar });
      assert.equal(top.scrollTop, 0, `not opened at its top: ${look}`);
      assert.equal(top.lines, count, look);
      assert.ok(Math.abs(top.shown - 5) < 0.05, `not five whole lines in view: ${look}`);
      assert.ok(top.lastHidden > 0, look);
      assert.ok(Math.abs(end.shown - 5) < 0.05, `not five whole lines in view at the end: ${look}`);
      assert.ok(end.lastHidden <= 0.5, `the last line cut at the end: ${look}`);
      if (bar) assert.ok(bar.bar[0] >= bar.textRight, `the scroll bar over the text: ${look}`);
    }
  });

  if (codexBinary()) {
    await step("with an agent and a supplier the page connects and the composer is on", async () => {
      await app.stop();
      const model = await startFakeModel();
      try {
        const sandbox = agentSandbox(path.join(home, "agents"), model);
        app = await startUnderAutomation(options.start, { ...env, ...sandbox.env }, [], { cwd: startFolder });
        await pageReady();
        await configurePage(app.session, {
          configs: {
            codex: [{ id: "fake", name: "Fake", protocol: "openai-responses", baseUrl: model.baseUrl }],
            cursor: [],
            grok: [],
          },
          settings: { provider: "codex", connectedProviders: ["codex"], modelProvider: "fake", model: "fake-model" },
        });
        await pageReady();
        await waitFor("the connection", () => inPage("return page.state.connection === 'connected';"), 60000);
        assert.equal(await notice(), null);
        const look = await composerLook();
        assert.equal(look.disabled, false);
        assert.doesNotMatch(look.classes, /\bis-disabled\b/);
        await app.session.screenshot(path.join(options.artifacts, "first-start-ready.png"));
      } finally {
        model.stop();
      }
    });

    // The order the README gives: the supplier is saved in the provider
    // dialog first, while no Codex is found, and Codex is named afterwards.
    // Codex's own configuration holds no supplier of its own.
    await step("a supplier saved before Codex is found answers the first prompt, and the conversation keeps its sandbox after a restart", async () => {
      await app.stop();
      const model = await startFakeModel();
      const codexHome = path.join(home, "bare-codex-home");
      const tmp = path.join(home, "bare-tmp");
      const work = path.join(home, "bare-work");
      for (const dir of [codexHome, tmp, work]) fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(
        path.join(codexHome, "config.toml"),
        ["[features]", "plugins = false", "remote_plugin = false", "apps = false", ""].join("\n"),
      );
      const bareEnv = { ...env, CODEX_HOME: codexHome, TMPDIR: tmp };
      try {
        app = await startUnderAutomation(options.start, bareEnv);
        await pageReady();
        await configurePage(app.session, {
          configs: { codex: [], cursor: [], grok: [] },
          settings: {
            provider: "codex",
            connectedProviders: ["codex"],
            model: "fake-model",
            approvalPolicy: "never",
            sandbox: "workspace-write",
          },
        });
        await pageReady();
        // As the provider dialog hands it over.
        const supplier = {
          id: "custom-fake",
          name: "Fake",
          baseUrl: model.baseUrl,
          token: "",
          hasToken: false,
          envKey: "FAKE_MODEL_KEY",
          envValue: "fake-key",
          hasEnvValue: false,
          credentialMode: "env",
          organization: "",
          model: "fake-model",
          models: "fake-model",
          protocol: "openai-responses",
        };
        const saved = await app.session.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.__quellmarPage.saveProviderSettings(arguments[0], { kind: 'codex', supplierId: 'custom-fake' })
             .then(() => done(null), (e) => done(String(e)));`,
          [{ codex: [supplier], cursor: [], grok: [] }],
        );
        assert.equal(saved, null);
        await waitFor("the missing Codex named", async () => /Codex CLI/.test((await notice()) ?? ""), 60000);

        // Codex is found: its executable is named in the settings.
        await app.session.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.__quellmarPage.reconnectRuntime({ codexBinary: arguments[0] }).then(() => done(null), (e) => done(String(e)));`,
          [codexBinary()],
        );
        await waitFor("the connection", () => inPage("return page.state.connection === 'connected';"), 60000);
        assert.equal((await composerLook()).disabled, false);
        const thread = await app.session.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.__quellmarPage.startThread(arguments[0], 'custom-fake', 'codex').then((t) => done(t && t.id), (e) => done(String(e)));`,
          [work],
        );
        assert.ok(thread && !/rror/.test(thread), `no conversation: ${thread} ${await inPage("return page.state.error;")}`);
        await inPage("page.sendMessage('你好'); return true;");
        await waitFor(
          "the first answer",
          async () => {
            const shown = await inPage("return document.body.innerText;");
            assert.doesNotMatch(shown, /not found/);
            return /Hello from the fake model/.test(shown);
          },
          60000,
        );
        await app.session.screenshot(path.join(options.artifacts, "first-start-first-answer.png"));

        // Reopened after a restart, the conversation runs with the sandbox
        // of the settings, as it did when it was made.
        await app.stop();
        app = await startUnderAutomation(options.start, bareEnv);
        await pageReady();
        await waitFor(
          "the conversation reopened",
          () =>
            inPage("return page.state.connection === 'connected' && page.state.activeThread?.id === arguments[0];", [
              thread,
            ]),
          60000,
        );
        const runtime = await inPage("return page.state.activeThread.runtimeSettings ?? null;");
        assert.equal(runtime?.sandbox, "workspace-write", JSON.stringify(runtime));
        assert.equal(runtime?.approvalPolicy, "never", JSON.stringify(runtime));
        await app.session.screenshot(path.join(options.artifacts, "first-start-reopened.png"));
      } finally {
        model.stop();
      }
    });
  }
} finally {
  await app.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
