// The real agents for the window tests and the page benchmarks: the fake
// model service on 127.0.0.1, a Codex home that points at it, conversations
// made beforehand through the Codex app server and through the ACP agent,
// and the environment the application starts its agents with.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { BOTH_CONNECTED, pageCalls, privateEnvironment, waitFor } from "./webdriver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const peersDir = path.resolve(here, "../peers");
export const acpAgent = path.join(peersDir, "acp_agent.mjs");

/**
 * The long conversations' generator of the page's tests
 * (ui/state/fixtures/long-conversation.ts) as a script for the page: run after
 * `const exports = {};`, its exports land on `exports`.
 */
export function longConversationScript() {
  const uiDir = path.resolve(here, "../../ui");
  const typescript = createRequire(path.join(uiDir, "package.json"))("typescript");
  return typescript.transpileModule(fs.readFileSync(path.join(uiDir, "state/fixtures/long-conversation.ts"), "utf8"), {
    compilerOptions: { module: typescript.ModuleKind.CommonJS, target: typescript.ScriptTarget.ES2022 },
  }).outputText;
}

/** The five values of a pairing code ("quellmar-pair:v5:" and URL-safe base64 of the JSON payload). */
export function readPairingCode(code) {
  assert.match(code, /^quellmar-pair:v5:[A-Za-z0-9_-]+$/);
  return JSON.parse(Buffer.from(code.slice("quellmar-pair:v5:".length), "base64url").toString("utf8"));
}

/**
 * A TLS WebSocket (the `ws` package of tests/peers) to 127.0.0.1 on `port`
 * that trusts only the certificate with the pinned fingerprint: the upgrade
 * is checked before anything is sent. Resolves with the open socket and the
 * messages it receives.
 */
export function pinnedSocket(port, pathname, pin, headers) {
  const WebSocket = createRequire(path.join(peersDir, "package.json"))("ws");
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`wss://127.0.0.1:${port}${pathname}`, {
      headers,
      rejectUnauthorized: false,
      handshakeTimeout: 5000,
    });
    const received = [];
    const closed = new Promise((done) => socket.once("close", (code) => done(code)));
    socket.on("message", (data) => received.push(data.toString("utf8")));
    socket.once("upgrade", (response) => {
      const der = response.socket.getPeerCertificate().raw;
      if (crypto.createHash("sha256").update(der).digest("base64url") !== pin) {
        socket.terminate();
        reject(new Error("fingerprint mismatch"));
      }
    });
    socket.once("open", () => resolve({ socket, received, closed }));
    socket.once("unexpected-response", (_request, response) => reject(new Error(`refused with ${response.statusCode}`)));
    socket.once("error", reject);
  });
}

export function codexBinary() {
  const scope = path.join(peersDir, "node_modules", "@openai");
  if (!fs.existsSync(scope)) return null;
  for (const pkg of fs.readdirSync(scope).filter((name) => name.startsWith("codex-"))) {
    const vendor = path.join(scope, pkg, "vendor");
    for (const triple of fs.existsSync(vendor) ? fs.readdirSync(vendor) : []) {
      const binary = path.join(vendor, triple, "bin", "codex");
      if (fs.existsSync(binary)) return binary;
    }
  }
  return null;
}

/** Ends a window test as skipped (exit 77, ctest's skip code) when the peers' packages are not installed. */
export function skipWithoutPeers() {
  if (codexBinary()) return;
  console.log("skipped: tests/peers/node_modules is absent (npm ci in tests/peers)");
  process.exit(77);
}

/**
 * The fake model service; `stop` ends it. With `log`, every request body is
 * appended to that file. `reports` holds the lines it printed after its first.
 */
