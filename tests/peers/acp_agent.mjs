#!/usr/bin/env node
// A scripted agent speaking the Agent Client Protocol through the real ACP
// SDK, started by the tests in place of Cursor Agent ("acp") or Grok CLI
// ("agent [--xai-api-base-url URL] stdio"). What it does comes from the
// environment the application gives its agents:
//
//   FAKE_ACP_LOG   a file: one JSON line per thing worth checking (its
//                  arguments and key at start, authenticate, cancel, a
//                  load's answer and a prompt's arrival with their times)
//   FAKE_ACP_STORE a file: sessions are kept there (id, folder, title, time
//                  and the text of their turns), listed by session/list
//                  and replayed by session/load, so they outlive the process
//   FAKE_ACP_MODE  "normal" (default); "silent": never answers anything;
//                  "init-error": prints 20 lines on standard error, then
//                  refuses initialize; "no-key-method": offers no
//                  "xai.api_key" authentication; "no-list": offers no
//                  session list and refuses session/list
//   FAKE_ACP_REPLAY "markers" (default): a loaded session replays each
//                  turn's end as a "turn_completed" update (not standard
//                  ACP); "plain": prompts, answers and tool calls only, as
//                  agents that follow the protocol replay them
//   FAKE_ACP_LATE_REPLAY "1": session/load answers first and replays the
//                  history after its answer (the schema has the agent replay
//                  first, then answer); a prompt for the session waits until
//                  that replay is written; "free": the same, but a prompt
//                  that comes while the replay is written is answered at
//                  once, its updates among the replay's
//   FAKE_ACP_REPLAY_PACE  milliseconds: a load writes each update of its
//                  replay that long after the one before (a long history
//                  or a slow pipe: the replay takes seconds)
//   FAKE_ACP_TOOL_RESULT_AS_USER "1": a tool's result is kept as a user
//                  message ("[Function Response: <tool>] <output>") and a
//                  load replays it as a user_message_chunk after its tool
//                  call
//
// A prompt is kept in the store when it comes, its answer once it is done: a
// prompt whose process is killed mid-answer is kept without its answer.
//   FAKE_ACP_LOAD_ERROR  a text: session/load fails with it
//   FAKE_ACP_LOAD_DELAY  milliseconds: session/load waits that long before
//                  it does anything (a slow agent: its answer or its failure
//                  comes seconds late)
//   FAKE_ACP_RELAUNCH "1": the process started starts itself again in a
//                  session of its own on the same standard streams and
//                  waits for it; that second process is the agent
//   FAKE_ACP_STRICT "1": as real agents, a session is known only to the
//                  process that created or loaded it: a prompt for another
//                  is refused (Cursor: -32002 "Resource not found"; Grok:
//                  -32602 "Session not found: <id>"), a cancel for one is
//                  ignored (logged as "cancel-refused"), a load of a session
//                  the store does not hold fails with -32603 "Internal
//                  error" and data.details; a load replays "plain" unless
//                  FAKE_ACP_REPLAY says otherwise. Loads are logged ("load").
//
// A prompt's text picks the turn:
//   "[permission]"  a tool call that asks for permission, then the outcome
//   "[wait]"        one chunk, then waits for session/cancel
//   "[crash]"       one chunk, then the process exits with status 3
//   "[crash tool]"  a tool call that runs, then the process exits with 3
//   "[tool]"        a command that runs ("Run echo"), then "tool done"
//   "[crash first]" (relaunched) the first process is killed; this one
//                   lives on, its streams still open, and answers nothing
//   "[stream N]"    N chunks of "x", as fast as they go
//   "[stream N text]" N chunks of an agent's answer (agent_text.mjs: words,
//                   paragraphs, lists and code), as fast as they go; "[stream
//                   N text at R]" at R a second, held by the clock like below
//   "[stream N at R]" N chunks "0 ", "1 ", … "N-1 " at R a second (the
//                   pace held by the clock, so a slow turn catches up);
//                   logs {event: "stream", sent, firstAt, lastAt} (ms since
//                   the epoch) once the last is written; with "paragraphs
//                   of P" after R every P-th chunk ends in a blank line
//                   instead of a space
//   anything else   "Hello", " from", " ACP"

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { fileURLToPath, pathToFileURL } from "node:url";

