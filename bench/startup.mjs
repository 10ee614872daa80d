// Start-up of the desktop program: the time from starting the process until
// the page reports that the application is mounted (the performance mark
// "quellmar:app-mounted", read through WebKitWebDriver after the fact, so the
// driver does not slow the start it measures) and until its main screen is
// drawn ("quellmar:shell-drawn", once the platform is known), and the memory
// in use once it has settled. With --bare, a bare WebKitGTK window loading a small page
// (bench_bare_webview, mark "bare:ready") is measured the same way, run by
// run in turn with the program, and the two are printed side by side.
// With --floor 1 as well, the bare window also loads the React floor (see
// bench/react_floor.mjs): the program's main screen, copied from its page at
// the start, drawn by React alone; it is measured in turn with the other two.
//
//   node bench/startup.mjs --app <quellmar> [--bare <bench_bare_webview>] [--floor 1] [--runs 5] [--warmup 1] [--timeline 1]
// --warmup N first starts each program N times unmeasured: the X server's GL
// set-up, paid by whichever window comes first, and a cold file cache would
// otherwise fall on the program's first run alone.
// --timeline 1 also prints, per run, what the page did before it was ready:
// the navigation's steps, each file it fetched (where the engine times it:
// WebKit keeps no timings for the files of the program's own scheme) and its
// performance marks, in milliseconds from the process start.
// The bare window paints as the program does: with the CPU where the machine
// has no GPU render node.
// Run under `dbus-run-session -- xvfb-run -a` (bench/startup.sh does).

import fs from "node:fs";
import path from "node:path";

import {
  privateEnvironment,
  sleep,
  startUnderAutomation,
  waitFor,
} from "../tests/e2e/webdriver.mjs";
import { captureScript, writeReactFloor } from "./react_floor.mjs";

const options = { runs: "5", warmup: "1" };
for (let i = 2; i < process.argv.length; i += 2)
  options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

function kib(pid, field, file = "status") {
  const text = fs.readFileSync(`/proc/${pid}/${file}`, "utf8");
  const match = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"));
  return match ? Number(match[1]) : 0;
}

// The program and the helper processes WebKit starts for it.
function processTree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}

function comm(pid) {
  return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
}

const median = (values) =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
// The program paints with the CPU where the machine has no GPU render node
// (the Linux shell decides so at start); the bare window is told the same,
// so that both paint alike and the comparison is of the program alone.
function paintsOnCpu() {
  if (process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING !== undefined) return false;
  try {
    return !fs.readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
  } catch {
    return true;
  }
}

