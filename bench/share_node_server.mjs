// The reference for the share-page benchmark: Node's http2 server (with
// HTTP/1.1 on the same port, as the gateway has) serving one page under
// "/share/<token>" with the gateway's certificate and key, on 127.0.0.1.
// Prints its port.
//
//   node share_node_server.mjs <cert.pem> <key.pem> <page file> <token>
import fs from "node:fs";
import http2 from "node:http2";

const [certFile, keyFile, pageFile, token] = process.argv.slice(2);
const page = fs.readFileSync(pageFile);
const headers = {
  "content-type": "text/html; charset=utf-8",
  "cache-control": "no-store",
  "referrer-policy": "no-referrer",
  "x-content-type-options": "nosniff",
  "content-length": page.length,
};
const server = http2.createSecureServer(
  {
    cert: fs.readFileSync(certFile),
    key: fs.readFileSync(keyFile),
    minVersion: "TLSv1.2",
    allowHTTP1: true,
    settings: { maxConcurrentStreams: 100 },
  },
  (request, response) => {
    if (request.method === "GET" && request.url === `/share/${token}`) {
      response.writeHead(200, headers);
      response.end(page);
    } else {
      response.writeHead(404);
      response.end();
    }
  },
);
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
