// The settings in the real window with the real agents (the Codex app server
// on the fake model service, the ACP agent as Cursor): a supplier made from a
// preset, its model list fetched from the fake OpenAI-compatible service
// through the shell, saved into the sealed store and Codex reconnected with
// it; its secret never shown unmasked; edits that must not restart the
// agents; a Cursor-only selection; and quitting with Ctrl+Q through the exit
// dialog, which stops the shared Codex daemon and leaves no Codex running.
// Screenshots are kept.
//
//   node settings.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import {
  codexProcessesOf,
  configurePage,
  pageSetup,
  privatePeers,
  skipWithoutPeers,
  startCodexDaemon,
} from "./peers.mjs";
import { commandLineOptions, sleep, startUnderAutomation, stepRunner, visibleWindows, waitFor, xdotool } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

const SECRET = "sk-e2e-gateway-secret-8f3a6c";
const SECRET_TAIL = SECRET.slice(-4);

const { home, env, model, sandbox } = await privatePeers();
// Codex runs on the shared daemon, so that quitting asks to stop it.
await startCodexDaemon(sandbox, env);
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
const { session, child } = app;

/** Runs `body` (a function body) in the page with `page` = the page state and `$` = querySelector. */
const inPage = (body, args = []) =>
  session.execute(
    `const page = window.__quellmarPage; const dialogs = window.__quellmarDialogs;
     const $ = (s) => document.querySelector(s); ${body}`,
    args,
  );
const text = (selector) =>
  inPage(`return $(arguments[0])?.innerText.trim() ?? null;`, [selector]);
const footer = () => text(".sidebar-connection-copy");

// Real input through the driver: clicks and typed keys reach the page as a person's would.
async function element(selector) {
  const found = await session.command("POST", "/element", {
    using: "css selector",
    value: selector,
  });
  return Object.values(found)[0];
}
async function click(selector) {
  await session.command(
    "POST",
    `/element/${await element(selector)}/click`,
    {},
  );
}
async function type(selector, value) {
  const id = await element(selector);
  await session.command("POST", `/element/${id}/clear`, {});
  await session.command("POST", `/element/${id}/value`, { text: value });
}
/** Marks the element `find` returns (a function body over `root`), so it can be clicked by a selector. */
async function mark(name, find) {
  const ok = await inPage(
    `document.querySelectorAll('[data-e2e="${name}"]').forEach((e) => e.removeAttribute('data-e2e'));
     const root = document; const e = (() => { ${find} })(); if (!e) return false;
     e.setAttribute('data-e2e', '${name}'); return true;`,
  );
  assert.ok(ok, `nothing to mark as ${name}`);
  return `[data-e2e="${name}"]`;
}
const byText = (scope, tag, label) =>
  `return [...root.querySelectorAll('${scope} ${tag}')].find((e) => e.innerText.trim() === ${JSON.stringify(label)});`;
const fieldOf = (label) =>
  `return [...root.querySelectorAll('.provider-supplier.is-selected label, .provider-supplier.is-selected .settings-field')]
     .find((l) => l.firstElementChild?.innerText.trim() === ${JSON.stringify(label)})?.querySelector('input, button');`;

/** Opens a dialog from the task list's footer menu. */
async function openFromMenu(label) {
  await click(".sidebar-menu-trigger");
  await click(await mark("menu-item", byText(".sidebar-menu", "button", label)));
}

/** The agent processes the application runs itself (its children): the ACP agent as Cursor. */
function agentPids() {
  const rows = execFileSync(
    "ps",
    ["-o", "pid=,args=", "--ppid", String(child.pid)],
    { encoding: "utf8" },
  )
    .split("\n")
    .filter(Boolean);
  const pids = { cursor: [] };
  for (const row of rows) {
    const [pid, ...args] = row.trim().split(/\s+/);
    if (args.join(" ").includes("acp_agent.mjs")) pids.cursor.push(Number(pid));
  }
  return pids;
}

/** Counts the page's connection attempts: a reconnection makes it grow. */
const connectionGeneration = () =>
  inPage("return page.connection.generation;");

