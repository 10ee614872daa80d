// A small WebDriver client and the helpers to start the application under
// automation, for the window tests and the start-up benchmark.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, probe, timeoutMs = 20000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/** The test's `--name value` arguments as an object. */
export function commandLineOptions(argv = process.argv) {
  const options = {};
  for (let i = 2; i < argv.length; i += 2) options[argv[i].replace(/^--/, "")] = argv[i + 1];
  return options;
}

/**
 * Runs named steps, each on after a failing one, and counts them:
 * `await step("name", async () => …)`, then report `results`.
 */
export function stepRunner() {
  const results = { passed: 0, failed: 0 };
  async function step(name, body) {
    try {
      await body();
      results.passed += 1;
      console.log(`ok - ${name}`);
    } catch (error) {
      results.failed += 1;
      console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replaceAll("\n", "\n  ")}`);
    }
  }
  /**
   * Ends the run: on a failure the tail of the application's output (and of the
   * driver's), then the count; the exit status says whether every step passed.
   */
  function finish(app, { stdout = false } = {}) {
    if (results.failed) {
      console.log("--- application stderr ---\n" + app.output.stderr.slice(-6000));
      if (stdout) console.log("--- application stdout ---\n" + app.output.stdout.slice(-4000));
      console.log("--- driver stderr ---\n" + app.driverErrors().slice(-2000));
    }
    console.log(`${results.passed} passed, ${results.failed} failed`);
    process.exit(results.failed ? 1 : 0);
  }
  return { results, step, finish };
}

/**
 * A private home for one run, so nothing of the user's is read or written.
 * The window runs without the accessibility bus: the web process otherwise
 * asks the session bus to start the accessibility registry and, on a busy
 * machine, waits for it up to D-Bus's 25 s limit on its main thread (a
 * click made meanwhile was seen to go nowhere).
 */
export function privateEnvironment() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-e2e-"));
  const env = { ...process.env };
  for (const dir of ["data", "config", "cache", "state"]) fs.mkdirSync(path.join(home, dir));
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_STATE_HOME: path.join(home, "state"),
    NO_AT_BRIDGE: "1",
    WEBKIT_A11Y_BUS_ADDRESS: "",
  });
  return { home, env };
}

/**
 * Ends every process that runs with `home` as its HOME: the private home of
 * one run, so nothing outside the run is touched.
 */
export function killProcessesOfHome(home) {
  const marker = `HOME=${home}\0`;
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${entry}/environ`, "latin1");
    } catch {
      continue; // gone, or not ours to read
    }
    if (!environ.startsWith(marker) && !environ.includes(`\0${marker}`)) continue;
    try {
      process.kill(Number(entry), "SIGKILL");
    } catch {
      // already gone
    }
  }
}

