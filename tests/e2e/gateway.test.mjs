// The gateway in the real window: the page starts it with an agent connected
// (the ACP SDK agent of tests/peers as Cursor), its published status reaches
// the page, a pinned HTTPS client reaches "/health" on 127.0.0.1; the remote
// tab shows the pairing QR code, a phone (a pinned TLS WebSocket client)
// pairs with the code and is approved in the page's dialog, then is listed,
// renamed and removed; a refresh (confirmed in the desktop's message dialog)
// moves the gateway to a new port, and the page stops it again.
//
//   node gateway.test.mjs --app <quellmar> --peers <tests/peers> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { execFileSync, spawn } from "node:child_process";
import https from "node:https";
import path from "node:path";

import { pinnedSocket, readPairingCode } from "./peers.mjs";
import { commandLineOptions, postToShell, privateEnvironment, sleep, startUnderAutomation, stepRunner, visibleWindows, waitFor, xdotool } from "./webdriver.mjs";

const options = commandLineOptions();

const agentScript = path.join(options.peers, "acp_agent.mjs");
if (
  !fs.existsSync(
    path.join(options.peers, "node_modules", "@agentclientprotocol"),
  )
) {
  console.log(
    "ok - skipped: the peers are not installed (npm ci in tests/peers)",
  );
  process.exit(0);
}

const { step, finish } = stepRunner();

const fingerprint = (der) =>
  crypto.createHash("sha256").update(der).digest("base64url");

/** GET over TLS to 127.0.0.1, accepting only the certificate with this fingerprint. */
function pinnedGet(port, pin, pathname) {
  return new Promise((resolve, reject) => {
    const request = https.get(
      {
        host: "127.0.0.1",
        port,
        path: pathname,
        rejectUnauthorized: false,
        agent: false,
        timeout: 5000,
      },
      (response) => {
        // The whole decision is the certificate's fingerprint; nothing of the
        // answer is used when it differs.
        if (fingerprint(response.socket.getPeerCertificate().raw) !== pin) {
          response.destroy();
          reject(new Error("fingerprint mismatch"));
          return;
        }
        let body = "";
        response.on("data", (chunk) => (body += chunk));
        response.on("end", () =>
          resolve({
            status: response.statusCode,
            headers: response.headers,
            body,
          }),
        );
      },
    );
    request.on("timeout", () => request.destroy(new Error("timed out")));
    request.on("error", reject);
  });
}

/** Answers the desktop's message dialog with its confirming (default) button, as a person would with Enter. */
async function confirmMessageDialog(pid, mainWindows) {
  const dialog = await waitFor("the message dialog", () => visibleWindows(pid).find((id) => !mainWindows.includes(id)));
  xdotool("windowfocus", "--sync", dialog);
  xdotool("key", "--clearmodifiers", "Return");
  await waitFor("the message dialog to close", () => !visibleWindows(pid).includes(dialog), 10000);
}

const { home, env } = privateEnvironment();
env.QUELLMAR_GATEWAY_BIND_ADDRESS = "127.0.0.1";
env.CURSOR_AGENT_BINARY = agentScript;
env.FAKE_ACP_LOG = path.join(home, "acp.log");

