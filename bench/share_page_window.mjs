// The share page of a long conversation rendered in the real window
// (WebKitGTK) by the page's own share-document chunk, with realistic turns
// from ui/state/fixtures/long-conversation.ts (the prompts and answers, as the
// share dialog hands them over; the answers as agents write them, or with
// --answers everyday the plainer ones of the other benches): cold, the first share in a window just
// opened; read ahead, the same conversation's answers read first (as the share
// dialog does while it is open), then the render. One window per size and run.
// Each application given is measured in turn within each run, so that builds
// compared side by side see the same machine.
//
//   node bench/share_page_window.mjs --app <quellmar>[,<label>=<quellmar>...] [--sizes 100,1000] [--runs 3]
//        [--answers realistic|everyday]
// Run under `dbus-run-session -- xvfb-run -a`.

import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  privateEnvironment,
  startUnderAutomation,
  waitFor,
} from "../tests/e2e/webdriver.mjs";
import { median } from "./figures.mjs";
import { shareChunk } from "./page_builds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../ui");
const ts = createRequire(path.join(uiDir, "package.json"))("typescript");

const options = { app: "", sizes: "100,1000", runs: "3", answers: "realistic" };
for (let i = 2; i < process.argv.length; i += 2)
  options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const sizes = options.sizes.split(",").map(Number);
const runs = Number(options.runs);

// The applications, each with the share chunk its page embeds (the page
// build next to it in the build folder).
const apps = options.app.split(",").map((entry) => {
  const [label, app] = entry.includes("=")
    ? entry.split("=")
    : ["this build", entry];
  const dist = path.join(
    path.dirname(path.resolve(app)),
    "../platform/ui-dist",
  );
  return { label, app, chunk: shareChunk(dist) };
});

// The fixture generator as a script for the page: its exports land on `exports`.
const source = fs.readFileSync(
  path.join(uiDir, "state/fixtures/long-conversation.ts"),
  "utf8",
);
const fixtureScript = ts.transpileModule(source, {
  compilerOptions: {
    module: ts.ModuleKind.CommonJS,
    target: ts.ScriptTarget.ES2022,
  },
}).outputText;

async function measure({ app, chunk }, n) {
  const { home, env } = privateEnvironment();
  const started = await startUnderAutomation(app, env);
  const { session } = started;
  try {
    await waitFor("the page state", () =>
      session.execute("return !!window.__quellmarPage;"),
    );
    const figures = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const exports = {};
       ${fixtureScript}
       const [chunk, n, answers] = arguments;
       const snapshot = () => ({
         name: "长对话", preview: "长对话", provider: "codex",
         turns: exports.longConversation(n, { answers }).turns.map((turn) => ({
           id: turn.id, status: "completed", error: null,
           items: turn.items.filter((item) => item.type === "userMessage" || item.type === "agentMessage"),
         })),
       });
       (async () => {
         const share = await import(new URL(chunk, document.baseURI).href);
         const first = snapshot();
         let started = performance.now();
         const page = share.renderShareDocument(first);
         const cold = performance.now() - started;
         const again = snapshot();
         await share.readShareAnswers(again);
         started = performance.now();
         share.renderShareDocument(again);
         return { cold, ahead: performance.now() - started, bytes: page.length };
       })().then(done, (error) => done({ error: String(error) }));`,
      [chunk, n, options.answers],
    );
    if (figures.error) throw new Error(figures.error);
    return figures;
  } finally {
    await started.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const fmt = (ms) => `${ms.toFixed(0)} ms`;
const results = new Map();
for (let run = 0; run < runs; run++) {
  for (const n of sizes) {
    for (const app of apps) {
      const key = `${app.label}\u0000${n}`;
      results.set(key, [...(results.get(key) ?? []), await measure(app, n)]);
    }
  }
}
console.log(
  `share page in the real window, ${options.answers} answers, median of ${runs} windows (load ${os.loadavg()[0].toFixed(1)})`,
);
for (const n of sizes) {
  for (const app of apps) {
    const figures = results.get(`${app.label}\u0000${n}`);
    console.log(
      `  ${String(n).padStart(5)} turns  ${app.label.padEnd(12)} cold ${fmt(median(figures.map((f) => f.cold))).padStart(8)}` +
        `  read ahead ${fmt(median(figures.map((f) => f.ahead))).padStart(7)}` +
        `  (cold ${figures.map((f) => f.cold.toFixed(0)).join(", ")})`,
    );
  }
}