/** Ends the Codex processes that outlive the application (its managed daemon) of this run only. */
async function stopRunDaemons() {
  const running = () =>
    execFileSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" })
      .split("\n")
      .map((row) => row.trim().split(/\s+/))
      .filter(
        ([pid, ...args]) =>
          pid && args.join(" ").includes(sandbox["codex-home"]),
      )
      .map(([pid]) => Number(pid));
  for (const pid of running()) {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // already gone
    }
  }
  for (let i = 0; i < 50 && running().length > 0; i += 1) await sleep(100);
}

/** Every file under `dir` whose bytes hold `needle`. */
function filesHolding(dir, needle) {
  const hits = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && fs.readFileSync(full).includes(needle))
        hits.push(full);
    }
  };
  walk(dir);
  return hits;
}

/** The secret must not be in the page: its text, its markup, any field's value, its storage. */
const secretInPage = () =>
  inPage(
    `const s = arguments[0];
     const values = [...document.querySelectorAll('input, textarea')].map((e) => e.value);
     return document.documentElement.outerHTML.includes(s) || document.body.innerText.includes(s) ||
       values.some((v) => v.includes(s)) || JSON.stringify({ ...localStorage }).includes(s);`,
    [SECRET],
  );

let supplierId = "";

try {
  await step("the agents connect with the stored suppliers", async () => {
    await waitFor("the application shell", () =>
      inPage("return $('.app-shell') !== null && !!page && !!dialogs;"),
    );
    // The stored supplier names its key variable, as every Codex supplier written to Codex's file must.
    const setup = pageSetup(model);
    Object.assign(setup.configs.codex[0], {
      envKey: "FAKE_MODEL_KEY",
      envValue: "fake-model-key",
    });
    await configurePage(session, setup);
    await waitFor(
      "both agents connected",
      async () => (await footer()) === "Codex 已连接 · Cursor 已连接",
      60000,
    );
  });

  await step(
    "a supplier from a preset gets its models from the service and is saved sealed; Codex reconnects",
    async () => {
      const before = await connectionGeneration();
      await openFromMenu("Provider");
      await waitFor("the provider dialog", () =>
        inPage(
          "return !!$('.provider-dialog .provider-target-card.is-active');",
        ),
      );
      assert.match(await text(".provider-target-card.is-active"), /Codex/);

      await click(".provider-add-button");
      await click(
        await mark(
          "preset",
          byText(".provider-type-list", "button strong", "OpenAI"),
        ),
      );
      await waitFor("the new supplier", () =>
        inPage("return !!$('.provider-supplier.is-selected');"),
      );
      supplierId = await inPage(
        `return $('.provider-supplier.is-selected .provider-supplier-select small').innerText;`,
      );
      assert.match(supplierId, /^openai-\d+$/);

      await type(await mark("name", fieldOf("供应商名称")), "E2E 网关");
      await type(await mark("base", fieldOf("BaseUrl")), model.baseUrl);
      await type(
        await mark("env-key", fieldOf("环境变量名")),
        "E2E_GATEWAY_KEY",
      );
      // The secret field is masked text until focused; focused, it is a password field.
      await click(await mark("secret", fieldOf("环境变量值")));
      await waitFor("the password field", () =>
        inPage("return document.activeElement?.type === 'password';"),
      );
      await type("input[type=password]", SECRET);
      await click(await mark("name", fieldOf("供应商名称")));
      await waitFor("the secret masked again", async () =>
        (
          await inPage(
            `return [...document.querySelectorAll('.provider-supplier.is-selected input')].map((e) => e.value);`,
          )
        ).some((v) => /^\*+$/.test(v.slice(0, -4)) && v.endsWith(SECRET_TAIL)),
      );

      await click(".provider-supplier.is-selected .provider-fetch-button");
      await waitFor(
        "the fetched default model",
        async () =>
          (await text(
            ".provider-supplier.is-selected .provider-model-control .custom-select-value",
          )) === "fake-model",
      );
      assert.equal(
        await inPage(
          "return !!$('.provider-supplier.is-selected .provider-fetch-error');",
        ),
        false,
      );

      assert.equal(
        await secretInPage(),
        false,
        "the secret is shown nowhere in the page",
      );
      await session.screenshot(
        path.join(options.artifacts, "provider-settings.png"),
      );
      assert.equal(await secretInPage(), false);

      await click(".provider-save-button");
      await waitFor("the supplier in use", async () => {
        const failure = await text(
          ".provider-list-toolbar .provider-fetch-error",
        );
        if (failure) throw new Error(`the save failed: ${failure}`);
        return inPage(
          "return page.state.settings.modelProvider === arguments[0];",
          [supplierId],
        );
      });
      await waitFor(
        "the agents reconnected",
        async () =>
          (await connectionGeneration()) > before &&
          (await footer()) === "Codex 已连接 · Cursor 已连接",
        60000,
      );
      assert.deepEqual(await inPage("return page.state.connectedKinds;"), [
        "codex",
        "cursor",
      ]);

      // Codex's own configuration names the supplier with its address and variable, never its value.
      const config = fs.readFileSync(
        path.join(sandbox["codex-home"], "config.toml"),
        "utf8",
      );
      assert.match(config, new RegExp(`model_providers\\.${supplierId}\\]`));
      assert.ok(config.includes(model.baseUrl), config);
      assert.ok(config.includes("E2E_GATEWAY_KEY"), config);
      // Sealed: no file of the run holds the secret in the clear.
      assert.deepEqual(filesHolding(home, SECRET), []);
      // Stored: read back through the shell, the configuration holds it.
      const stored = await session.executeAsync(
        `const done = arguments[arguments.length - 1];
       window.__quellmarPostMessage({ cmd: 'provider_config_read', args: {} }).then(done, (e) => done(String(e)));`,
      );
      const codexSuppliers = JSON.parse(JSON.parse(stored).value).codex;
      assert.equal(
        codexSuppliers.find((s) => s.id === supplierId)?.envValue,
        SECRET,
      );
      await click(".provider-dialog .dialog-header .icon-button");
      assert.equal(await secretInPage(), false);
    },
  );

  await step(
    "model, effort and shortcut edits are applied without restarting the agents",
    async () => {
      const before = {
        generation: await connectionGeneration(),
        pids: agentPids(),
      };
      // Every edit of the dialog goes through the page's reconnectRuntime:
      // counting the calls still running tells when the edits are handled,
      // and so when a restart would have begun.
      await inPage(
        `const original = page.reconnectRuntime;
         const edits = (window.__e2eEdits = { pending: 0, restore: () => (page.reconnectRuntime = original) });
         page.reconnectRuntime = function (changes) {
           edits.pending += 1;
           return original.call(this, changes).finally(() => (edits.pending -= 1));
         };
         return true;`,
      );
      await openFromMenu("设置");
      await waitFor("the settings dialog", () =>
        inPage("return !!$('.settings-dialog');"),
      );
      await click(
        ".settings-dialog .custom-select-trigger[aria-label='推理强度']",
      );
      await waitFor("the open list", () =>
        inPage("return !!$('.custom-select-menu');"),
      );
      await session.screenshot(
        path.join(options.artifacts, "settings-select-open.png"),
      );
      await click(
        await mark("effort", byText(".custom-select-menu", "button", "低")),
      );
      await click("#settings-tab-shortcuts");
      await click(".shortcut-binding-button");
      await session.command("POST", "/actions", {
        actions: [
          {
            type: "key",
            id: "keyboard",
            actions: [
              { type: "keyDown", value: "\uE009" },
              { type: "keyDown", value: "k" },
              { type: "keyUp", value: "k" },
              { type: "keyUp", value: "\uE009" },
            ],
          },
        ],
      });
      await waitFor("both applied", () =>
        inPage(
          "const s = page.state.settings; return s.effort === 'low' && s.keyboardShortcuts.focusComposer === 'Ctrl+K';",
        ),
      );
      await waitFor("the edits handled", () => inPage("return window.__e2eEdits.pending === 0;"));
      await inPage("window.__e2eEdits.restore(); return true;");
      assert.deepEqual(
        { generation: await connectionGeneration(), pids: agentPids() },
        before,
      );
      assert.equal(await footer(), "Codex 已连接 · Cursor 已连接");
    },
  );

  await step("a Cursor-only selection connects only Cursor", async () => {
    await click("#settings-tab-general");
    await click(
      await mark(
        "codex-card",
        "return root.querySelectorAll('.runtime-client-card')[0];",
      ),
    );
    await waitFor(
      "only Cursor",
      async () => (await footer()) === "Cursor 已连接",
      60000,
    );
    assert.deepEqual(
      await inPage("return page.state.settings.connectedProviders;"),
      ["cursor"],
    );
    await waitFor(
      "Cursor alone connected",
      async () => JSON.stringify(await inPage("return page.state.connectedKinds;")) === '["cursor"]',
      20000,
    );
    // The agent of the earlier connection ends; one Cursor agent runs.
    await waitFor(
      "one Cursor agent",
      () => agentPids().cursor.length === 1,
      15000,
    );
    await session.screenshot(
      path.join(options.artifacts, "settings-cursor-only.png"),
    );
    // Codex again, for the exit question.
    await click(
      await mark(
        "codex-card",
        "return root.querySelectorAll('.runtime-client-card')[0];",
      ),
    );
    await waitFor(
      "both again",
      async () => (await footer()) === "Cursor 已连接 · Codex 已连接",
      60000,
    );
    await click(".settings-dialog .dialog-header .icon-button");
    await waitFor("the dialog closed", () =>
      inPage("return !$('.settings-dialog');"),
    );
  });

  await step(
    "Ctrl+Q asks about the shared daemon once; its confirmation stops it and ends the process, leaving no Codex",
    async () => {
      await inPage(
        `window.__quellmarExitRequests = 0;
         return window.__quellmarListen('quellmar-exit-requested', () => { window.__quellmarExitRequests += 1; })
           .then(() => true);`,
      );
      // Cursor stays connected beside Codex: a link of Codex that drops is then connected again alone.
      assert.equal(await footer(), "Cursor 已连接 · Codex 已连接");
      // The desktop's quit shortcut, pressed as a person presses it in the window.
      const [windowId] = await waitFor("the main window", () => visibleWindows(child.pid).length && visibleWindows(child.pid));
      xdotool("windowfocus", "--sync", windowId);
      xdotool("key", "--clearmodifiers", "ctrl+q");
      const asked = await Promise.race([
        waitFor(
          "the exit dialog",
          () => inPage("return !!$('.exit-cleanup-backdrop');"),
          20000,
        ).then(() => true),
        app.exited.then(() => false),
      ]);
      assert.ok(asked, "the application quit without asking, though the daemon runs");
      await session.screenshot(
        path.join(options.artifacts, "exit-dialog.png"),
      );
      await sleep(1000);
      assert.equal(await inPage("return window.__quellmarExitRequests;"), 1);
      assert.equal(await text("#exit-cleanup-title"), "退出前关闭 daemon？");
      assert.equal(
        await text(".exit-cleanup-backdrop .button-primary"),
        "关闭 daemon 并退出",
      );
      // Sent after the script answers, so the driver's reply is not lost with the process.
      await inPage(
        "setTimeout(() => document.querySelector('.exit-cleanup-backdrop .button-primary').click(), 200); return true;",
      );
      const { code, signal } = await Promise.race([
        app.exited,
        sleep(60000).then(() => ({ code: "still running" })),
      ]);
      assert.equal(signal, null);
      assert.equal(code, 0);
      // The daemon was stopped, and nothing started another before the end.
      assert.deepEqual(codexProcessesOf(sandbox), []);
    },
  );
} finally {
  await app.stop();
  await stopRunDaemons();
  model.stop();
  try {
    fs.rmSync(home, {
      recursive: true,
      force: true,
      maxRetries: 10,
      retryDelay: 200,
    });
  } catch (error) {
    // The web view's helpers may still be writing their caches as they end.
    console.log(`left ${home}: ${error.code}`);
  }
}

finish(app);