export async function startFakeModel({ log } = {}) {
  const args = [path.join(peersDir, "fake_responses.mjs"), ...(log ? ["--log", log] : [])];
  const child = spawn(process.execPath, args, {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const reports = [];
  const port = await new Promise((resolve, reject) => {
    let first = true;
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      if (!first) return void reports.push(line);
      first = false;
      const match = /^listening (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
      else reject(new Error(`unexpected first line of the model service: ${line}`));
    });
  });
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    reports,
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

/** A private environment with the fake model service and an agent sandbox under its home. */
export async function privatePeers() {
  const { home, env } = privateEnvironment();
  const model = await startFakeModel();
  const sandbox = agentSandbox(path.join(home, "agents"), model);
  return { home, env, model, sandbox };
}

/** Folders of one run under `root`: a Codex home pointing at the model, a TMPDIR, a work folder, the ACP store. */
export function agentSandbox(root, model) {
  const dirs = {};
  for (const name of ["codex-home", "tmp", "work", "project", "agent-home"]) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { recursive: true });
  }
  fs.writeFileSync(
    path.join(dirs["codex-home"], "config.toml"),
    [
      'model = "fake-model"',
      'model_provider = "fake"',
      "",
      "[model_providers.fake]",
      'name = "Fake"',
      `base_url = "${model.baseUrl}"`,
      'wire_api = "responses"',
      "requires_openai_auth = false",
      "request_max_retries = 0",
      "stream_max_retries = 0",
      "",
      "[features]",
      "plugins = false",
      "remote_plugin = false",
      "apps = false",
      "",
    ].join("\n"),
  );
  return {
    ...dirs,
    acpStore: path.join(root, "acp-sessions.json"),
    /** What the application passes on to the agents it starts. */
    env: {
      CODEX_BINARY: codexBinary(),
      CODEX_HOME: dirs["codex-home"],
      TMPDIR: dirs.tmp,
      CURSOR_AGENT_BINARY: acpAgent,
      FAKE_ACP_STORE: path.join(root, "acp-sessions.json"),
      // As real agents: a process takes prompts only for the sessions it
      // made or loaded itself.
      FAKE_ACP_STRICT: "1",
    },
  };
}

/**
 * Starts the shared Codex daemon of the sandbox's Codex home before the
 * application (as the desktop application would have), so that the
 * application attaches to it rather than starting one itself, which on a busy
 * machine can overrun the start's limit and leave Codex as its own child.
 * `env` is the application's environment. Resolves once the starter has ended
 * (it ends once the daemon listens).
 */
