// Checks the recorded ACP conversations in tests/protocol/fixtures against the
// real protocols of the pinned peers:
//  - every ACP message (what the agent sent, what the translator sent it) is
//    parsed with the ACP SDK's own zod schemas;
//  - every app-server message the translator produced for the page is checked
//    against the JSON schema that the pinned Codex app server prints, with
//    only the members the translator is meant to fill demanded: the page's
//    threads and turns are a subset of Codex's, so "required" is relaxed to
//    the discriminators, while the types of every member present are checked
//    in full and the members the page reads must be present.
// Exits 77 (skipped) when tests/peers/node_modules is absent.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "node_modules");
const fixtures = path.join(here, "..", "protocol", "fixtures");

if (!fs.existsSync(modules)) {
  console.log("SKIP: tests/peers/node_modules is absent (run `npm ci` in tests/peers to check shapes)");
  process.exit(77);
}

const acp = await import(pathToFileURL(path.join(modules, "@agentclientprotocol/sdk/dist/v1/schema/zod.gen.js")));
const { default: Ajv } = await import("ajv");

const failures = [];
const counts = { acp: 0, appServer: 0, skipped: new Map() };
const skip = (why) => counts.skipped.set(why, (counts.skipped.get(why) ?? 0) + 1);

// ---- ACP side ------------------------------------------------------------

const acpRequests = {
  initialize: acp.zInitializeRequest,
  authenticate: acp.zAuthenticateRequest,
  "session/new": acp.zNewSessionRequest,
  "session/load": acp.zLoadSessionRequest,
  "session/list": acp.zListSessionsRequest,
  "session/prompt": acp.zPromptRequest,
};
const acpResponses = {
  initialize: acp.zInitializeResponse,
  authenticate: acp.zAuthenticateResponse,
  "session/new": acp.zNewSessionResponse,
  "session/load": acp.zLoadSessionResponse,
  "session/list": acp.zListSessionsResponse,
  "session/prompt": acp.zPromptResponse,
};
const agentRequests = {
  "session/request_permission": acp.zRequestPermissionRequest,
  "fs/read_text_file": acp.zReadTextFileRequest,
};
const answers = { "session/request_permission": acp.zRequestPermissionResponse };
const updateMethods = new Set(["session/update", "_x.ai/session/update", "_x.ai/session_notification"]);
// Grok's own update kinds; the SDK's schema does not know them.
const grokUpdateKinds = new Set(["turn_completed", "retry_state"]);

function checkAcp(where, schema, value) {
  counts.acp += 1;
  const parsed = schema.safeParse(value);
  if (!parsed.success) failures.push(`${where}: ACP shape: ${parsed.error.message}\n  ${JSON.stringify(value)}`);
}

// ---- app-server side ------------------------------------------------------

function findCodex() {
  const vendor = path.join(modules, "@openai");
  for (const pkg of fs.existsSync(vendor) ? fs.readdirSync(vendor) : []) {
    const root = path.join(vendor, pkg, "vendor");
    if (!pkg.startsWith("codex-") || !fs.existsSync(root)) continue;
    for (const triple of fs.readdirSync(root)) {
      const bin = path.join(root, triple, "bin", "codex");
      if (fs.existsSync(bin)) return bin;
    }
  }
  return null;
}

function generateSchemas() {
  const bin = findCodex();
  if (!bin) return null;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-shapes-"));
  const home = path.join(work, "home");
  const out = path.join(work, "schema");
  fs.mkdirSync(home);
  const run = spawnSync(bin, ["app-server", "generate-json-schema", "--out", out], {
    env: { ...process.env, CODEX_HOME: home },
    encoding: "utf8",
    timeout: 60_000,
  });
  if (run.status !== 0) {
    failures.push(`codex app-server generate-json-schema failed: ${run.stderr}`);
    return null;
  }
  return out;
}

