#!/usr/bin/env node
// A scripted stand-in for the Codex app server ("app-server --stdio"), for
// the tests that need Codex's rule on conversations without a model: a
// conversation (thread) is held only by the process that started, resumed or
// forked it, and a turn in one it does not hold is refused as the real one
// refuses it ({"code": -32600, "message": "thread not found: <id>"}).
// "--version" prints a version; "app-server daemon …" fails, so the
// application runs it as its own child. From the environment:
//
//   FAKE_CODEX_STORE a file: the threads that exist (one id a line), so they
//                    outlive the process; a resume of one it does not hold
//                    fails with -32600 "no rollout found for thread id <id>"
//   FAKE_CODEX_LOG   a file: one JSON line per start ({"event": "start",
//                    "pid"}) and per request ({"event": "request", "pid",
//                    "method", "threadId"})
//
// A turn answers "inProgress", then says it started and completed with the
// answer "Hello from Codex".

import fs from "node:fs";
import readline from "node:readline";

const args = process.argv.slice(2);
if (args.includes("--version")) {
  console.log("codex-cli 0.0.0-test");
  process.exit(0);
}
if (args.includes("daemon")) {
  console.error("no daemon here");
  process.exit(1);
}

const store = process.env.FAKE_CODEX_STORE;
const logFile = process.env.FAKE_CODEX_LOG;
const log = (entry) => {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ ...entry, pid: process.pid }) + "\n");
};
const stored = () => (store && fs.existsSync(store) ? fs.readFileSync(store, "utf8").split("\n").filter(Boolean) : []);
const keep = (id) => {
  if (store) fs.appendFileSync(store, id + "\n");
};

const held = new Set();
let counter = 0;
const newId = () => `thread-${process.pid}-${++counter}`;
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const thread = (id, cwd) => ({ id, cwd: cwd ?? "/", preview: "", turns: [], createdAt: 1, updatedAt: 1 });

log({ event: "start" });

readline.createInterface({ input: process.stdin }).on("line", (text) => {
  if (text.trim() === "") return;
  const message = JSON.parse(text);
  if (!("method" in message) || !("id" in message)) return;
  const { id, method } = message;
  const params = message.params ?? {};
  log({ event: "request", method, threadId: params.threadId ?? null });
  const refuse = (text) => send({ id, error: { code: -32600, message: text } });
  switch (method) {
    case "initialize":
      return send({ id, result: { userAgent: "fake-codex/0.0.0" } });
    case "thread/start": {
      const created = newId();
      held.add(created);
      keep(created);
      send({ id, result: { thread: thread(created, params.cwd) } });
      return send({ method: "thread/started", params: { thread: thread(created, params.cwd) } });
    }
    case "thread/resume":
      if (!held.has(params.threadId) && !stored().includes(params.threadId)) {
        return refuse(`no rollout found for thread id ${params.threadId}`);
      }
      held.add(params.threadId);
      return send({ id, result: { thread: thread(params.threadId, params.cwd) } });
    case "thread/fork": {
      if (!stored().includes(params.threadId)) return refuse(`no rollout found for thread id ${params.threadId}`);
      const forked = newId();
      held.add(forked);
      keep(forked);
      return send({ id, result: { thread: thread(forked) } });
    }
    case "turn/start": {
      if (!held.has(params.threadId)) return refuse(`thread not found: ${params.threadId}`);
      const turnId = `turn-${process.pid}-${++counter}`;
      const threadId = params.threadId;
      send({ id, result: { turn: { id: turnId, items: [], status: "inProgress", error: null } } });
      send({ method: "turn/started", params: { threadId, turn: { id: turnId, items: [], status: "inProgress" } } });
      const item = { type: "agentMessage", id: `msg-${turnId}`, text: "Hello from Codex" };
      send({ method: "item/completed", params: { threadId, turnId, item } });
      return send({
        method: "turn/completed",
        params: { threadId, turn: { id: turnId, items: [], status: "completed", error: null } },
      });
    }
    default:
      return send({ id, result: {} });
  }
});
