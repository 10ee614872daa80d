// The share page of a long conversation rendered in Chromium by the built
// share-document chunk, with realistic turns from
// ui/state/fixtures/long-conversation.ts (the prompts and answers, as the
// share dialog hands them over; the answers as agents write them, with links,
// tables, nested and loose lists and code, or with --answers everyday the
// plainer ones of the other benches):
//  - cold: the first share of the conversation in a fresh page, nothing read
//    before (the chunk just loaded, as on a person's first share);
//  - read ahead: the same conversation's answers read while the share dialog
//    is open (as the dialog does), then the render.
// Each page build given is measured in turn within each run, so that builds
// compared side by side see the same machine.
//
//   node bench/share_page.mjs [--sizes 100,1000] [--runs 5] [--answers realistic|everyday]
//        [--dist <page build>[,<label>=<page build>...]] [--profile <dir>]
//
// Without --dist the page is built from this checkout. --profile writes a CPU
// profile of the largest size's cold render (DevTools protocol) into <dir>,
// with the functions of most own time listed.

import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { median } from "./figures.mjs";
import { shareChunk } from "./page_builds.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(here, "../ui");
const fromUi = createRequire(path.join(uiDir, "package.json"));
const { chromium } = fromUi("playwright-core");
const ts = fromUi("typescript");

const options = {
  sizes: "100,1000",
  runs: "5",
  dist: "",
  profile: "",
  answers: "realistic",
};
for (let i = 2; i < process.argv.length; i += 2)
  options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const sizes = options.sizes.split(",").map(Number);
const runs = Number(options.runs);

// The fixture generator, read as plain JavaScript.
const fixtureJs = ts.transpileModule(
  fs.readFileSync(
    path.join(uiDir, "state/fixtures/long-conversation.ts"),
    "utf8",
  ),
  {
    compilerOptions: {
      module: ts.ModuleKind.ESNext,
      target: ts.ScriptTarget.ES2022,
    },
  },
);
const fixtureFile = path.join(
  os.tmpdir(),
  `share-page-fixture-${process.pid}.mjs`,
);
fs.writeFileSync(fixtureFile, fixtureJs.outputText);
const fixture = await import(pathToFileURL(fixtureFile).href);
fs.rmSync(fixtureFile);

// The page builds: label → folder.
const builds = [];
let builtHere = "";
if (options.dist) {
  for (const entry of options.dist.split(",")) {
    const [label, dir] = entry.includes("=")
      ? entry.split("=")
      : [path.basename(entry), entry];
    builds.push({ label, dir: path.resolve(dir) });
  }
} else {
  const { build } = await import(pathToFileURL(fromUi.resolve("vite")).href);
  builtHere = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-share-bench-"));
  await build({
    configFile: path.join(uiDir, "vite.config.ts"),
    root: uiDir,
    logLevel: "warn",
    // Profiles name the page's own functions.
    build: { outDir: builtHere, emptyOutDir: true, minify: !options.profile },
  });
  builds.push({ label: "this checkout", dir: builtHere });
}
for (const build of builds)
  build.chunk = `/${build.label}/${shareChunk(build.dir)}`;

// What the share dialog hands the renderer: the prompts and answers, per turn.
const snapshots = new Map(
  sizes.map((n) => {
    const { turns } = fixture.longConversation(n, { answers: options.answers });
    const shared = turns.map((turn) => ({
      id: turn.id,
      status: "completed",
      error: null,
      items: turn.items.filter(
        (item) => item.type === "userMessage" || item.type === "agentMessage",
      ),
    }));
    return [
      n,
      JSON.stringify({
        name: `长对话 ${n}`,
        preview: `长对话 ${n}`,
        provider: "codex",
        turns: shared,
      }),
    ];
  }),
);

