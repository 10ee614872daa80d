// The reference for the broadcast benchmark: Node's https server with the
// same certificate and key and a `ws` WebSocket server on "/ws", on
// 127.0.0.1, fanning every message out to all its clients. Prints its port,
// then takes commands on standard input, one a line:
//   count                    → prints the number of open clients
//   blast <n> <bytes> <ahead> → n messages as fast as the event loop takes them, never more than <ahead>
//                              past the last one every client has read, then "end"; prints "sent"
//   read <seq>               → every client has read message <seq> (sent while a blast runs)
//   paced <n> <rate> <bytes> → n messages at <rate> per second, then "end"; prints "sent"
// A message is {"seq":…,"sentAt":<monotonic ns>,"pad":"…"}, the same text the
// native side sends, stamped with the same clock.
//
//   node broadcast_node_server.mjs <cert.pem> <key.pem> <folder whose node_modules holds ws>
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const [certFile, keyFile, packages] = process.argv.slice(2);
const { WebSocketServer } = createRequire(path.join(packages, "package.json"))("ws");

const server = https.createServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  minVersion: "TLSv1.2",
});
const sockets = new WebSocketServer({ server, path: "/ws", perMessageDeflate: false });
server.listen(0, "127.0.0.1", () => console.log(server.address().port));

const BATCH = 64;

function message(seq, bytes) {
  const head = `{"seq":${seq},"sentAt":${process.hrtime.bigint()},"pad":"`;
  return head + "x".repeat(Math.max(0, bytes - head.length - 2)) + '"}';
}

function fanOut(text) {
  for (const client of sockets.clients) if (client.readyState === 1) client.send(text);
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// The last message every client has read, and the blast waiting to hear of it.
let read = -1;
let readWaiter = null;

async function blast(count, bytes, ahead) {
  read = -1;
  for (let seq = 0; seq < count; seq += 1) {
    while (seq - read > ahead) await new Promise((resolve) => (readWaiter = resolve));
    fanOut(message(seq, bytes));
    if (seq % BATCH === BATCH - 1) await nextTurn();
  }
}

async function paced(count, rate, bytes) {
  const start = process.hrtime.bigint();
  const gap = 1e9 / rate;
  for (let seq = 0; seq < count; seq += 1) {
    const due = start + BigInt(Math.round(seq * gap));
    for (;;) {
      const left = Number(due - process.hrtime.bigint()) / 1e6;
      if (left <= 0) break;
      if (left > 2) await new Promise((resolve) => setTimeout(resolve, left - 1));
      else await nextTurn();
    }
    fanOut(message(seq, bytes));
  }
}

// "read" is taken as it comes, also while a blast runs; the other commands
// one after the other.
const commands = [];
let commandWaiter = null;
const input = readline.createInterface({ input: process.stdin });
input.on("line", (line) => {
  const [command, ...args] = line.trim().split(/\s+/);
  const numbers = args.map(Number);
  if (command === "read") {
    read = Math.max(read, numbers[0]);
    readWaiter?.();
    readWaiter = null;
    return;
  }
  queue({ command, numbers });
});
input.on("close", () => queue(null));

function queue(command) {
  commands.push(command);
  commandWaiter?.();
  commandWaiter = null;
}

for (;;) {
  while (commands.length === 0) await new Promise((resolve) => (commandWaiter = resolve));
  const next = commands.shift();
  if (next === null) break;
  const { command, numbers } = next;
  if (command === "count") console.log(sockets.clients.size);
  if (command === "blast") await blast(numbers[0], numbers[1], numbers[2]);
  if (command === "paced") await paced(numbers[0], numbers[1], numbers[2]);
  if (command === "blast" || command === "paced") {
    fanOut("end");
    console.log("sent");
  }
}
process.exit(0);