// Keeps only discriminators in "required", so that a message with fewer
// members than Codex's still matches exactly one branch of each union.
function relax(node) {
  if (Array.isArray(node)) return node.map(relax);
  if (node === null || typeof node !== "object") return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    out[key] = key === "required" && Array.isArray(value) ? value.filter((k) => k === "type" || k === "method") : relax(value);
  }
  return out;
}

const schemaDir = generateSchemas();
const ajv = new Ajv({ strict: false, validateFormats: false, allErrors: true });
const compile = (file) => ajv.compile(relax(JSON.parse(fs.readFileSync(path.join(schemaDir, file), "utf8"))));
const appServer = schemaDir && {
  notification: compile("ServerNotification.json"),
  request: compile("ServerRequest.json"),
  responses: Object.fromEntries(
    Object.entries({
      "thread/start": "ThreadStartResponse",
      "thread/read": "ThreadReadResponse",
      "thread/resume": "ThreadResumeResponse",
      "thread/list": "ThreadListResponse",
      "turn/start": "TurnStartResponse",
      "turn/interrupt": "TurnInterruptResponse",
      "model/list": "ModelListResponse",
      "skills/list": "SkillsListResponse",
    }).map(([method, name]) => [method, compile(path.join("v2", `${name}.json`))]),
  ),
};
if (!appServer) console.log("SKIP (app-server half): no Codex binary for this platform under node_modules/@openai");

// The members of each message that the page reads; they must be present.
const pageReads = {
  "turn/completed": ["threadId", "turn.id", "turn.status", "turn.items", "turn.error", "turn.startedAt"],
  "item/started": ["threadId", "turnId", "item.id", "item.type"],
  "item/completed": ["threadId", "turnId", "item.id", "item.type"],
  "item/agentMessage/delta": ["threadId", "turnId", "itemId", "delta"],
  "item/reasoning/textDelta": ["threadId", "turnId", "itemId", "delta", "contentIndex"],
  "thread/name/updated": ["threadId", "name"],
  "quellmar/commands/updated": ["threadId", "provider", "commands"],
  "item/commandExecution/requestApproval": ["threadId", "turnId", "itemId", "reason", "command", "cwd", "availableDecisions"],
  "item/fileChange/requestApproval": ["threadId", "turnId", "itemId", "reason", "grantRoot"],
  "item/tool/requestUserInput": ["threadId", "turnId", "itemId", "questions"],
};

// Where the translation is defined to give the page something Codex itself
// never sends (the page accepts both): reported, not failed.
const knownDifferences = [
  { path: /\/changes\/\d+\/kind$/, why: "file change kinds as the texts the page also reads" },
  { path: /\/items\/\d+\/clientId$/, why: "clientUserMessageId copied whatever its JSON type" },
];
const knownMissing = [
  {
    method: "item/commandExecution/requestApproval",
    member: "cwd",
    applies: (params) => JSON.stringify(params.availableDecisions) === '["accept","decline"]',
    why: "a plan approval has no working directory",
  },
];

function has(value, dotted) {
  return dotted.split(".").reduce((v, k) => (v !== null && typeof v === "object" && k in v ? v[k] : undefined), value) !== undefined;
}

function checkAppServer(where, validate, message, method) {
  counts.appServer += 1;
  if (validate && !validate(message)) {
    const errors = validate.errors.filter((e) => {
      const known = knownDifferences.find((d) => d.path.test(e.instancePath));
      if (known) skip(`known difference: ${known.why}`);
      return !known;
    });
    // A union also reports every branch whose discriminator did not match;
    // only the errors inside the matching branch say something.
    const wrongBranch = (e) =>
      ["oneOf", "anyOf"].includes(e.keyword) ||
      (e.keyword === "enum" && (e.instancePath.endsWith("/type") || e.instancePath === "/method"));
    const leaves = [...new Set(errors.filter((e) => !wrongBranch(e)).map((e) => `${e.instancePath} ${e.message}`))];
    if (leaves.length > 0) {
      failures.push(`${where}: app-server shape of ${method}: ${leaves.join("; ")}\n  ${JSON.stringify(message)}`);
    }
  }
  for (const member of pageReads[method] ?? []) {
    if (has(message.params, member)) continue;
    const known = knownMissing.find((k) => k.method === method && k.member === member && k.applies(message.params));
    if (known) skip(`known difference: ${known.why}`);
    else failures.push(`${where}: ${method} lacks ${member}, which the page reads`);
  }
}