import { agentAnswerPieces } from "./agent_text.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const role = args[0] === "acp" ? "cursor" : "grok";
const mode = process.env.FAKE_ACP_MODE ?? "normal";
const strict = process.env.FAKE_ACP_STRICT === "1";
const lateReplay = ["1", "free"].includes(process.env.FAKE_ACP_LATE_REPLAY);
const promptsWaitForReplay = process.env.FAKE_ACP_LATE_REPLAY === "1";
const replayPace = Number(process.env.FAKE_ACP_REPLAY_PACE ?? 0);
const toolResultAsUser = process.env.FAKE_ACP_TOOL_RESULT_AS_USER === "1";
const logFile = process.env.FAKE_ACP_LOG;
const storeFile = process.env.FAKE_ACP_STORE;
const readStore = () => (storeFile && fs.existsSync(storeFile) ? JSON.parse(fs.readFileSync(storeFile, "utf8")) : []);
const writeStore = (list) => storeFile && fs.writeFileSync(storeFile, JSON.stringify(list, null, 1));
function remember(sessionId, role, text, extra = {}) {
  if (!storeFile) return;
  const list = readStore();
  const session = list.find((s) => s.sessionId === sessionId);
  if (!session) return;
  session.history.push({ role, text, ...extra });
  if (role === "user" && session.title === null) session.title = text.slice(0, 60);
  session.updatedAt = new Date().toISOString();
  writeStore(list);
}
const log = (entry) => {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + "\n");
};

log({ event: "start", role, args, xaiKey: process.env.XAI_API_KEY ?? null, pid: process.pid });

