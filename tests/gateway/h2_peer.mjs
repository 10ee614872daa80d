// Node's own HTTP/2 client against the gateway, for the gateway tests. It
// prints one JSON line with what it saw.
//
//   node h2_peer.mjs get <port> <path> [method] [body bytes]
//     → {"alpn", "status", "headers", "body"}
//   node h2_peer.mjs websocket <port> <path> <peers dir> <header JSON> <texts JSON> <replies>
//     → {"status", "replies": [...], "closeCode"}: opens the path with an
//       extended CONNECT, sends the texts over `ws` (from tests/peers) and
//       waits for that many text replies, then closes.

import http2 from "node:http2";
import { createRequire } from "node:module";
import path from "node:path";

const [command, port, target, ...rest] = process.argv.slice(2);
const origin = `https://127.0.0.1:${port}`;
const fail = (error) => {
  console.log(JSON.stringify({ error: String(error?.message ?? error) }));
  process.exit(1);
};
setTimeout(() => fail("timed out"), 15000).unref();

function connect() {
  return new Promise((resolve, reject) => {
    const session = http2.connect(origin, { rejectUnauthorized: false });
    session.once("error", reject);
    // Extended CONNECT may be used once the server's settings have come.
    session.once("remoteSettings", () => resolve(session));
  });
}

async function get() {
  const [method = "GET", bodyBytes = "0"] = rest;
  const session = await connect();
  const request = session.request({ ":method": method, ":path": target });
  const answer = await new Promise((resolve, reject) => {
    let headers = {};
    let body = "";
    request.on("response", (h) => (headers = h));
    request.setEncoding("utf8");
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => resolve({ headers, body }));
    request.on("error", reject);
    if (Number(bodyBytes) > 0) request.end(Buffer.alloc(Number(bodyBytes), "x"));
    else request.end();
  });
  const { ":status": status, ...headers } = answer.headers;
  console.log(
    JSON.stringify({ alpn: session.alpnProtocol, status, headers, body: answer.body }),
  );
  session.close();
}

async function websocket() {
  const [peers, headerJson, textsJson, replies] = rest;
  const WebSocket = createRequire(path.join(peers, "package.json"))("ws");
  const session = await connect();
  if (!session.remoteSettings.enableConnectProtocol) fail("no extended CONNECT");
  const stream = session.request(
    {
      ":method": "CONNECT",
      ":protocol": "websocket",
      ":path": target,
      ":scheme": "https",
      ":authority": `127.0.0.1:${port}`,
      "sec-websocket-version": "13",
      ...JSON.parse(headerJson),
    },
    { endStream: false },
  );
  const status = await new Promise((resolve, reject) => {
    stream.once("response", (h) => resolve(h[":status"]));
    stream.once("error", reject);
  });
  if (status !== 200) {
    console.log(JSON.stringify({ status }));
    session.close();
    return;
  }
  // `ws` over the stream as a client speaks: masked frames. (A WebSocket
  // made without an address takes the server's side and has no time limit
  // for the closing handshake; this one is turned, and given one.)
  const ws = new WebSocket(null, undefined, { autoPong: true });
  ws._isServer = false;
  ws._closeTimeout = 5000;
  ws.setSocket(stream, Buffer.alloc(0), { maxPayload: 64 * 1024 * 1024 });
  const received = [];
  const done = new Promise((resolve) => {
    ws.on("message", (data, binary) => {
      if (!binary) received.push(data.toString());
      if (received.length >= Number(replies)) ws.close();
    });
    ws.on("close", (code) => resolve(code));
  });
  for (const text of JSON.parse(textsJson)) ws.send(text);
  if (Number(replies) === 0) ws.close();
  const closeCode = await done;
  console.log(JSON.stringify({ status, replies: received, closeCode, rstCode: stream.rstCode }));
  session.close();
}

try {
  if (command === "get") await get();
  else if (command === "websocket") await websocket();
  else fail(`unknown command ${command}`);
} catch (error) {
  fail(error);
}