/** Starts the application with its automation flag and a WebDriver connected to it. */
export async function startUnderAutomation(app, env, args = [], { cwd } = {}) {
  const inspectorPort = await freePort();
  const startedAt = Date.now();
  const child = spawn(app, ["--automation", ...args], {
    cwd,
    env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = { stdout: "", stderr: "" };
  child.stdout.on("data", (chunk) => (output.stdout += chunk));
  child.stderr.on("data", (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  await waitFor("the inspector server", () => canConnect(inspectorPort));

  const driverPort = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let driverErrors = "";
  driver.stderr.on("data", (chunk) => (driverErrors += chunk));
  await waitFor("the WebDriver", () => canConnect(driverPort));
  const session = await WebDriverSession.create(`http://127.0.0.1:${driverPort}`);
  return {
    child,
    startedAt,
    output,
    exited,
    session,
    driverErrors: () => driverErrors,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      driver.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      // What the run started to outlive it (the shared Codex daemon and its
      // helpers) ends with the run.
      if (env.HOME) killProcessesOfHome(env.HOME);
    },
  };
}

export class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base) {
    const body = { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } };
    const value = await request("POST", `${base}/session`, body);
    const session = new WebDriverSession(base, value.sessionId);
    // A script that waits for frames (and a screenshot, which waits for one
    // too) may take many seconds while a busy machine draws the window's
    // first frames: the driver's 30 s default would end it.
    await session.command("POST", "/timeouts", { script: COMMAND_BOUND_MS });
    return session;
  }

  command(method, suffix, body) {
    return request(method, `${this.base}/session/${this.id}${suffix}`, body);
  }

  /** Runs `script` (a function body) in the page and returns its value. */
  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  /** Runs `work()` with the page's `index`th frame as the scripts' context, then returns to the top. */
  async inFrame(index, work) {
    await this.command("POST", "/frame", { id: index });
    try {
      return await work();
    } finally {
      await this.command("POST", "/frame", { id: null });
    }
  }

  /** Like execute, with the callback `done` as the last argument. */
  executeAsync(script, args = []) {
    return this.command("POST", "/execute/async", { script, args });
  }

  /**
   * Resolves once the page has settled enough to be pictured: its fonts and
   * pictures loaded, its finite animations and transitions ended (endless
   * ones, such as a spinner, are left running) and two frames drawn after.
   * The wait is bounded, since a picture is kept even of a page that never
   * settles.
   */
  settled(boundMs = 10000) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       const loaded = (img) => img.complete || new Promise((r) => { img.addEventListener('load', r, { once: true }); img.addEventListener('error', r, { once: true }); });
       const ending = document.getAnimations().filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
       Promise.race([
         Promise.all([document.fonts.ready, ...[...document.images].map(loaded), ...ending.map((a) => a.finished.catch(() => null))]),
         new Promise((r) => setTimeout(r, arguments[0])),
       ]).then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`,
      [boundMs],
    );
  }

  /** Keeps a picture of the window's page as a PNG, once the page has settled. */
  async screenshot(file) {
    await this.settled();
    const png = await this.command("GET", "/screenshot");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(png, "base64"));
  }
}

/**
 * The pixels of a PNG as the window's screenshots are written (8 bits per
 * sample, RGB or RGBA, not interlaced): its size and `at(x, y)` → [r, g, b].
 */
export function readPng(bytes) {
  assert.equal(bytes.subarray(0, 8).toString("latin1"), "\x89PNG\r\n\x1a\n");
  let width = 0;
  let height = 0;
  let channels = 0;
  const packed = [];
  for (let at = 8; at < bytes.length; ) {
    const size = bytes.readUInt32BE(at);
    const type = bytes.toString("latin1", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + size);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, "8 bits per sample");
      assert.ok(body[9] === 2 || body[9] === 6, "RGB or RGBA");
      assert.equal(body[12], 0, "not interlaced");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      packed.push(body);
    }
    at += size + 12;
  }
  const data = zlib.inflateSync(Buffer.concat(packed));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = data[y * (stride + 1)];
    const row = data.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const above = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = above[i];
      const c = i >= channels ? above[i - channels] : 0;
      const [pa, pb, pc] = [Math.abs(b - c), Math.abs(a - c), Math.abs(a + b - 2 * c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      out[i] = (row[i] + predicted) & 255;
    }
  }
  return {
    width,
    height,
    at: (x, y) => [...pixels.subarray((y * width + x) * channels, (y * width + x) * channels + 3)],
  };
}

// How long one command may take: only a bound for a driver that hangs.
const COMMAND_BOUND_MS = 90_000;

async function request(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(COMMAND_BOUND_MS),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value ?? json)}`);
  return json.value;
}

/** Posts one message on the page's command channel and returns the decoded answer envelope. */
export async function postToShell(session, message) {
  const reply = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     try {
       window.__quellmarPostMessage(arguments[0]).then(done, (e) => done(JSON.stringify({ rejected: String(e) })));
     } catch (e) {
       done(JSON.stringify({ thrown: String(e) }));
     }`,
    [message],
  );
  return JSON.parse(reply);
}

/**
 * Calls into the page of the session `currentSession()` gives (a getter: a
 * test that starts the application again has a new session). `inPage` runs
 * `body` (a function body) with `page` = the page state and `$` =
 * querySelector; `inPageAsync` the same with `done` as its callback;
 * `footer` reads the connection line under the task list; `startThread`
 * starts a conversation of `kind` in `folder` (on `modelProvider` when given)
 * and gives its id, or the error's text.
 */
export function pageCalls(currentSession) {
  const inPage = (body, args = []) =>
    currentSession().execute(
      `const page = window.__quellmarPage; const $ = (s) => document.querySelector(s); ${body}`,
      args,
    );
  const inPageAsync = (body, args = []) =>
    currentSession().executeAsync(
      `const done = arguments[arguments.length - 1]; const page = window.__quellmarPage; ${body}`,
      args,
    );
  const footer = () => inPage(`return $('.sidebar-connection-copy')?.innerText.trim() ?? null;`);
  const startThread = (folder, kind, modelProvider) =>
    inPageAsync(
      `page.startThread(arguments[0], arguments[2] ?? undefined, arguments[1])
         .then((t) => done(t && t.id), (e) => done(String(e)));`,
      [folder, kind, modelProvider ?? null],
    );
  return { inPage, inPageAsync, footer, startThread };
}

/** The footer's line while both Codex and Cursor are connected. */
export const BOTH_CONNECTED = "Codex 已连接 · Cursor 已连接";

export const xdotool = (...args) => execFileSync("xdotool", args, { encoding: "utf8" }).trim();

/** The top-level windows of process `pid` that are mapped, by X id. */
export function visibleWindows(pid) {
  try {
    return xdotool("search", "--onlyvisible", "--pid", String(pid)).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}