const relaunching = process.env.FAKE_ACP_RELAUNCH === "1" && process.env.FAKE_ACP_RELAUNCHED !== "1";
if (relaunching) {
  // As agents that start themselves again: the second process, in a session
  // of its own, speaks on the same streams; the first only waits for it.
  const second = spawn(process.execPath, [fileURLToPath(import.meta.url), ...args], {
    stdio: "inherit",
    detached: true,
    env: { ...process.env, FAKE_ACP_RELAUNCHED: "1" },
  });
  second.on("exit", (code) => process.exit(code ?? 1));
} else if (mode === "silent") {
  // Reads and never answers, until its input ends.
  process.stdin.resume();
  process.stdin.on("end", () => process.exit(0));
} else {
  const acp = await import(pathToFileURL(path.join(here, "node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js")));
  let sessions = 0;
  const cancels = new Map();  // session id -> resolve of its waiting prompt
  const replays = new Map();  // session id -> a replay sent after its load's answer, until it is written
  const live = new Set();  // sessions this process created or loaded
  const refusePrompt = (sessionId) =>
    role === "cursor"
      ? acp.RequestError.sessionNotFound(sessionId)
      : new acp.RequestError(-32602, `Session not found: ${sessionId}`);

  const text = (value) => ({ type: "text", text: value });
  const chunk = (client, sessionId, value) =>
    client.notify("session/update", { sessionId, update: { sessionUpdate: "agent_message_chunk", content: text(value) } });

  // A stored session's turns as the updates its load replays.
  const replayHistory = async (client, session, markers) => {
    const send = async (update) => {
      if (replayPace > 0) await new Promise((resolve) => setTimeout(resolve, replayPace));
      await client.notify("session/update", { sessionId: session.sessionId, update });
    };
    let turn = 0;
    for (const { role, text: value, tool, toolResult } of session.history) {
      if (role === "tool") {
        await send({ sessionUpdate: "tool_call", toolCallId: `replay_tool_${turn}`, title: tool, kind: "execute", status: "completed" });
        continue;
      }
      const sessionUpdate = role === "user" ? "user_message_chunk" : "agent_message_chunk";
      if (role === "user" && !toolResult) turn += 1;
      if (role === "agent" && !markers && turn % 2 === 0) {
        await send({ sessionUpdate: "tool_call", toolCallId: `replay_${turn}`, title: "Read notes", kind: "read", status: "completed" });
      }
      await send({ sessionUpdate, content: text(value) });
      if (role === "agent" && markers) await send({ sessionUpdate: "turn_completed", stopReason: "end_turn" });
    }
  };

  const authMethods =
    role === "cursor"
      ? [{ id: "cursor_login", name: "Cursor login" }]
      : mode === "no-key-method"
        ? [{ id: "xai.oauth", name: "xAI account" }]
        : [{ id: "xai.api_key", name: "xAI API key" }];

  const app = acp
    .agent()
    .onRequest("initialize", async () => {
      if (mode === "init-error") {
        for (let i = 1; i <= 20; i++) process.stderr.write(`stderr line ${i}\n`);
        // Give the application's reader time to take the lines in.
        await new Promise((resolve) => setTimeout(resolve, 200));
        throw new acp.RequestError(-32603, "agent refused to start");
      }
      const sessionCapabilities = mode === "no-list" ? {} : { list: {} };
      return { protocolVersion: 1, agentCapabilities: { loadSession: Boolean(storeFile), sessionCapabilities }, authMethods };
    })
    .onRequest("authenticate", async ({ params }) => {
      log({ event: "authenticate", methodId: params.methodId, meta: params._meta ?? null });
      return {};
    })
    .onRequest("session/new", async ({ params }) => {
      if (!storeFile) {
        const sessionId = `sess-${++sessions}`;
        live.add(sessionId);
        return { sessionId };
      }
      const list = readStore();
      const sessionId = `sess-${process.pid}-${++sessions}`;
      list.push({ sessionId, cwd: params.cwd, title: null, updatedAt: new Date().toISOString(), history: [] });
      writeStore(list);
      live.add(sessionId);
      return { sessionId };
    })
    .onRequest("session/list", async () => {
      log({ event: "list" });
      if (mode === "no-list") throw acp.RequestError.methodNotFound("session/list");
      return {
        sessions: readStore().map(({ sessionId, cwd, title, updatedAt }) => ({ sessionId, cwd, title, updatedAt })),
      };
    })
    .onRequest("session/load", async ({ params, client }) => {
      const delay = Number(process.env.FAKE_ACP_LOAD_DELAY ?? 0);
      if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
      if (process.env.FAKE_ACP_LOAD_ERROR) throw new acp.RequestError(-32603, process.env.FAKE_ACP_LOAD_ERROR);
      log({ event: "load", sessionId: params.sessionId });
      const session = readStore().find((s) => s.sessionId === params.sessionId);
      if (!session && strict) {
        throw acp.RequestError.internalError({ details: "No previous sessions found for this project." });
      }
      if (!session) throw new acp.RequestError(-32002, `no session ${params.sessionId}`);
      const markers = (process.env.FAKE_ACP_REPLAY ?? (strict ? "plain" : "markers")) === "markers";
      // Each turn replays as its prompt and its answer (a tool call before
      // the answer of every second turn), with markers also the turn's end.
      const replay = () => replayHistory(client, session, markers);
      live.add(session.sessionId);
      if (lateReplay) {
        // After the answer has left: a timer runs once the SDK wrote it.
        replays.set(session.sessionId, new Promise((resolve) => setTimeout(() => replay().then(resolve), 0)));
        log({ event: "load-answered", sessionId: session.sessionId, at: Date.now() });
        return {};
      }
      await replay();
      log({ event: "load-answered", sessionId: session.sessionId, at: Date.now() });
      return {};
    })
    .onNotification("session/cancel", async ({ params }) => {
      if (strict && !live.has(params.sessionId)) {
        log({ event: "cancel-refused", sessionId: params.sessionId });
        return;
      }
      log({ event: "cancel", sessionId: params.sessionId });
      cancels.get(params.sessionId)?.();
    })
    .onRequest("session/prompt", async ({ params, client }) => {
      const sessionId = params.sessionId;
      if (promptsWaitForReplay) await replays.get(sessionId);
      if (strict && !live.has(sessionId)) {
        log({ event: "prompt-refused", sessionId });
        throw refusePrompt(sessionId);
      }
      const prompt = params.prompt.map((block) => block.text ?? "").join("");
      log({ event: "prompt", sessionId, text: prompt, at: Date.now() });
      remember(sessionId, "user", prompt);
      if (prompt.includes("[permission]")) {
        await client.notify("session/update", {
          sessionId,
          update: {
            sessionUpdate: "tool_call",
            toolCallId: "call_1",
            title: "Run tests",
            kind: "execute",
            status: "pending",
            rawInput: { command: ["npm", "test"] },
          },
        });
        const answer = await client.request("session/request_permission", {
          sessionId,
          toolCall: { toolCallId: "call_1", title: "Run tests", kind: "execute", rawInput: { command: ["npm", "test"] } },
          options: [
            { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
            { optionId: "reject", name: "Reject", kind: "reject_once" },
          ],
        });
        const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : answer.outcome.outcome;
        log({ event: "permission", outcome });
        await chunk(client, sessionId, `permission: ${outcome}`);
        return { stopReason: "end_turn" };
      }
      if (prompt.includes("[wait]")) {
        const cancelled = new Promise((resolve) => cancels.set(sessionId, resolve));
        await chunk(client, sessionId, "waiting");
        await cancelled;
        cancels.delete(sessionId);
        return { stopReason: "cancelled" };
      }
      const paced = /\[stream (\d+) at (\d+)(?: paragraphs of (\d+))?\]/.exec(prompt);
      if (paced) {
        const [count, perSecond, paragraph] = [Number(paced[1]), Number(paced[2]), Number(paced[3] ?? 0)];
        const piece = (i) => `${i}${paragraph && (i + 1) % paragraph === 0 ? "\n\n" : " "}`;
        const started = performance.now();
        const firstAt = Date.now();
        let sent = 0;
        while (sent < count) {
          const due = Math.min(count, Math.floor(((performance.now() - started) * perSecond) / 1000) + 1);
          for (; sent < due; sent++) await chunk(client, sessionId, piece(sent));
          if (sent < count) await new Promise((resolve) => setTimeout(resolve, 1));
        }
        log({ event: "stream", sent, firstAt, lastAt: Date.now() });
        remember(sessionId, "agent", Array.from({ length: count }, (_, i) => piece(i)).join(""));
        return { stopReason: "end_turn" };
      }
      const answerStream = /\[stream (\d+) text(?: at (\d+))?\]/.exec(prompt);
      if (answerStream) {
        const pieces = agentAnswerPieces(Number(answerStream[1]));
        const perSecond = Number(answerStream[2] ?? 0);
        const started = performance.now();
        for (let sent = 0; sent < pieces.length; ) {
          const due = perSecond ? Math.min(pieces.length, Math.floor(((performance.now() - started) * perSecond) / 1000) + 1) : pieces.length;
          for (; sent < due; sent++) await chunk(client, sessionId, pieces[sent]);
          if (sent < pieces.length) await new Promise((resolve) => setTimeout(resolve, 1));
        }
        remember(sessionId, "agent", pieces.join(""));
        return { stopReason: "end_turn" };
      }
      const stream = /\[stream (\d+)\]/.exec(prompt);
      if (stream) {
        for (let i = 0; i < Number(stream[1]); i++) await chunk(client, sessionId, "x");
        remember(sessionId, "agent", "x".repeat(Number(stream[1])));
        return { stopReason: "end_turn" };
      }
      if (prompt.includes("[tool]")) {
        const call = { sessionUpdate: "tool_call", toolCallId: "call_echo", title: "Run echo", kind: "execute" };
        await client.notify("session/update", { sessionId, update: { ...call, status: "in_progress", rawInput: { command: ["echo", "ok"] } } });
        await client.notify("session/update", { sessionId, update: { sessionUpdate: "tool_call_update", toolCallId: "call_echo", status: "completed" } });
        remember(sessionId, "tool", "", { tool: "Run echo" });
        if (toolResultAsUser) remember(sessionId, "user", "[Function Response: run_shell_command] ok", { toolResult: true });
        await chunk(client, sessionId, "tool done");
        remember(sessionId, "agent", "tool done");
        return { stopReason: "end_turn" };
      }
      if (prompt.includes("[crash tool]")) {
        await client.notify("session/update", {
          sessionId,
          update: { sessionUpdate: "tool_call", toolCallId: "call_crash", title: "Run build", kind: "execute", status: "in_progress" },
        });
        setTimeout(() => process.exit(3), 50);
        return new Promise(() => {});
      }
      if (prompt.includes("[crash first]")) {
        await chunk(client, sessionId, "the first process goes");
        process.kill(process.ppid, "SIGKILL");
        return new Promise(() => {});
      }
      if (prompt.includes("[crash]")) {
        await chunk(client, sessionId, "about to crash");
        // Let the chunk leave the pipe before the process goes.
        setTimeout(() => process.exit(3), 50);
        return new Promise(() => {});
      }
      for (const piece of ["Hello", " from", " ACP"]) await chunk(client, sessionId, piece);
      remember(sessionId, "agent", "Hello from ACP");
      return { stopReason: "end_turn" };
    });

  const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
  await connection.closed;
  process.exit(0);
}
