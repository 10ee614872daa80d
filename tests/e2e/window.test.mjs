// The real window, driven through WebKitWebDriver: the page comes from the
// embedded assets under its content security policy and draws its shell, the command channel
// answers, refusals carry the access text, closing hides the window, a second
// launch shows it again and quit_quellmar ends the process.
//
//   node window.test.mjs --app <quellmar> --x11-tool <x11_window_tool> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { commandLineOptions, postToShell, privateEnvironment, sleep, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

const { step, finish } = stepRunner();

/** The processes whose environment holds `entry` ("NAME=value"). */
function processesWith(entry) {
  const found = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (`\0${fs.readFileSync(`/proc/${pid}/environ`, "latin1")}`.includes(`\0${entry}\0`)) found.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

const windowState = (pid) => execFileSync(options["x11-tool"], ["state", String(pid)], { encoding: "utf8" }).trim();

const { home, env } = privateEnvironment();
const app = await startUnderAutomation(options.app, env);
const { session, child } = app;

try {
  await step("the page loads from the embedded assets and the application mounts", async () => {
    await waitFor("the application", () =>
      session.execute("return performance.getEntriesByName('quellmar:app-mounted').length > 0;"),
    );
    await waitFor("the application shell", () => session.execute("return document.querySelector('.app-shell') !== null;"));
    const page = await session.execute(`
      return {
        url: location.href,
        title: document.title,
        title1: document.querySelector('.conversation-title h1')?.innerText,
        inlineStyle: getComputedStyle(document.documentElement).overflow,
        stylesheet: getComputedStyle(document.querySelector('.app-shell')).display,
        scripts: [...document.scripts].map((s) => s.src),
      };`);
    assert.equal(page.url, "quellmar://localhost/index.html");
    assert.equal(page.title, "Quellmar");
    assert.equal(page.title1, "新任务");
    assert.equal(page.inlineStyle, "hidden", "the nonce-carrying inline style applies");
    assert.equal(page.stylesheet, "grid", "the stylesheet applies");
    assert.equal(page.scripts.length, 1);
    await waitFor("the avatar picture", () =>
      session.execute(`
        const avatar = document.querySelector('.agent-avatar img, .launch-avatar');
        return avatar === null || (avatar.complete && avatar.naturalWidth > 0);`),
    );
  });

  await step("a start-screen screenshot is kept", async () => {
    const file = path.join(options.artifacts, "start-screen.png");
    await session.screenshot(file);
    assert.ok(fs.statSync(file).size > 1000);
  });

  await step("the page's text names only faces a Linux system can have", async () => {
    // WebKit looks each missing name up again at every size and weight drawn.
    const fonts = await session.execute(`
      const root = getComputedStyle(document.documentElement);
      return {
        mono: root.getPropertyValue('--font-mono').trim(),
        families: [...new Set([...document.querySelectorAll('body *')].map((e) => getComputedStyle(e).fontFamily))],
      };`);
    assert.equal(fonts.mono, "monospace");
    for (const family of fonts.families)
      assert.doesNotMatch(family, /ui-sans-serif|ui-monospace|-apple-system|BlinkMacSystemFont|SFMono|Menlo|Segoe/, family);
  });

  await step("bold Chinese is drawn with a bold face, heavier than regular", async () => {
    // Synthesised bold is off, so bold Chinese is heavier only when the stack
    // reaches a CJK face with a real bold weight. A CJK bold glyph keeps the
    // regular advance: its strokes are wider, so the ink is compared.
    const rects = await session.execute(`
      const host = document.createElement('div');
      host.id = 'e2e-cjk-weights';
      Object.assign(host.style, { position: 'fixed', left: '0', top: '0', zIndex: '99999', background: '#fff', color: '#000', padding: '8px' });
      for (const weight of ['400', '700']) {
        const line = document.createElement('div');
        line.textContent = '任务已完成，等待审批';
        Object.assign(line.style, { fontSize: '32px', fontWeight: weight, lineHeight: '48px', width: 'max-content' });
        host.append(line);
      }
      document.body.append(host);
      return [...host.children].map((line) => { const r = line.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });`);
    await session.settled();
    const png = await session.command("GET", "/screenshot");
    const [regular, bold] = await session.executeAsync(
      `const [data, rects, done] = arguments;
       const picture = new Image();
       picture.onload = () => {
         const canvas = document.createElement('canvas');
         canvas.width = picture.width;
         canvas.height = picture.height;
         const context = canvas.getContext('2d');
         context.drawImage(picture, 0, 0);
         const scale = picture.width / window.innerWidth;
         done(rects.map(([x, y, w, h]) => {
           const { data: pixels } = context.getImageData(x * scale, y * scale, w * scale, h * scale);
           let ink = 0;
           for (let i = 0; i < pixels.length; i += 4) ink += 255 - (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
           return ink;
         }));
       };
       picture.src = 'data:image/png;base64,' + data;`,
      [png, rects],
    );
    await session.execute("document.getElementById('e2e-cjk-weights').remove();");
    assert.ok(regular > 0, "the regular line has ink");
    assert.ok(bold / regular > 1.15, `bold/regular ink ${bold}/${regular}`);
  });

  await step("no content-security violation is reported while the page starts", async () => {
    assert.doesNotMatch(app.output.stdout + app.output.stderr, /Content Security Policy|Refused to/);
  });

  await step("a command makes the round trip through the channel", async () => {
    const reply = await postToShell(session, { cmd: "get_platform_info", args: {} });
    assert.deepEqual(reply, { ok: true, value: { os: "linux", family: "unix", isMobile: false, version: "1.1.0" } });
    // The bridge states the same platform on the page, which starts without asking.
    const stated = await session.execute("return document.documentElement.getAttribute('data-quellmar-platform');");
    assert.deepEqual(JSON.parse(stated), reply.value);
    const version = await postToShell(session, { cmd: "core:app:version" });
    assert.deepEqual(version, { ok: true, value: "1.1.0" });
  });

  await step("no subframe reaches the commands: one of the page's origin, a blob: one, a data: one", async () => {
    // The names of the events the page receives from now on.
    await session.execute(
      `globalThis.__e2eEventNames = [];
       const original = globalThis.__quellmarDeliverEvents;
       globalThis.__quellmarDeliverEvents = (batch) => {
         for (const [name] of JSON.parse(batch)) globalThis.__e2eEventNames.push(name);
         return original(batch);
       };
       for (const source of ['srcdoc', 'blob', 'data']) {
         const frame = document.createElement('iframe');
         frame.dataset.e2eFrame = source;
         if (source === 'srcdoc') frame.srcdoc = '<p>same origin</p>';
         if (source === 'blob') frame.src = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' }));
         if (source === 'data') frame.src = 'data:text/html,<p>data</p>';
         document.body.append(frame);
       }
       return true;`,
    );
    await sleep(1000);
    const frames = await session.execute("return [...document.querySelectorAll('iframe')].map((f) => f.dataset.e2eFrame ?? null);");
    for (const source of ["srcdoc", "blob", "data"]) {
      const index = frames.indexOf(source);
      assert.notEqual(index, -1, source);
      // Every way a script of the frame has: WebKit's handler, and the
      // page's own way of opening a channel to the bridge.
      const attempt = await session.inFrame(index, () =>
        session.executeAsync(
          `const done = arguments[arguments.length - 1];
           const message = { cmd: 'core:event:emit', args: { event: 'e2e-frame-probe', payload: arguments[0] } };
           const result = { handler: typeof window.webkit?.messageHandlers?.quellmar, answers: [] };
           if (result.handler !== 'undefined') window.webkit.messageHandlers.quellmar.postMessage(message).then((r) => result.answers.push(r), () => {});
           for (const target of [parent, window]) {
             const channel = new MessageChannel();
             channel.port1.onmessage = (event) => result.answers.push(event.data);
             target.postMessage('quellmar-bridge', '*', [channel.port2]);
             channel.port1.postMessage([1, JSON.stringify(message)]);
           }
           setTimeout(() => done(result), 1500);`,
          [source],
        ),
      );
      assert.deepEqual(attempt, { handler: "undefined", answers: [] }, source);
    }
    assert.deepEqual(await session.execute("return globalThis.__e2eEventNames.filter((n) => n === 'e2e-frame-probe');"), []);
    // The page's own channel still answers.
    assert.deepEqual(await postToShell(session, { cmd: "core:app:version" }), { ok: true, value: "1.1.0" });
    await session.execute("document.querySelectorAll('iframe[data-e2e-frame]').forEach((f) => f.remove()); return true;");
  });

  await step("refused and unknown calls get their texts", async () => {
    assert.deepEqual(await postToShell(session, { cmd: "core:window:set_progress_bar", args: {} }), {
      ok: false,
      error: "Command core:window:set_progress_bar not allowed by ACL",
    });
    assert.deepEqual(await postToShell(session, { cmd: "fs:read_file", args: { path: "/etc/passwd" } }), {
      ok: false,
      error: "Command fs:read_file not allowed by ACL",
    });
    assert.deepEqual(await postToShell(session, { cmd: "in-app-browser:open", args: {} }), {
      ok: false,
      error: "plugin in-app-browser not found",
    });
    assert.deepEqual(await postToShell(session, { cmd: "Get_Platform_Info", args: {} }), {
      ok: false,
      error: "Command Get_Platform_Info not found",
    });
    const opener = await postToShell(session, { cmd: "opener:open_url", args: { url: "file:///etc/passwd" } });
    assert.deepEqual(opener, { ok: false, error: "Not allowed to open url file:///etc/passwd" });
  });

  await step("messages that are not a command are refused without harm", async () => {
    for (const message of [42, "get_platform_info", null, [], {}, { cmd: "" }, { cmd: 3 }]) {
      const reply = await postToShell(session, message);
      assert.equal(reply.ok, false, JSON.stringify(message));
      assert.match(reply.error, /invalid command message/);
    }
    assert.equal(child.exitCode, null);
    assert.equal((await postToShell(session, { cmd: "get_provider_catalog" })).value.length, 3);
  });

  await step("an event payload reaches the page unchanged", async () => {
    const payload = { text: "</script><script>alert(1)</script>\u2028\u2029", quote: "\"'`${x}", n: [1, null] };
    const received = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const original = globalThis.__quellmarDeliverEvents;
       globalThis.__quellmarDeliverEvents = (batch) => {
         const probe = JSON.parse(batch).find(([name]) => name === 'e2e-probe');
         if (!probe) return original(batch);
         globalThis.__quellmarDeliverEvents = original;
         done(probe[1]);
       };
       window.__quellmarPostMessage({ cmd: 'core:event:emit', args: { event: 'e2e-probe', payload: arguments[0] } });`,
      [payload],
    );
    assert.deepEqual(JSON.parse(received), payload);
  });

  await step("answers and events reach the page in the order the shell sent them", async () => {
    // Each call emits its event and then answers, so every answer comes
    // after its own event and before the next call's. The calls go out at
    // once, so that answers and events cross the way to the page together.
    const calls = 40;
    const order = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const calls = arguments[0];
       const order = [];
       window.__quellmarListen('e2e-order', (n) => order.push('event ' + n)).then((unlisten) => {
         const answers = [];
         for (let n = 0; n < calls; n++) {
           const message = { cmd: 'core:event:emit', args: { event: 'e2e-order', payload: n } };
           answers.push(window.__quellmarPostMessage(message).then(() => order.push('answer ' + n)));
         }
         Promise.all(answers).then(() => {
           unlisten();
           done(order);
         }, (error) => done(String(error)));
       });`,
      [calls],
    );
    const expected = Array.from({ length: calls }, (_, n) => [`event ${n}`, `answer ${n}`]).flat();
    assert.deepEqual(order, expected);
  });

  await step("front-end errors reach standard error cleaned", async () => {
    const reply = await postToShell(session, {
      cmd: "log_frontend_error",
      args: { context: "e2e context\tline", errorName: "Type-Error!" },
    });
    assert.deepEqual(reply, { ok: true, value: null });
    await waitFor("the error line", () => app.output.stderr.includes("[quellmar frontend] e2e contextline: TypeError"));
  });

  await step("the clipboard command answers", async () => {
    assert.deepEqual(await postToShell(session, { cmd: "write_clipboard_text", args: { text: "复制 e2e" } }), {
      ok: true,
      value: null,
    });
  });

  await step("the page may not reach other addresses", async () => {
    const outcome = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       fetch('http://127.0.0.1:9/').then(() => done('fetched'), (e) => done('refused: ' + e.name));`,
    );
    assert.match(outcome, /^refused/);
    await waitFor("the policy report", () => /Content Security Policy|Refused to connect/.test(app.output.stdout + app.output.stderr));
  });

  await step("the window does not leave its own page", async () => {
    // A document the page made itself is fine inside a frame, never as the
    // window's page: the application's page comes back in its place.
    // The document that leaves carries a mark; the page loaded in its place does not.
    await session.execute(
      "window.__e2eLeft = true; setTimeout(() => { location.href = URL.createObjectURL(new Blob(['<p id=away>away</p>'], { type: 'text/html' })); }, 50); return true;",
    );
    await waitFor("the application's page", async () => {
      try {
        return await session.execute(
          "return window.__e2eLeft === undefined && location.href === 'quellmar://localhost/index.html' && document.querySelector('.app-shell') !== null;",
        );
      } catch {
        return false;
      }
    });
    assert.equal((await postToShell(session, { cmd: "get_platform_info" })).ok, true);
  });

  await step("closing the window hides it and the process keeps running", async () => {
    assert.equal(windowState(child.pid), "viewable");
    execFileSync(options["x11-tool"], ["close", String(child.pid)]);
    await waitFor("the window to hide", () => windowState(child.pid) === "hidden");
    // A round trip through the main loop after the close: whatever the close
    // set off has run by its answer.
    assert.equal((await postToShell(session, { cmd: "get_platform_info" })).ok, true);
    assert.equal(child.exitCode, null);
  });

  await step("a second launch shows the window again and ends itself, leaving no process behind", async () => {
    // A launch may start WebKit's processes before it learns that another
    // instance runs; whatever the second launch started ends with it. Its
    // processes inherit this mark.
    const mark = "QUELLMAR_E2E_LAUNCH=second";
    const second = spawn(options.app, [], { env: { ...env, QUELLMAR_E2E_LAUNCH: "second" }, stdio: "ignore" });
    const status = await new Promise((resolve) => second.once("exit", (code) => resolve(code)));
    assert.equal(status, 0);
    await waitFor("the window to show", () => windowState(child.pid) === "viewable");
    assert.equal(child.exitCode, null);
    await waitFor("the second launch's processes to end", () => processesWith(mark).length === 0);
  });

  await step("a second launch raises the window when another window covers it", async () => {
    const stacking = () => execFileSync(options["x11-tool"], ["stacking", String(child.pid)], { encoding: "utf8" }).trim();
    const cover = spawn(options["x11-tool"], ["cover", String(child.pid)], { stdio: ["pipe", "pipe", "inherit"] });
    try {
      await new Promise((resolve, reject) => {
        cover.stdout.once("data", resolve);
        cover.once("exit", (code) => reject(new Error(`the covering window's tool ended with ${code}`)));
      });
      assert.equal(stacking(), "covered");
      const second = spawn(options.app, [], { env, stdio: "ignore" });
      assert.equal(await new Promise((resolve) => second.once("exit", (code) => resolve(code))), 0);
      await waitFor("the window to come on top", () => stacking() === "top", 10000);
      assert.equal(windowState(child.pid), "viewable");
    } finally {
      cover.stdin.end();
    }
  });

  await step("quit_quellmar ends the process with status 0", async () => {
    // Sent after the script has answered, so the driver's reply is not lost
    // with the process.
    await session.execute(
      "setTimeout(() => window.__quellmarPostMessage({ cmd: 'quit_quellmar', args: {} }), 200); return true;",
    );
    const { code, signal } = await Promise.race([app.exited, sleep(10000).then(() => ({ code: "still running" }))]);
    assert.equal(signal, null);
    assert.equal(code, 0);
  });

  await step("SIGTERM ends a running instance cleanly", async () => {
    const again = spawn(options.app, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let errors = "";
    again.stderr.on("data", (chunk) => (errors += chunk));
    const exited = new Promise((resolve) => again.once("exit", (code, signal) => resolve({ code, signal })));
    try {
      await waitFor("the window", () => {
        if (again.exitCode !== null) throw new Error(`the program ended with ${again.exitCode}: ${errors.slice(-1000)}`);
        return windowState(again.pid) === "viewable";
      });
      again.kill("SIGTERM");
      const { code, signal } = await Promise.race([exited, sleep(10000).then(() => ({ code: "still running" }))]);
      assert.equal(signal, null);
      assert.equal(code, 0);
    } finally {
      if (again.exitCode === null && again.signalCode === null) again.kill("SIGKILL");
    }
  });
} finally {
  await app.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app, { stdout: true });
