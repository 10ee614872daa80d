// Start-up of the desktop program: the time from starting the process until
// the page reports that the application is mounted (the performance mark
// "quellmar:app-mounted", read through WebKitWebDriver after the fact, so the
// driver does not slow the start it measures), and the memory in use once it
// has settled.
//
//   node bench/startup.mjs --app <quellmar> [--runs 5]
// Run under `dbus-run-session -- xvfb-run -a` (bench/startup.sh does).

import fs from "node:fs";

import { privateEnvironment, sleep, startUnderAutomation, waitFor } from "../tests/e2e/webdriver.mjs";

const options = { runs: "5" };
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];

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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const rows = [];
for (let run = 0; run < Number(options.runs); run++) {
  const { home, env } = privateEnvironment();
  const app = await startUnderAutomation(options.app, env);
  try {
    const mountedAt = await waitFor("the application", () =>
      app.session.execute(
        "const m = performance.getEntriesByName('quellmar:app-mounted')[0]; return m ? performance.timeOrigin + m.startTime : null;",
      ),
    );
    await sleep(1000);
    const tree = processTree(app.child.pid);
    const memory = Object.fromEntries(
      tree.map((pid) => [comm(pid), { rss: kib(pid, "VmRSS"), pss: kib(pid, "Pss", "smaps_rollup") }]),
    );
    rows.push({
      readyMs: mountedAt - app.startedAt,
      mainRssKiB: kib(app.child.pid, "VmRSS"),
      totalPssKiB: Object.values(memory).reduce((sum, m) => sum + m.pss, 0),
      memory,
    });
  } finally {
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

for (const [i, row] of rows.entries()) {
  const parts = Object.entries(row.memory).map(([name, m]) => `${name} ${(m.pss / 1024).toFixed(1)}`).join(", ");
  console.log(
    `run ${i + 1}: ready ${row.readyMs.toFixed(0)} ms, main RSS ${(row.mainRssKiB / 1024).toFixed(1)} MiB, ` +
      `PSS of all processes ${(row.totalPssKiB / 1024).toFixed(1)} MiB (${parts})`,
  );
}
console.log(
  `median of ${rows.length}: ready ${median(rows.map((r) => r.readyMs)).toFixed(0)} ms, ` +
    `main RSS ${(median(rows.map((r) => r.mainRssKiB)) / 1024).toFixed(1)} MiB, ` +
    `PSS of all processes ${(median(rows.map((r) => r.totalPssKiB)) / 1024).toFixed(1)} MiB`,
);