export function startCodexDaemon(sandbox, env) {
  const starter = spawn(sandbox.env.CODEX_BINARY, ["app-server", "daemon", "start"], {
    cwd: sandbox.work,
    env: { ...env, ...sandbox.env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let errors = "";
  starter.stderr.on("data", (chunk) => (errors += chunk));
  return new Promise((resolve, reject) => {
    starter.once("error", reject);
    starter.once("exit", (code) =>
      code === 0 ? resolve() : reject(new Error(`the Codex daemon did not start (${code}): ${errors.slice(-2000)}`)),
    );
  });
}

/**
 * The Codex processes of the sandbox's Codex home still running: the daemon
 * and its helpers (run from the home's daemon folder) and whatever Codex runs
 * with that home in its environment (a daemon's starter, say).
 */
export function codexProcessesOf(sandbox) {
  const home = sandbox["codex-home"];
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0").filter(Boolean);
      if (!args.some((arg) => path.basename(arg) === "codex")) continue;
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (args.some((arg) => arg.includes(home)) || environ.includes(`CODEX_HOME=${home}`)) {
        found.push({ pid: Number(entry), args: args.join(" ") });
      }
    } catch {
      // Ended meanwhile, or not ours to read.
    }
  }
  return found;
}

/** One JSON-RPC peer over a child's standard streams (one JSON text per line). */
function lineRpc(child) {
  const waiting = new Map();
  const watchers = new Set();
  let nextId = 1;
  readline.createInterface({ input: child.stdout }).on("line", (text) => {
    if (text.trim() === "") return;
    const message = JSON.parse(text);
    if ("id" in message && !("method" in message) && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
      return;
    }
    for (const watcher of [...watchers]) watcher(message);
  });
  const send = (message) => child.stdin.write(JSON.stringify(message) + "\n");
  return {
    send,
    request(method, params) {
      const id = nextId++;
      send({ jsonrpc: "2.0", id, method, params });
      return new Promise((resolve, reject) => {
        waiting.set(id, (answer) => (answer.error ? reject(new Error(JSON.stringify(answer.error))) : resolve(answer.result)));
      });
    },
    next(match, what, timeoutMs = 60_000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms`)), timeoutMs);
        const watcher = (message) => {
          if (!match(message)) return;
          clearTimeout(timer);
          watchers.delete(watcher);
          resolve(message);
        };
        watchers.add(watcher);
      });
    },
  };
}

/**
 * A Codex conversation with one turn per prompt, made through the app server;
 * its id. The conversation keeps `sandboxMode` for its later turns.
 */
export async function makeCodexConversation(sandbox, prompts, { sandboxMode = "read-only" } = {}) {
  const codex = spawn(sandbox.env.CODEX_BINARY, ["app-server"], {
    cwd: sandbox.work,
    env: { PATH: process.env.PATH, CODEX_HOME: sandbox["codex-home"], TMPDIR: sandbox.tmp, HOME: sandbox["agent-home"] },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const rpc = lineRpc(codex);
  try {
    await rpc.request("initialize", { clientInfo: { name: "quellmar-e2e", title: "Quellmar e2e", version: "1.1.0" } });
    rpc.send({ method: "initialized" });
    const started = await rpc.request("thread/start", { cwd: sandbox.work, approvalPolicy: "never", sandbox: sandboxMode });
    for (const text of prompts) {
      const done = rpc.next((m) => m.method === "turn/completed", "the end of the turn");
      await rpc.request("turn/start", { threadId: started.thread.id, input: [{ type: "text", text }] });
      await done;
    }
    return started.thread.id;
  } finally {
    codex.kill("SIGKILL");
  }
}

/** An ACP session with one turn per prompt, made through the ACP agent (kept in its store); its id. */
export async function makeAcpConversation(sandbox, prompts) {
  const agent = spawn(process.execPath, [acpAgent, "acp"], {
    env: { ...process.env, FAKE_ACP_STORE: sandbox.acpStore },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const rpc = lineRpc(agent);
  try {
    await rpc.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await rpc.request("session/new", { cwd: sandbox.work, mcpServers: [] });
    for (const text of prompts) await rpc.request("session/prompt", { sessionId, prompt: [{ type: "text", text }] });
    return sessionId;
  } finally {
    agent.kill();
  }
}

/** The supplier configurations and page settings that connect Codex (on the fake model) and Cursor. */
export function pageSetup(model) {
  return {
    configs: {
      codex: [{ id: "fake", name: "Fake", protocol: "openai-responses", baseUrl: model.baseUrl, credentialMode: "env" }],
      cursor: [{ id: "cursor-main", name: "Cursor" }],
      grok: [],
    },
    settings: {
      provider: "codex",
      connectedProviders: ["codex", "cursor"],
      modelProvider: "fake",
      model: "fake-model",
      approvalPolicy: "never",
      sandbox: "read-only",
    },
  };
}

/**
 * Writes the configurations through the shell, the settings (and the
 * conversation to open first, when given) into the page's storage, and
 * reloads the page.
 */
export async function configurePage(session, setup) {
  await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__quellmarPostMessage({ cmd: 'provider_config_write', args: { payload: arguments[0] } })
       .then(done, (e) => done(String(e)));`,
    [JSON.stringify(setup.configs)],
  );
  await session.execute(
    `localStorage.setItem('quellmar.settings.v1', arguments[0]);
     if (arguments[1]) localStorage.setItem('quellmar.active-thread.v1', arguments[1]);
     window.__quellmarBeforeReload = true;
     setTimeout(() => location.reload(), 0);
     return true;`,
    [JSON.stringify(setup.settings), setup.activeThread ?? ""],
  );
  // Returns once the old page is gone, so that what the caller waits for next
  // is asked of the reloaded page and not of the one about to unload.
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      if ((await session.execute("return window.__quellmarBeforeReload !== true;")) === true) return;
    } catch {
      // The page is between documents.
    }
    if (Date.now() > deadline) throw new Error("timed out waiting for the page to reload");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * Waits for the application shell, connects Codex (on `model`) and Cursor as
 * `pageSetup` says, and waits until the footer shows both connected.
 */
export async function connectBothAgents(session, model) {
  const { inPage, footer } = pageCalls(() => session);
  await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
  await configurePage(session, pageSetup(model));
  await waitFor("both agents connected", async () => (await footer()) === BOTH_CONNECTED, 60000);
}