// Starts `program` in a private home, hands it to `use` and ends it.
async function withStarted(program, use) {
  const { home, env } = privateEnvironment();
  Object.assign(env, program.env ?? {});
  const app = await startUnderAutomation(program.path, env, program.args);
  try {
    return await use(app);
  } finally {
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

function measure(program) {
  return withStarted(program, async (app) => {
    const readyAt = await waitFor("the page", () =>
      app.session.execute(
        `const m = performance.getEntriesByName(${JSON.stringify(program.mark)})[0]; return m ? performance.timeOrigin + m.startTime : null;`,
      ),
    );
    // Ready is the page's application mounted; its main screen follows once
    // the platform is known.
    const shellAt = program.shellMark
      ? await waitFor("the main screen", () =>
          app.session.execute(
            `const m = performance.getEntriesByName(${JSON.stringify(program.shellMark)})[0]; return m ? performance.timeOrigin + m.startTime : null;`,
          ),
        )
      : readyAt;
    // The first contentful paint, taken by the engine itself in both programs,
    // compares like with like: the bare page's mark is set while its HTML is
    // parsed, before anything is drawn, and the program's once React has drawn.
    const paintAt = await waitFor("the first paint", () =>
      app.session.execute(
        `const p = performance.getEntriesByName("first-contentful-paint")[0]; return p ? performance.timeOrigin + p.startTime : null;`,
      ),
    );
    const timeline = options.timeline
      ? await app.session.execute(
          `const at = (t) => performance.timeOrigin + t;
           const n = performance.getEntriesByType("navigation")[0];
           const rows = n ? [["navigation start", at(0)], ["index.html in", at(n.responseEnd)],
             ["DOM content loaded", at(n.domContentLoadedEventEnd)], ["load", at(n.loadEventEnd)]] : [];
           for (const r of performance.getEntriesByType("resource")) rows.push([r.name.replace(/^.*\\//, "") + " in", at(r.responseEnd)]);
           for (const m of performance.getEntriesByType("mark")) rows.push([m.name, at(m.startTime)]);
           for (const p of performance.getEntriesByType("paint")) rows.push([p.name, at(p.startTime)]);
           return rows;`,
        )
      : [];
    await sleep(1000);
    const tree = processTree(app.child.pid);
    const memory = Object.fromEntries(
      tree.map((pid) => [
        comm(pid),
        { rss: kib(pid, "VmRSS"), pss: kib(pid, "Pss", "smaps_rollup") },
      ]),
    );
    return {
      readyMs: readyAt - app.startedAt,
      paintMs: paintAt - app.startedAt,
      shellMs: shellAt - app.startedAt,
      timeline: timeline
        .map(([name, time]) => [name, time - app.startedAt])
        .sort((a, b) => a[1] - b[1]),
      mainRssKiB: kib(app.child.pid, "VmRSS"),
      totalPssKiB: Object.values(memory).reduce((sum, m) => sum + m.pss, 0),
      memory,
    };
  });
}

const programs = [
  {
    name: "program",
    path: options.app,
    mark: "quellmar:app-mounted",
    shellMark: "quellmar:shell-drawn",
    rows: [],
  },
];
const bareEnv = paintsOnCpu() ? { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" } : {};
if (options.bare)
  programs.push({
    name: "bare window",
    path: options.bare,
    mark: "bare:ready",
    env: bareEnv,
    rows: [],
  });
if (options.floor === "1") {
  if (!options.bare) throw new Error("--floor needs --bare: the floor is loaded by the bare window");
  const screen = await withStarted(programs[0], async (app) => {
    await waitFor("the main screen", () =>
      app.session.execute(`return performance.getEntriesByName("quellmar:shell-drawn").length > 0`),
    );
    return app.session.execute(captureScript);
  });
  const page = await writeReactFloor(screen);
  // Removed however the bench ends.
  process.on("exit", () => fs.rmSync(path.dirname(page), { recursive: true, force: true }));
  programs.push({
    name: "React floor",
    path: options.bare,
    args: ["--page", page],
    mark: "bare:ready",
    env: bareEnv,
    rows: [],
  });
}
for (let run = 0; run < Number(options.warmup); run++) {
  for (const program of programs) await measure(program);
}
for (let run = 0; run < Number(options.runs); run++) {
  for (const program of programs) program.rows.push(await measure(program));
}

const mib = (kibibytes) => (kibibytes / 1024).toFixed(1);
for (const program of programs) {
  for (const [i, row] of program.rows.entries()) {
    const parts = Object.entries(row.memory)
      .map(([name, m]) => `${name} ${mib(m.pss)}`)
      .join(", ");
    console.log(
      `${program.name} run ${i + 1}: ready ${row.readyMs.toFixed(0)} ms, first paint ${row.paintMs.toFixed(0)} ms, main screen ${row.shellMs.toFixed(0)} ms, main RSS ${mib(row.mainRssKiB)} MiB, ` +
        `PSS of all processes ${mib(row.totalPssKiB)} MiB (${parts})`,
    );
    for (const [name, ms] of row.timeline)
      console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${name}`);
  }
}
const summary = programs.map(({ name, rows }) => ({
  name,
  readyMs: median(rows.map((r) => r.readyMs)),
  paintMs: median(rows.map((r) => r.paintMs)),
  shellMs: median(rows.map((r) => r.shellMs)),
  mainRssKiB: median(rows.map((r) => r.mainRssKiB)),
  totalPssKiB: median(rows.map((r) => r.totalPssKiB)),
  runs: rows.length,
}));
for (const m of summary) {
  console.log(
    `${m.name}, median of ${m.runs}: ready ${m.readyMs.toFixed(0)} ms, first paint ${m.paintMs.toFixed(0)} ms, main screen ${m.shellMs.toFixed(0)} ms, main RSS ${mib(m.mainRssKiB)} MiB, ` +
      `PSS of all processes ${mib(m.totalPssKiB)} MiB`,
  );
}
// Each run of the program is followed by one of each other window, so all
// meet the same load; the ratio taken run by run varies less than the ratio
// of the medians when other work comes and goes.
const [program, ...floors] = summary;
for (const [index, floor] of floors.entries()) {
  const label = `program / ${floor.name}`;
  console.log(
    `${label}: ready ${(program.readyMs / floor.readyMs).toFixed(2)}x, ` +
      `first paint ${(program.paintMs / floor.paintMs).toFixed(2)}x, ` +
      `main screen ${(program.shellMs / floor.shellMs).toFixed(2)}x, ` +
      `PSS of all processes ${(program.totalPssKiB / floor.totalPssKiB).toFixed(2)}x`,
  );
  const programRows = programs[0].rows;
  const floorRows = programs[index + 1].rows;
  const ratios = (field) =>
    programRows.map((row, i) => row[field] / floorRows[i][field]);
  const spread = (values) =>
    `${median(values).toFixed(2)}x (${Math.min(...values).toFixed(2)}–${Math.max(...values).toFixed(2)})`;
  console.log(
    `${label}, run by run: ready ${spread(ratios("readyMs"))}, first paint ${spread(ratios("paintMs"))}, main screen ${spread(ratios("shellMs"))}, ` +
      `PSS of all processes ${spread(ratios("totalPssKiB"))}`,
  );
}
