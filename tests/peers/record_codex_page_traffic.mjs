// Records what the real Codex app server sends the page during one short
// conversation: a thread, a streamed answer, a command that needs approval
// (accepted), and the agent's own read of the conversation at the end.
// Codex traffic reaches the page unchanged (no translation), so these lines
// are what the page's message handling gets.
//
// Runs against the fake model service on 127.0.0.1, with a Codex home,
// TMPDIR and HOME of its own. Writes JSON lines to the file named by its
// argument:
//   {"page_request": {id, method, params}}   what the page asked
//   {"to_page": message}                     every line Codex wrote
//   {"page_answer": {id, result}}            the page's answer to a request
// Temporary paths are written as /work/demo so the recording is stable.
//
//   node tests/peers/record_codex_page_traffic.mjs ui/state/fixtures/codex_turn_with_approval.jsonl

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const output = process.argv[2];
if (!output) {
  console.error("usage: record_codex_page_traffic.mjs <output.jsonl>");
  process.exit(2);
}

function codexBinary() {
  const vendor = path.join(here, "node_modules", "@openai", "codex-linux-x64", "vendor");
  for (const triple of fs.existsSync(vendor) ? fs.readdirSync(vendor) : []) {
    const binary = path.join(vendor, triple, "bin", "codex");
    if (fs.existsSync(binary)) return binary;
  }
  console.error("the pinned Codex package is not installed (npm ci in tests/peers)");
  process.exit(77);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-record-"));
const dirs = Object.fromEntries(
  ["codex-home", "tmp", "home", "work"].map((name) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    return [name, dir];
  }),
);

const model = spawn(process.execPath, [path.join(here, "fake_responses.mjs")], { stdio: ["pipe", "pipe", "inherit"] });
const port = await new Promise((resolve, reject) => {
  readline.createInterface({ input: model.stdout }).once("line", (line) => {
    const match = /^listening (\d+)$/.exec(line);
    if (match) resolve(Number(match[1]));
    else reject(new Error(`unexpected first line of the model service: ${line}`));
  });
});

fs.writeFileSync(
  path.join(dirs["codex-home"], "config.toml"),
  [
    'model = "fake-model"',
    'model_provider = "fake"',
    "",
    "[model_providers.fake]",
    'name = "Fake"',
    `base_url = "http://127.0.0.1:${port}/v1"`,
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

const codex = spawn(codexBinary(), ["app-server", "--stdio", "--enable", "browser_use", "--enable", "in_app_browser"], {
  cwd: dirs.work,
  env: { PATH: process.env.PATH, CODEX_HOME: dirs["codex-home"], TMPDIR: dirs.tmp, HOME: dirs.home },
  stdio: ["pipe", "pipe", "ignore"],
});

const lines = [];
// Nothing of this machine goes into the recording: temporary paths become
// /work/demo, the host's name and installation id fixed texts.
const MACHINE_KEYS = { serverName: "demo-host", installationId: "00000000-0000-4000-8000-000000000000" };
const stable = (value) =>
  JSON.parse(
    JSON.stringify(value, (key, v) => (key in MACHINE_KEYS && typeof v === "string" ? MACHINE_KEYS[key] : v))
      .split(root)
      .join("/work/demo")
      .replaceAll("/work/demo/work", "/work/demo"),
  );
const waiting = new Map();
const watchers = [];

readline.createInterface({ input: codex.stdout }).on("line", (text) => {
  if (text.trim() === "") return;
  const message = JSON.parse(text);
  if ("id" in message && !("method" in message) && waiting.has(message.id)) {
    // Answers to the handshake are the native side's, not the page's.
    if (message.id !== "quellmar:initialize") lines.push({ to_page: stable(message) });
    waiting.get(message.id)(message);
    waiting.delete(message.id);
    return;
  }
  lines.push({ to_page: stable(message) });
  for (const watcher of [...watchers]) watcher(message);
});

const send = (message) => codex.stdin.write(JSON.stringify(message) + "\n");
let nextId = 1;
function request(method, params, record = true) {
  const id = record ? nextId++ : "quellmar:initialize";
  if (record) lines.push({ page_request: stable({ id, method, params }) });
  send({ id, method, params });
  return new Promise((resolve, reject) => {
    waiting.set(id, (answer) => (answer.error ? reject(new Error(JSON.stringify(answer.error))) : resolve(answer.result)));
  });
}
function waitFor(match, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within 60 s`)), 60_000);
    const watcher = (message) => {
      if (!match(message)) return;
      clearTimeout(timer);
      watchers.splice(watchers.indexOf(watcher), 1);
      resolve(message);
    };
    watchers.push(watcher);
  });
}

try {
  await request(
    "initialize",
    {
      clientInfo: { name: "quellmar", title: "Quellmar", version: "1.1.0" },
      capabilities: { experimentalApi: true, requestAttestation: false },
    },
    false,
  );
  send({ method: "initialized" });

  const started = await request("thread/start", { cwd: dirs.work, approvalPolicy: "untrusted", sandbox: "workspace-write" });
  const threadId = started.thread.id;

  const first = waitFor((m) => m.method === "turn/completed", "end of the first turn");
  await request("turn/start", {
    threadId,
    clientUserMessageId: "client-1",
    input: [{ type: "text", text: "hi" }],
  });
  await first;

  const approval = waitFor((m) => m.method === "item/commandExecution/requestApproval", "command approval");
  const second = waitFor((m) => m.method === "turn/completed", "end of the second turn");
  await request("turn/start", {
    threadId,
    clientUserMessageId: "client-2",
    input: [{ type: "text", text: "[command] touch accepted.txt" }],
  });
  const asked = await approval;
  lines.push({ page_answer: { id: asked.id, result: { decision: "accept" } } });
  send({ id: asked.id, result: { decision: "accept" } });
  await second;

  await request("thread/read", { threadId, includeTurns: true });
  fs.writeFileSync(output, lines.map((line) => JSON.stringify(line)).join("\n") + "\n");
  console.log(`${lines.length} lines written to ${output}`);
} finally {
  codex.kill("SIGKILL");
  model.stdin.end();
  model.kill();
  fs.rmSync(root, { recursive: true, force: true });
}