// The login manager the program keeps the machine awake through: a stand-in
// on the test's session bus, which the program takes for its system bus.
const logind = spawn(options["fake-logind"], [], { stdio: ["ignore", "pipe", "inherit"] });
await new Promise((resolve, reject) => {
  logind.once("error", reject);
  logind.once("exit", (code) => reject(new Error(`fake_logind exited with ${code}`)));
  logind.stdout.on("data", (chunk) => String(chunk).includes("ready") && resolve());
});
env.DBUS_SYSTEM_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
/** The inhibitions held at the login manager: [what, who, why, mode] each. */
const heldInhibitors = () => {
  const listed = execFileSync(
    "gdbus",
    ["call", "--session", "--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
      "--method", "org.freedesktop.login1.Manager.ListInhibitors"],
    { encoding: "utf8" },
  );
  return [...listed.matchAll(/\('([^']*)', '([^']*)', '([^']*)', '([^']*)'/g)].map((m) => m.slice(1));
};

const app = await startUnderAutomation(options.app, env);
const { session } = app;

const statusLine = () =>
  session.execute(
    "return document.querySelector('.gateway-status')?.textContent ?? null;",
  );
const click = (selector) =>
  session.execute(
    `document.querySelector(${JSON.stringify(selector)}).click(); return true;`,
  );
const published = () =>
  session.execute("return globalThis.__gatewayEvents ?? [];");
const deviceRows = () =>
  session.execute(
    `return [...document.querySelectorAll('.gateway-device')].map((row) =>
       [row.querySelector('strong')?.textContent ?? '', row.querySelector('small')?.textContent ?? '',
        row.querySelector('em')?.textContent ?? '']);`,
  );
const mainWindows = await waitFor("the main window", () => visibleWindows(app.child.pid).length && visibleWindows(app.child.pid));

try {
  await step("the page shows the gateway stopped", async () => {
    // The gateway's switch lives on the settings dialog's remote tab.
    await waitFor("the dialogs", () =>
      session.execute("return !!window.__quellmarDialogs;"),
    );
    await session.execute("window.__quellmarDialogs.ui.open(); return true;");
    await waitFor("the remote tab", () =>
      session.execute(
        "return !!document.getElementById('settings-tab-remote');",
      ),
    );
    await session.execute(
      "document.getElementById('settings-tab-remote').click(); return true;",
    );
    await waitFor(
      "the gateway section",
      async () => (await statusLine()) === "局域网网关已关闭",
    );
    // Record every published status on its way into the page, whether the
    // page's shell has attached its event entry yet or attaches it later.
    await session.execute(`
      globalThis.__gatewayEvents = [];
      const record = (name, json) => {
        if (name === 'gateway-status-changed') globalThis.__gatewayEvents.push(JSON.parse(json));
      };
      // Events come one by one or as a batch of [name, json] pairs.
      const wrap = (entry, onCall) => {
        let target = globalThis[entry];
        Object.defineProperty(globalThis, entry, {
          configurable: true,
          get: () => (...args) => {
            onCall(...args);
            return target?.(...args);
          },
          set: (next) => { target = next; },
        });
      };
      wrap('__quellmarDeliverEvent', record);
      wrap('__quellmarDeliverEvents', (batch) => {
        for (const [name, json] of JSON.parse(batch)) record(name, json);
      });
      return true;`);
  });

  await step(
    "without an agent the start is refused with the gateway's text",
    async () => {
      await click(".gateway-toggle");
      // The refusal is the gateway's own line: the agents' connection,
      // still trying from the launch, does not write it. When it does not
      // come, the failure says what the section showed instead.
      const refusal = () =>
        session.execute(
          "return document.querySelector('.gateway-error')?.textContent ?? '';",
        );
      try {
        await waitFor(
          "the refusal",
          async () => (await refusal()) === "请先连接 Codex、Cursor 或 Grok",
        );
      } catch (error) {
        const toggleDisabled = await session.execute(
          "return document.querySelector('.gateway-toggle')?.disabled ?? null;",
        );
        throw new Error(
          `${error.message}; the section shows ${JSON.stringify(await refusal())} and ${JSON.stringify(await statusLine())}, the toggle disabled: ${toggleDisabled}`,
        );
      }
      assert.equal(await statusLine(), "局域网网关已关闭");
      await session.screenshot(path.join(options.artifacts, "gateway-refused.png"));
    },
  );

  let first;
  await step(
    "with an agent connected the page starts the gateway and its status event arrives",
    async () => {
      const connected = await postToShell(session, {
        cmd: "provider_connect",
        args: { config: { provider: "cursor" } },
      });
      assert.equal(connected.ok, true, JSON.stringify(connected));
      await click(".gateway-toggle");
      await waitFor(
        "the running status",
        async () => (await statusLine()) === "局域网网关已开启",
      );
      await waitFor(
        "the published status",
        async () => (await published()).length === 1,
      );
      const events = await published();
      first = events[0];
      assert.equal(first.running, true);
      assert.equal(first.sleepPreventionActive, false);
      assert.match(
        first.address,
        new RegExp(`^wss://[0-9.]+:${first.port}/ws$`),
      );
      assert.equal(
        first.pairingAddress,
        first.address.replace(/\/ws$/, "/pair"),
      );
      assert.match(first.pairingTicket, /^[0-9a-f]{64}$/);
      assert.match(first.certificateSha256, /^[A-Za-z0-9_-]{43}$/);
      assert.deepEqual(first.devices, []);
      const button = await session.execute(
        "const b = document.querySelector('.gateway-toggle'); return [b.className, b.getAttribute('aria-label')];",
      );
      assert.deepEqual(button, ["gateway-toggle is-on", "关闭网关"]);
    },
  );

  await step(
    "a pinned client reaches /health on the gateway's port",
    async () => {
      const health = await pinnedGet(
        first.port,
        first.certificateSha256,
        "/health",
      );
      assert.equal(health.status, 200);
      assert.equal(health.headers["content-type"], "application/json");
      assert.equal(health.body, '{"name":"quellmar","status":"ready"}');
      await assert.rejects(
        pinnedGet(first.port, "A".repeat(43), "/health"),
        /fingerprint mismatch/,
      );
      const token = path.join(
        env.XDG_DATA_HOME,
        "app.quellmar.client",
        "gateway-token",
      );
      assert.equal(fs.statSync(token).mode & 0o777, 0o600);
      assert.match(fs.readFileSync(token, "utf8"), /^[0-9a-f]{64}$/);
    },
  );

  await step("the keep-awake switch restarts the running gateway with the sleep hold on and off", async () => {
    const keepAwake = ".sleep-prevention-setting.desktop-remote-toggle input[type=checkbox]";
    assert.deepEqual(heldInhibitors(), []);
    await click(keepAwake);
    await waitFor("the keep-awake status", async () => (await statusLine()) === "局域网网关已开启 · 正在保持系统唤醒");
    const status = await postToShell(session, { cmd: "get_gateway_status", args: {} });
    assert.equal(status.value.sleepPreventionActive, true);
    assert.equal(status.value.running, true);
    // A start leaves a running gateway as it is, so the page stopped it and
    // started it again: the port and the certificate stay, the ticket is new.
    assert.equal(status.value.port, first.port);
    assert.equal(status.value.certificateSha256, first.certificateSha256);
    assert.notEqual(status.value.pairingTicket, first.pairingTicket);
    assert.equal((await published()).at(-1).sleepPreventionActive, true);
    assert.deepEqual(heldInhibitors(), [["sleep", "Quellmar", "Quellmar 手机连接", "block"]]);
    assert.equal((await pinnedGet(first.port, first.certificateSha256, "/health")).status, 200);
    await session.executeAsync(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    );
    await session.screenshot(path.join(options.artifacts, "gateway-keep-awake.png"));

    await click(keepAwake);
    await waitFor("the plain running status", async () => (await statusLine()) === "局域网网关已开启");
    await waitFor("the hold released", () => heldInhibitors().length === 0);
    assert.equal((await published()).at(-1).sleepPreventionActive, false);
    assert.equal(
      await session.execute("return JSON.parse(localStorage.getItem('quellmar.settings.v1')).preventSystemSleep;"),
      false,
    );
    const after = await postToShell(session, { cmd: "get_gateway_status", args: {} });
    assert.equal(after.value.running, true);
    assert.equal(after.value.port, first.port);
    first = after.value;
  });

  let pairing;
  await step("the remote tab shows the pairing QR code of the current ticket", async () => {
    const picture = await waitFor("the QR code", () =>
      session.execute(
        `const img = document.querySelector('.gateway-qr img');
         return img && img.complete && img.naturalWidth ? [img.alt, img.src.slice(0, 22), img.naturalWidth, img.naturalHeight] : null;`,
      ),
    );
    assert.deepEqual(picture, ["Quellmar 手机配对二维码", "data:image/png;base64,", 232, 232]);
    const code = await postToShell(session, { cmd: "create_pairing_code", args: {} });
    assert.equal(code.ok, true, JSON.stringify(code));
    pairing = readPairingCode(code.value);
    assert.deepEqual(Object.keys(pairing), ["version", "address", "ticket", "expiresAt", "certificateSha256"]);
    assert.equal(pairing.address, first.pairingAddress);
    assert.equal(pairing.ticket, first.pairingTicket);
    assert.equal(pairing.certificateSha256, first.certificateSha256);
    assert.equal(
      await session.execute("return document.querySelector('.gateway-pairing-actions button').disabled;"),
      false,
      "the code can be copied",
    );
  });

  const deviceId = crypto.randomBytes(32).toString("hex");
  let credentials;
  await step("a phone pairs with the code and is approved in the page's dialog", async () => {
    // The code names the LAN address; the gateway listens on 127.0.0.1 only,
    // so the phone takes the port from the code and connects to loopback.
    const port = Number(new URL(pairing.address).port);
    const phone = await pinnedSocket(port, "/pair", pairing.certificateSha256, {
      Authorization: `Quellmar-Pairing ${pairing.ticket}`,
    });
    phone.socket.send(JSON.stringify({ deviceId: deviceId.toUpperCase(), deviceName: "测试手机", platform: "android" }));
    const shown = await waitFor("the pairing dialog", () =>
      session.execute(
        `const d = document.querySelector('.gateway-authorization-dialog');
         return d ? [d.querySelector('#gateway-authorization-title').textContent,
                     d.querySelector('.gateway-authorization-device').textContent] : null;`,
      ),
    );
    assert.deepEqual(shown, ["允许这台手机连接？", `测试手机android · 设备号 ${deviceId.slice(0, 12).toUpperCase()}`]);
    // The ticket was used up the moment the phone opened: the QR code already shows a new one.
    await waitFor("the renewed ticket", async () => (await published()).at(-1).pairingTicket !== pairing.ticket);
    await session.screenshot(path.join(options.artifacts, "gateway-pairing-dialog.png"));
    await click(".gateway-authorization-dialog .button-primary");
    await phone.closed; // the gateway closes once it has answered
    assert.equal(phone.received.length, 1);
    credentials = JSON.parse(phone.received[0]);
    assert.deepEqual(Object.keys(credentials), ["address", "token", "desktopName", "provider", "error"]);
    assert.equal(credentials.error, "");
    assert.equal(credentials.address, first.address);
    assert.match(credentials.token, /^[0-9a-f]{64}$/);
    await waitFor("the dialog to go", () =>
      session.execute("return !document.querySelector('.gateway-authorization-dialog');"),
    );
    // The used code is refused now.
    await assert.rejects(
      pinnedSocket(port, "/pair", pairing.certificateSha256, { Authorization: `Quellmar-Pairing ${pairing.ticket}` }),
      /refused with 401/,
    );
  });

  let phoneSession;
  await step("the device is listed, and shown connected while its session is open", async () => {
    const detail = `android · 设备号 ${deviceId.slice(0, 12).toUpperCase()}`;
    await waitFor("the listed device", async () => JSON.stringify(await deviceRows()) === JSON.stringify([["测试手机", detail, "已授权"]]));
    phoneSession = await pinnedSocket(first.port, "/ws", first.certificateSha256, {
      "X-Quellmar-Device-Id": deviceId,
      Authorization: `Bearer ${credentials.token}`,
    });
    await waitFor("the connected device", async () => JSON.stringify(await deviceRows()) === JSON.stringify([["测试手机", detail, "已连接"]]));
    assert.equal(
      await session.execute("return document.querySelector('.gateway-devices-heading').textContent;"),
      "1 台手机已连接1 台设备已授权",
    );
  });

  await step("the device is renamed in its row", async () => {
    await click(".gateway-device-rename");
    await waitFor("the name field", () =>
      session.execute("return document.activeElement?.getAttribute('aria-label') === '手机设备名称';"),
    );
    await session.execute(`
      const input = document.activeElement;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '书房手机');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;`);
    await click(".settings-device-name-editor button[type=submit]");
    await waitFor("the new name", async () => (await deviceRows())[0]?.[0] === "书房手机");
    const stored = await postToShell(session, { cmd: "get_gateway_status", args: {} });
    assert.deepEqual(
      stored.value.devices.map((d) => [d.id, d.name, d.customName]),
      [[deviceId, "测试手机", "书房手机"]],
    );
  });

  await step("a screenshot of the remote tab with the QR code and the device is kept", async () => {
    const file = path.join(options.artifacts, "gateway-remote-tab.png");
    await waitFor("the renewed QR code", () =>
      session.execute("const img = document.querySelector('.gateway-qr img'); return !!img && img.complete;"),
    );
    // Two frames, so that what is shown has been painted.
    await session.executeAsync(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    );
    await session.screenshot(file);
    assert.ok(fs.statSync(file).size > 1000);
  });

  await step("removing the device, confirmed in the desktop's dialog, ends its session", async () => {
    await click(".gateway-device-remove");
    await confirmMessageDialog(app.child.pid, mainWindows);
    await waitFor("the empty list", () =>
      session.execute(
        "return document.querySelector('.gateway-devices p')?.textContent === '尚无已授权设备，手机扫码后会在桌面端请求确认。';",
      ),
    );
    await phoneSession.closed;
    await assert.rejects(
      pinnedSocket(first.port, "/ws", first.certificateSha256, {
        "X-Quellmar-Device-Id": deviceId,
        Authorization: `Bearer ${credentials.token}`,
      }),
      /refused with 401/,
    );
  });

  await step(
    "a refresh moves the gateway to a new port with a new ticket",
    async () => {
      const before = (await published()).length;
      await session.execute(
        "[...document.querySelectorAll('.gateway-pairing-actions button')].find((b) => b.textContent === '刷新并断开旧连接').click(); return true;",
      );
      await confirmMessageDialog(app.child.pid, mainWindows);
      await waitFor(
        "the refreshed status",
        async () => (await published()).at(-1).port !== first.port,
      );
      const second = (await published()).at(-1);
      assert.ok((await published()).length > before);
      assert.notEqual(second.port, first.port);
      assert.notEqual(second.pairingTicket, first.pairingTicket);
      assert.equal(second.certificateSha256, first.certificateSha256);
      assert.equal(
        (await pinnedGet(second.port, second.certificateSha256, "/health"))
          .status,
        200,
      );
      first = second;
    },
  );

  await step(
    "the page stops the gateway and its port refuses connections",
    async () => {
      const announced = (await published()).length;
      // The switch is off while the refresh before is still being answered:
      // a person waits until it takes a click again.
      await waitFor("the switch enabled", () =>
        session.execute("return !document.querySelector('.gateway-toggle').disabled;"),
      );
      await click(".gateway-toggle");
      await waitFor(
        "the stopped status",
        async () => (await statusLine()) === "局域网网关已关闭",
      );
      const status = await postToShell(session, {
        cmd: "get_gateway_status",
        args: {},
      });
      assert.equal(status.value.running, false);
      assert.equal(status.value.port, null);
      assert.equal((await published()).length, announced, "a stop is not announced");
      await assert.rejects(
        pinnedGet(first.port, first.certificateSha256, "/health"),
        /ECONNREFUSED/,
      );
    },
  );

  await step("no content-security violation is reported", async () => {
    assert.doesNotMatch(
      app.output.stdout + app.output.stderr,
      /Content Security Policy|Refused to/,
    );
  });
} finally {
  await app.stop();
  logind.kill("SIGTERM");
  // The web process may still be writing its caches for a moment after the
  // application ended: try again for a while, then leave the folder.
  for (let attempt = 0; attempt < 30; attempt += 1) {
    try {
      fs.rmSync(home, { recursive: true, force: true });
      break;
    } catch {
      await sleep(200);
    }
  }
}

finish(app);
