// A plain Node.js relay of agent lines, for comparison with the native pump:
// each line from standard input is parsed, wrapped for the devices, dispatched
// by method (ACP session updates become the page's notifications) and written
// out again as text. Prints the lines per second from the first line to the
// last, leaving out Node's own start.
import readline from "node:readline";

let started = 0;
let lines = 0;
let bytes = 0;

function translate(message) {
  if (message.method !== "session/update") return message;
  const { sessionId, update } = message.params ?? {};
  switch (update?.sessionUpdate) {
    case "agent_message_chunk":
      return { method: "item/agentMessage/delta", params: { threadId: sessionId, delta: update.content?.text } };
    case "agent_thought_chunk":
      return { method: "item/reasoning/textDelta", params: { threadId: sessionId, delta: update.content?.text } };
    case "tool_call":
    case "tool_call_update":
      return { method: "item/started", params: { threadId: sessionId, item: { id: update.toolCallId, ...update } } };
    default:
      return null;
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  if (lines === 0) started = process.hrtime.bigint();
  lines += 1;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  bytes += JSON.stringify({ __quellmarProvider: "codex", packet: message }).length;
  const out = translate(message);
  if (out) bytes += JSON.stringify(out).length;
});
input.on("close", () => {
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  process.stdout.write(`${lines} ${seconds} ${bytes}\n`);
});