// ---- the recordings ----------------------------------------------------------

for (const file of fs.readdirSync(fixtures).filter((f) => f.endsWith(".jsonl")).sort()) {
  const toAgent = new Map(); // our request id -> ACP method
  const fromAgent = new Map(); // agent request id -> ACP method
  const fromPage = new Map(); // page request id -> page method
  fs.readFileSync(path.join(fixtures, file), "utf8")
    .split("\n")
    .forEach((text, index) => {
      if (text.trim() === "" || text.startsWith("#")) return;
      const where = `${file}:${index + 1}`;
      const line = JSON.parse(text);
      if (line.page_request) {
        fromPage.set(JSON.stringify(line.page_request.id), line.page_request.method);
      } else if (line.agent) {
        const m = line.agent;
        if (m.jsonrpc !== "2.0") failures.push(`${where}: an agent always speaks JSON-RPC 2.0`);
        if (m.method && m.id !== undefined) fromAgent.set(JSON.stringify(m.id), m.method);
        if (m.method && updateMethods.has(m.method)) {
          if (grokUpdateKinds.has(m.params?.update?.sessionUpdate)) skip("Grok update kind");
          else if (m.params?.update === undefined) skip("malformed on purpose");
          else checkAcp(where, acp.zSessionNotification, m.params);
        } else if (m.method) {
          if (agentRequests[m.method]) checkAcp(where, agentRequests[m.method], m.params);
          else skip(`agent extension ${m.method}`);
        } else {
          const method = toAgent.get(JSON.stringify(m.id));
          if (m.error) checkAcp(where, acp.zError, m.error);
          else if (acpResponses[method]) checkAcp(where, acpResponses[method], m.result);
          else skip(`response to ${method}`);
        }
      } else if (line.to_agent) {
        const m = line.to_agent;
        if ("jsonrpc" in m) failures.push(`${where}: the translator adds no jsonrpc member`);
        if (m.method && m.id !== undefined) {
          toAgent.set(JSON.stringify(m.id), m.method);
          if (acpRequests[m.method]) checkAcp(where, acpRequests[m.method], m.params);
          else skip(`request ${m.method} served by the application`);
        } else if (m.method === "session/cancel") {
          checkAcp(where, acp.zCancelNotification, m.params);
        } else if ("result" in m) {
          const method = fromAgent.get(JSON.stringify(m.id));
          if (answers[method]) checkAcp(where, answers[method], m.result);
          else skip(`answer to ${method ?? "an unknown request"}`);
        } else if ("error" in m) {
          checkAcp(where, acp.zError, m.error);
        }
      } else if (line.to_page) {
        const m = line.to_page;
        if (!appServer) return;
        if (m.method && m.id !== undefined) {
          checkAppServer(where, appServer.request, m, m.method);
        } else if (m.method) {
          const own = m.method.startsWith("quellmar/");
          checkAppServer(where, own ? null : appServer.notification, m, m.method);
        } else if ("result" in m) {
          const method = fromPage.get(JSON.stringify(m.id));
          const validate = appServer.responses[method];
          if (validate) checkAppServer(where, validate, m.result, `${method} result`);
          else skip(`result of ${method}`);
        }
      }
    });
}

console.log(`checked ${counts.acp} ACP messages and ${counts.appServer} app-server messages`);
for (const [why, n] of counts.skipped) console.log(`  not checked (${n}): ${why}`);
if (failures.length > 0) {
  console.log(`\n${failures.length} shape failure(s):\n${failures.join("\n")}`);
  process.exit(1);
}
console.log("all shapes match");
