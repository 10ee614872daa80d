// An update in the real window: a local update host on 127.0.0.1 offers a
// package signed with minisign; the window offers it, downloads it with its
// progress shown, installs it over the program's folder and restarts into
// the installed program. The application runs from a copy in a temporary
// folder, so the installation replaces only that copy. Screenshots are kept.
//
//   node update.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without minisign.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { commandLineOptions, privateEnvironment, sleep, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

try {
  execFileSync("minisign", ["-v"], { stdio: "ignore" });
} catch {
  console.log("skipped: minisign is not installed");
  process.exit(77);
}

const { step, finish } = stepRunner();

const { home, env } = privateEnvironment();
const work = path.join(home, "update");
const appDir = path.join(work, "app");
const packageDir = path.join(work, "package");
const marker = path.join(work, "restarted");
for (const dir of [appDir, packageDir]) fs.mkdirSync(dir, { recursive: true });

// The program as installed: a copy, so the update replaces nothing of the build.
const program = path.join(appDir, "quellmar");
fs.copyFileSync(options.app, program);
fs.chmodSync(program, 0o755);

// The update: a program that records how it was started, and enough data to arrive in many pieces.
fs.writeFileSync(path.join(packageDir, "quellmar"), `#!/bin/sh\necho "started $*" > "${marker}"\n`, { mode: 0o755 });
const data = crypto.randomBytes(640 * 1024);
fs.writeFileSync(path.join(packageDir, "data.bin"), data);
const archive = path.join(work, "quellmar-9.0.0.tar.gz");
execFileSync("tar", ["czf", archive, "-C", packageDir, "quellmar", "data.bin"]);
execFileSync("minisign", ["-G", "-W", "-p", "pub", "-s", "sec"], { cwd: work, stdio: "ignore" });
execFileSync("minisign", ["-S", "-W", "-s", "sec", "-m", archive], { cwd: work, stdio: "ignore" });
const packageBytes = fs.readFileSync(archive);
const signature = fs.readFileSync(`${archive}.minisig`).toString("base64");
const publicKey = fs.readFileSync(path.join(work, "pub"), "utf8").split("\n")[1];

// The update host: the manifest and the package, sent in small pieces with
// pauses so the progress can be seen. The last piece waits until the test has
// looked at the progress, however slowly the machine runs. It answers a
// bounded number of requests.
let served = 0;
let releaseLastPiece;
const lastPieceReleased = new Promise((resolve) => (releaseLastPiece = resolve));
const host = http.createServer((req, res) => {
  served += 1;
  if (served > 20) {
    res.writeHead(503).end();
    return;
  }
  const base = `http://127.0.0.1:${host.address().port}`;
  if (req.method === "GET" && req.url === "/api/v1/updates/latest") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(
      JSON.stringify({
        version: "9.0.0",
        notes: "更快的启动与更稳的连接",
        pub_date: "2026-12-14T20:00:00Z",
        platforms: {
          "linux-x86_64": { url: `${base}/quellmar-9.0.0.tar.gz`, signature },
          "darwin-aarch64": { url: "https://updates.invalid/quellmar-9.0.0.tar.gz", signature: "c2ln" },
        },
      }),
    );
    return;
  }
  if (req.method === "GET" && req.url === "/quellmar-9.0.0.tar.gz") {
    res.writeHead(200, { "content-type": "application/gzip", "content-length": String(packageBytes.length) });
    let offset = 0;
    const piece = 8 * 1024;
    const last = packageBytes.length - piece;
    const timer = setInterval(() => {
      if (res.destroyed) return clearInterval(timer);
      res.write(packageBytes.subarray(offset, Math.min(offset + piece, last)));
      offset = Math.min(offset + piece, last);
      if (offset >= last) {
        clearInterval(timer);
        lastPieceReleased.then(() => res.end(packageBytes.subarray(last)));
      }
    }, 50);
    return;
  }
  res.writeHead(404).end();
});
await new Promise((resolve) => host.listen(0, "127.0.0.1", resolve));
const endpoint = `http://127.0.0.1:${host.address().port}/api/v1/updates/latest`;

const app = await startUnderAutomation(program, {
  ...env,
  QUELLMAR_UPDATE_ENDPOINT: endpoint,
  QUELLMAR_UPDATE_PUBKEY: publicKey,
});
const { session } = app;
const inPage = (body, args = []) => session.execute(`const $ = (s) => document.querySelector(s); ${body}`, args);

try {
  await step("the signed update is offered after start", async () => {
    await waitFor("the update offer", () => inPage("return !!$('.update-dialog');"), 30000);
    assert.equal(await inPage("return $('#update-title').innerText;"), "Quellmar 9.0.0 可用");
    assert.match(await inPage("return $('.startup-dialog-copy p').innerText;"), /^当前版本 1\.1\.0，可以立即更新到最新版本。$/);
    assert.match(await inPage("return $('.update-notes').innerText;"), /更快的启动与更稳的连接/);
    await session.screenshot(path.join(options.artifacts, "update-offer.png"));
  });

  await step("installing shows the download's progress, then installs and restarts into the new program", async () => {
    const primary = await session.command("POST", "/element", {
      using: "css selector",
      value: ".update-dialog .button-primary",
    });
    await session.command("POST", `/element/${Object.values(primary)[0]}/click`, {});
    let seen = null;
    await waitFor("a part of the download", async () => {
      const state = await inPage(
        `const bar = $('.update-progress');
         return bar ? { text: $('.startup-dialog-copy p').innerText, value: bar.value, max: bar.max } : null;`,
      );
      const match = state && /^正在下载更新，已完成 (\d+)%$/.exec(state.text);
      if (match && Number(match[1]) > 0 && Number(match[1]) < 100) seen = { ...state, percent: Number(match[1]) };
      return seen !== null;
    });
    assert.equal(seen.max, packageBytes.length);
    assert.ok(seen.value > 0 && seen.value < seen.max);
    assert.equal(await inPage("return $('.update-dialog .button-primary').disabled;"), true);
    await session.screenshot(path.join(options.artifacts, "update-progress.png"));
    releaseLastPiece();

    // The process ends for its restart; the program started again is the installed one.
    const { code, signal } = await Promise.race([app.exited, sleep(60000).then(() => ({ code: "still running" }))]);
    assert.equal(signal, null);
    assert.equal(code, 0);
    await waitFor("the installed program to start", () => fs.existsSync(marker), 10000);
    assert.equal(fs.readFileSync(marker, "utf8").trim(), "started --automation");
    assert.deepEqual(fs.readFileSync(path.join(appDir, "data.bin")), data);
  });
} finally {
  await app.stop();
  host.close();
  try {
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (error) {
    // The web view's helpers may still be writing their caches as they end.
    console.log(`left ${home}: ${error.code}`);
  }
}

finish(app);
