// The gateway in the real window: the page starts it with an agent connected
// (the ACP SDK agent of tests/peers as Cursor), its published status reaches
// the page, a pinned HTTPS client reaches "/health" on 127.0.0.1, a refresh
// moves it to a new port, and the page stops it again.
//
//   node gateway.test.mjs --app <quellmar> --peers <tests/peers> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

import { commandLineOptions, postToShell, privateEnvironment, sleep, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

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

const { results, step } = stepRunner();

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

const { home, env } = privateEnvironment();
env.QUELLMAR_GATEWAY_BIND_ADDRESS = "127.0.0.1";
env.CURSOR_AGENT_BINARY = agentScript;
env.FAKE_ACP_LOG = path.join(home, "acp.log");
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
      await waitFor(
        "the refusal",
        async () =>
          (await session.execute(
            "return document.querySelector('.gateway-error')?.textContent ?? '';",
          )) === "请先连接 Codex、Cursor 或 Grok",
      );
      assert.equal(await statusLine(), "局域网网关已关闭");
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

  await step("a screenshot of the running gateway is kept", async () => {
    const file = path.join(options.artifacts, "gateway-running.png");
    // Two frames, so that what is shown has been painted.
    await session.executeAsync(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
    );
    await sleep(300);
    await session.screenshot(file);
    assert.ok(fs.statSync(file).size > 1000);
  });

  await step(
    "a refresh moves the gateway to a new port with a new ticket",
    async () => {
      await click(".gateway-pairing-actions button");
      await waitFor(
        "the second status",
        async () => (await published()).length === 2,
      );
      const second = (await published())[1];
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
      assert.equal((await published()).length, 2, "a stop is not announced");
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

if (results.failed) {
  console.log("--- application stderr ---\n" + app.output.stderr.slice(-4000));
}
console.log(`# ${results.passed} passed, ${results.failed} failed`);
process.exit(results.failed ? 1 : 0);