const server = http.createServer((request, response) => {
  const url = new URL(request.url ?? "/", "http://127.0.0.1");
  if (url.pathname === "/")
    return response
      .writeHead(200, { "content-type": "text/html" })
      .end("<!doctype html>");
  if (url.pathname.startsWith("/snapshot/")) {
    return response
      .writeHead(200, { "content-type": "application/json" })
      .end(snapshots.get(Number(url.pathname.slice(10))));
  }
  // Labels may hold spaces ("this checkout"), which the request carries escaped.
  const pathname = decodeURIComponent(url.pathname);
  const build = builds.find((b) => pathname.startsWith(`/${b.label}/`));
  const file =
    build && path.join(build.dir, pathname.slice(build.label.length + 2));
  if (!file || !fs.existsSync(file)) return response.writeHead(404).end();
  const type = file.endsWith(".js")
    ? "text/javascript"
    : "application/octet-stream";
  response.writeHead(200, { "content-type": type }).end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
  ],
});

/** One fresh page: the cold render, then a render of the answers read ahead; ms and page size. */
async function measure(build, n, profile) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.evaluate(
    async ({ chunk, n }) => {
      window.__share = await import(chunk);
      window.__snapshot = () => fetch(`/snapshot/${n}`).then((r) => r.json());
      window.__cold = await window.__snapshot();
    },
    { chunk: build.chunk, n },
  );
  let cdp;
  if (profile) {
    cdp = await context.newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  const cold = await page.evaluate(() => {
    const started = performance.now();
    window.__page = window.__share.renderShareDocument(window.__cold);
    return performance.now() - started;
  });
  if (cdp) {
    const { profile: cpu } = await cdp.send("Profiler.stop");
    fs.mkdirSync(profile, { recursive: true });
    const file = path.join(
      profile,
      `share-${n}-cold-${build.label.replace(/\W+/g, "_")}.cpuprofile`,
    );
    fs.writeFileSync(file, JSON.stringify(cpu));
    console.log(`profile: ${file}`);
    printTop(cpu);
  }
  const bytes = await page.evaluate(
    () => new TextEncoder().encode(window.__page).length,
  );
  const ahead = await page.evaluate(async () => {
    const snapshot = await window.__snapshot();
    await window.__share.readShareAnswers(snapshot);
    const started = performance.now();
    window.__share.renderShareDocument(snapshot);
    return performance.now() - started;
  });
  await context.close();
  return { cold, ahead, bytes };
}

/** The functions of most own time in a CPU profile. */
function printTop(cpu) {
  const self = new Map();
  const interval =
    (cpu.endTime - cpu.startTime) / 1000 / Math.max(1, cpu.samples.length);
  const byId = new Map(cpu.nodes.map((node) => [node.id, node]));
  for (const id of cpu.samples) {
    const { functionName, url, lineNumber } = byId.get(id).callFrame;
    const key = `${functionName || "(anonymous)"} ${path.basename(url)}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + interval);
  }
  for (const [key, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15))
    console.log(`  ${ms.toFixed(1).padStart(8)} ms  ${key}`);
}

const fmt = (ms) => `${ms.toFixed(0)} ms`;
const results = new Map();
for (let run = 0; run < runs; run++) {
  for (const n of sizes) {
    for (const build of builds) {
      const profile =
        options.profile && run === runs - 1 && n === Math.max(...sizes)
          ? options.profile
          : "";
      const figures = await measure(build, n, profile);
      const key = `${build.label}\u0000${n}`;
      results.set(key, [...(results.get(key) ?? []), figures]);
    }
  }
}

console.log(
  `share page in Chromium, ${options.answers} answers, median of ${runs} fresh pages (load ${os.loadavg()[0].toFixed(1)})`,
);
for (const n of sizes) {
  for (const build of builds) {
    const figures = results.get(`${build.label}\u0000${n}`);
    const mib = (figures[0].bytes / 1024 / 1024).toFixed(2);
    console.log(
      `  ${String(n).padStart(5)} turns  ${build.label.padEnd(14)} cold ${fmt(median(figures.map((f) => f.cold))).padStart(8)}` +
        `  read ahead ${fmt(median(figures.map((f) => f.ahead))).padStart(7)}  (${mib} MiB;` +
        ` cold ${figures.map((f) => f.cold.toFixed(0)).join(", ")})`,
    );
  }
}

await browser.close();
server.close();
if (builtHere) fs.rmSync(builtHere, { recursive: true, force: true });
