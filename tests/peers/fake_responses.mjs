// A small stand-in for a Responses model service on 127.0.0.1, for running
// the real Codex app server in tests without any other network. It streams
// server-sent events; what it answers depends on the last user message:
//
//   "[command] <shell command>"  a call of the exec_command tool (without a
//                                login shell); once the tool's output is in
//                                the input, "command finished"
//   "[slow]"                     text deltas every 100 ms that never finish
//                                (until the client goes away, or 30 s); then
//                                "slow closed <ticks>" or "slow ended <ticks>"
//                                on standard output
//   "[say] <text>"               <text> as the whole answer
//   "[think] <text>"             a reasoning summary of four pieces, one every
//                                500 ms, then <text> as the answer
//   anything else                "Hello", " from", " the fake model"
//
// Prints "listening <port>" as its first line. With --log <file> every
// request body is appended to that file as one JSON line.

import fs from "node:fs";
import http from "node:http";

const logIndex = process.argv.indexOf("--log");
const logFile = logIndex > 0 ? process.argv[logIndex + 1] : null;
let responses = 0;

function lastUserText(input) {
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (item.type === "message" && item.role === "user") {
      return (item.content ?? []).map((c) => c.text ?? "").join("");
    }
  }
  return "";
}

function stream(res, body) {
  const id = `resp_${++responses}`;
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const complete = () => {
    send("response.completed", { response: { id, usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2 } } });
    res.end();
  };
  const text = (pieces) => {
    const item = { type: "message", role: "assistant", id: `msg_${responses}`, content: [] };
    send("response.output_item.added", { output_index: 0, item });
    for (const delta of pieces) send("response.output_text.delta", { output_index: 0, content_index: 0, item_id: item.id, delta });
    send("response.output_item.done", { output_index: 0, item: { ...item, content: [{ type: "output_text", text: pieces.join("") }] } });
  };

  send("response.created", { response: { id } });
  const input = Array.isArray(body.input) ? body.input : [];
  const last = input[input.length - 1];
  if (last && last.type === "function_call_output") {
    text(["command", " finished"]);
    return complete();
  }
  const prompt = lastUserText(input);
  const command = /\[command\] (.*)$/s.exec(prompt);
  if (command) {
    const item = { type: "function_call", id: `fc_${responses}`, call_id: `call_${responses}`, name: "exec_command",
                   arguments: JSON.stringify({ cmd: command[1].trim(), login: false }) };
    send("response.output_item.added", { output_index: 0, item });
    send("response.output_item.done", { output_index: 0, item });
    return complete();
  }
  const say = /\[say\] (.*)$/s.exec(prompt);
  if (say) {
    text([say[1]]);
    return complete();
  }
  const think = /\[think\] (.*)$/s.exec(prompt);
  if (think) {
    const item = { type: "reasoning", id: `rs_${responses}`, summary: [] };
    const pieces = ["**读一读**", " 构建脚本", "，再看", "测试。"];
    send("response.output_item.added", { output_index: 0, item });
    send("response.reasoning_summary_part.added", {
      item_id: item.id, output_index: 0, summary_index: 0, part: { type: "summary_text", text: "" },
    });
    let sent = 0;
    const timer = setInterval(() => {
      if (res.destroyed) return clearInterval(timer);
      if (sent < pieces.length) {
        send("response.reasoning_summary_text.delta", { item_id: item.id, output_index: 0, summary_index: 0, delta: pieces[sent++] });
        return;
      }
      clearInterval(timer);
      const summary = [{ type: "summary_text", text: pieces.join("") }];
      send("response.reasoning_summary_text.done", { item_id: item.id, output_index: 0, summary_index: 0, text: pieces.join("") });
      send("response.output_item.done", { output_index: 0, item: { ...item, summary } });
      text([think[1]]);
      complete();
    }, 500);
    return;
  }
  if (prompt.includes("[slow]")) {
    const item = { type: "message", role: "assistant", id: `msg_${responses}`, content: [] };
    send("response.output_item.added", { output_index: 0, item });
    let ticks = 0;
    let ended = false;
    const timer = setInterval(() => {
      if (ticks >= 300 || res.destroyed) {
        clearInterval(timer);
        ended = !res.destroyed;
        res.end();
        return;
      }
      ticks += 1;
      send("response.output_text.delta", { output_index: 0, content_index: 0, item_id: item.id, delta: "tick " });
    }, 100);
    res.on("close", () => {
      clearInterval(timer);
      console.log(`slow ${ended ? "ended" : "closed"} ${ticks}`);
    });
    return;
  }
  text(["Hello", " from", " the fake model"]);
  complete();
}

const server = http.createServer((req, res) => {
  let raw = "";
  req.on("data", (chunk) => (raw += chunk));
  req.on("end", () => {
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (logFile) fs.appendFileSync(logFile, JSON.stringify({ method: req.method, url: req.url, body }) + "\n");
    // The model list of an OpenAI-compatible service.
    if (req.method === "GET" && req.url.endsWith("/models")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "fake-model" }, { id: "fake-model-large" }] }));
      return;
    }
    if (req.method !== "POST" || !req.url.endsWith("/responses")) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    stream(res, body);
  });
});

server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`));
// The test that started us ends us by closing our standard input (or by a
// signal); never outlive it.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
