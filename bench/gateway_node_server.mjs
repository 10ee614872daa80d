// The reference for the gateway benchmark: Node's own https server answering
// "/health" with the same certificate and key, on 127.0.0.1. Prints its port.
//
//   node gateway_node_server.mjs <cert.pem> <key.pem>
import fs from "node:fs";
import https from "node:https";

const [certFile, keyFile] = process.argv.slice(2);
const body = JSON.stringify({ name: "quellmar", status: "ready" });
const server = https.createServer(
  { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), minVersion: "TLSv1.2" },
  (request, response) => {
    if (request.method === "GET" && request.url === "/health") {
      response.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body) });
      response.end(body);
    } else {
      response.writeHead(404);
      response.end();
    }
  },
);
server.keepAliveTimeout = 30000;
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
