// The workspace's file commands in the real window: Git branches of a real
// repository, a local file preview, and the attachment picker through the
// desktop's own file dialog, which this test operates with the keyboard as a
// person would (xdotool under the private X server).
//
//   node files.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { commandLineOptions, postToShell, privateEnvironment, sleep, startUnderAutomation, stepRunner, visibleWindows, waitFor, xdotool } from "./webdriver.mjs";

const options = commandLineOptions();

const { step, finish } = stepRunner();

// Starts a command on the page's channel without waiting; `collect` gets its answer.
async function startCommand(session, message) {
  await session.execute(
    `globalThis.__filesE2e = undefined;
     window.__quellmarPostMessage(arguments[0]).then((r) => (globalThis.__filesE2e = r));
     return true;`,
    [message],
  );
  return async () =>
    JSON.parse(await waitFor("the command's answer", () => session.execute("return globalThis.__filesE2e ?? null;"), 20000));
}

// The whole X screen as a PNG, where a screen grabber is installed (the
// dialog is not part of the web view, so WebDriver cannot take it).
function keepScreen(file) {
  try {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync("import", ["-window", "root", file], { stdio: "ignore" });
  } catch {
    // No grabber: the run goes on without the picture.
  }
}

// Waits for the file dialog, then types into it as a person would; with
// `screenshot`, the whole screen is kept just before the last key.
async function answerDialog(pid, mainWindows, keys, screenshot) {
  const dialog = await waitFor("the file dialog", () => visibleWindows(pid).find((id) => !mainWindows.includes(id)));
  await sleep(500); // the chooser fills its views once shown
  xdotool("windowfocus", "--sync", dialog);
  for (const [i, key] of keys.entries()) {
    if (screenshot && i === keys.length - 1) keepScreen(screenshot);
    if (key.type) xdotool("type", "--delay", "20", key.type);
    else xdotool("key", "--clearmodifiers", key.key);
    await sleep(400);
  }
  return dialog;
}

const { home, env } = privateEnvironment();
env.TMPDIR = path.join(home, "tmp");
fs.mkdirSync(env.TMPDIR);
const app = await startUnderAutomation(options.app, env);
const { session, child } = app;

try {
  await waitFor("the application", () =>
    session.execute("return performance.getEntriesByName('quellmar:app-mounted').length > 0;"),
  );
  const mainWindows = await waitFor("the main window", () => visibleWindows(child.pid).length && visibleWindows(child.pid));

  await step("branches of a real repository are listed and switched", async () => {
    const repo = path.join(home, "repo");
    fs.mkdirSync(repo);
    const git = (...args) =>
      execFileSync("git", ["-c", "user.name=T", "-c", "user.email=t@example.invalid", "-C", repo, ...args]);
    git("init", "-q", "-b", "main");
    git("commit", "-q", "--allow-empty", "-m", "one");
    git("branch", "topic");
    assert.deepEqual(await postToShell(session, { cmd: "git_list_branches", args: { cwd: repo } }), {
      ok: true,
      value: [
        { name: "main", current: true },
        { name: "topic", current: false },
      ],
    });
    assert.deepEqual(await postToShell(session, { cmd: "git_switch_branch", args: { cwd: repo, branch: "topic" } }), {
      ok: true,
      value: { name: "topic", current: true },
    });
    const refused = await postToShell(session, { cmd: "git_switch_branch", args: { cwd: repo, branch: "nope" } });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /nope/);
  });

  await step("a file of the working folder previews and one outside is refused", async () => {
    fs.writeFileSync(path.join(home, "repo", "notes.md"), "# 你好");
    const preview = await postToShell(session, {
      cmd: "provider_read_file",
      args: { path: "notes.md", cwd: path.join(home, "repo"), sessionPaths: [] },
    });
    assert.deepEqual(preview, {
      ok: true,
      value: {
        name: "notes.md",
        mimeType: "text/markdown; charset=utf-8",
        size: 8,
        dataUrl: "data:text/markdown; charset=utf-8;base64," + Buffer.from("# 你好").toString("base64"),
      },
    });
    const outside = await postToShell(session, {
      cmd: "provider_read_file",
      args: { path: "/etc/hostname", cwd: path.join(home, "repo"), sessionPaths: [] },
    });
    assert.deepEqual(outside, { ok: false, error: "只能预览当前工作目录或会话内的文件" });
  });

  await step("a file chosen in the desktop's file dialog is staged", async () => {
    const picture = path.join(home, "pictures", "scan");
    fs.mkdirSync(path.dirname(picture));
    // A 1 x 1 GIF without an extension: typed by content, named by position.
    fs.writeFileSync(
      picture,
      Buffer.from("R0lGODlhAQABAIAAAP8AAAAAACH5BAAAAAAALAAAAAABAAEAAAICRAEAOw==", "base64"),
    );
    const collect = await startCommand(session, { cmd: "provider_pick_and_stage_attachments", args: { pickerMode: "image" } });
    // Ctrl+L opens the location entry; the typed path is then accepted.
    await answerDialog(
      child.pid,
      mainWindows,
      [{ key: "ctrl+l" }, { type: picture }, { key: "Return" }],
      path.join(options.artifacts, "file-dialog.png"),
    );
    const reply = await collect();
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.value.length, 1);
    const [staged] = reply.value;
    assert.equal(staged.name, "attachment-1.gif");
    assert.equal(staged.mimeType, "image/gif");
    assert.match(staged.previewDataUrl, /^data:image\/jpeg;base64,/);
    assert.equal(path.dirname(staged.path), path.join(env.TMPDIR, "quellmar-attachments"));
    assert.deepEqual(fs.readFileSync(staged.path), fs.readFileSync(picture));
    await waitFor("the dialog to close", () => visibleWindows(child.pid).length === mainWindows.length, 5000);
  });

  await step("cancelling the dialog answers an empty list", async () => {
    const collect = await startCommand(session, { cmd: "provider_pick_and_stage_attachments", args: { pickerMode: "document" } });
    await answerDialog(child.pid, mainWindows, [{ key: "Escape" }]);
    assert.deepEqual(await collect(), { ok: true, value: [] });
  });
} finally {
  await app.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
