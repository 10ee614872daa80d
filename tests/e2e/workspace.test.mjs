// The conversation's working folder in the window, with the real Codex app
// server on the fake model service: the composer's branch menu lists and
// switches the branches of a real repository made here (and passes Git's own
// refusal on), and file links in an answer open their previews. Screenshots
// are kept.
//
//   node workspace.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

import { agentSandbox, skipWithoutPeers, configurePage, makeCodexConversation, pageSetup, startFakeModel } from "./peers.mjs";
import { commandLineOptions, privateEnvironment, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

/** A PNG of one colour, written without any image library. */
function solidPng(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", pixels),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const { home, env } = privateEnvironment();
const modelLog = path.join(home, "model-requests.jsonl");
const model = await startFakeModel({ log: modelLog });
const sandbox = agentSandbox(path.join(home, "agents"), model);

// The working folder is a real repository: main and feature/preview differ in tracked.txt.
// Git runs with the run's private home, so no configuration of the machine's user applies.
const gitEnv = { ...env, GIT_CONFIG_NOSYSTEM: "1" };
const git = (...args) =>
  execFileSync("git", ["-C", sandbox.work, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", ...args], {
    encoding: "utf8",
    env: gitEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
git("init", "-q", "-b", "main");
fs.writeFileSync(path.join(sandbox.work, "tracked.txt"), "on main\n");
fs.writeFileSync(path.join(sandbox.work, "notes.md"), "# 笔记\n\n预览里的一段文字。\n");
fs.writeFileSync(path.join(sandbox.work, "shot.png"), solidPng(160, 90, [38, 120, 90]));
git("add", ".");
git("commit", "-qm", "first");
git("switch", "-q", "-c", "feature/preview");
fs.writeFileSync(path.join(sandbox.work, "tracked.txt"), "on the feature\n");
git("commit", "-qam", "feature");
git("switch", "-q", "main");
const outside = path.join(home, "outside.txt");
fs.writeFileSync(outside, "not the conversation's\n");

const shot = path.join(sandbox.work, "shot.png");
const answer = `看这里：[笔记](./notes.md:3)、[截图](${shot}) 和 [外面](${outside})。`;
const codexThread = await makeCodexConversation(sandbox, [`[say] ${answer}`]);
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
const { session } = app;

const inPage = (body, args = []) =>
  session.execute(`const page = window.__quellmarPage; const $ = (s) => document.querySelector(s); ${body}`, args);

/**
 * Clicks the first element matching `selector` (and showing `text`) with
 * WebDriver's pointer, as a person would: scrolled into view, once it stands
 * still (the same box on two looks in a row, and no animation running on it
 * or on what holds it) and nothing covers its centre, since a sheet that is
 * still sliding in would let the click land on its backdrop. Two looks alone
 * are not enough on a busy machine: when no frame is drawn between them, a
 * sliding sheet shows the same box twice.
 */
async function click(selector, text) {
  let lastBox = "";
  let failure = null;
  await waitFor(`${selector}${text ? ` "${text}"` : ""} to stand still`, async () => {
    const found = await session.execute(
      `const e = [...document.querySelectorAll(arguments[0])].find((e) => !arguments[1] || e.innerText.trim() === arguments[1]);
       if (!e) return null;
       e.scrollIntoView({ block: "nearest" });
       const r = e.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       const moving = document.getAnimations().some((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime) && a.effect.target?.contains(e));
       return { element: e, box: [r.left, r.top, r.width, r.height].join(","), clear: !!hit && e.contains(hit) && !moving };`,
      [selector, text ?? ""],
    );
    if (!found) return false;
    const still = found.box === lastBox;
    lastBox = found.box;
    if (!still || !found.clear) return false;
    try {
      await session.command("POST", `/element/${Object.values(found.element)[0]}/click`, {});
    } catch (error) {
      // The driver refuses a covered or hidden element before it sends any
      // input: look again. Any other failure may come after the click reached
      // the page, and a second click would land on what the first one opened
      // (a preview's backdrop, which closes it).
      if (/element click intercepted|element not interactable|stale element/.test(error.message)) return false;
      failure = error;
    }
    return true;
  });
  if (failure) throw failure;
}

const branchLabel = () => inPage("return $('.composer-meta-branch-button')?.getAttribute('aria-label') ?? null;");
const menuItems = () =>
  inPage(
    "return [...document.querySelectorAll('.composer-branch-menu [role=menuitemradio]')].map((b) => [b.innerText.trim(), b.getAttribute('aria-checked')]);",
  );
const picture = (name) => session.screenshot(path.join(options.artifacts, name));

/** From here on the page notes every press and key it sees, for the report of a preview that does not stay open. */
const recordInput = () =>
  inPage(
    `window.__e2eInput = [];
     if (!window.__e2eRecording) {
       window.__e2eRecording = true;
       for (const type of ["pointerdown", "mousedown", "mouseup", "click", "keydown"])
         window.addEventListener(type, (e) => window.__e2eInput.push([type, e.target.className || e.target.tagName, e.clientX, e.clientY, e.key, Math.round(performance.now())].join(" ")), true);
     }
     return true;`,
  );
/** Waits for a preview (`body` returns true once it shows); if it never does, says what the page holds and saw. */
async function previewShown(what, body) {
  try {
    await waitFor(what, () => inPage(body), 20000);
  } catch (error) {
    const seen = await inPage(
      "return JSON.stringify({ menu: $('.local-file-menu')?.innerText ?? null, dialog: $('.file-preview-dialog')?.outerHTML.slice(0, 800) ?? null, input: window.__e2eInput });",
    ).catch((e) => String(e));
    throw new Error(`${error.message}\n  page: ${seen}`);
  }
}

try {
  await step("the conversation opens with its answer and its branch", async () => {
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    const setup = pageSetup(model);
    setup.settings = { ...setup.settings, effort: "high" };
    await configurePage(session, { ...setup, activeThread: codexThread });
    await waitFor(
      "the answer with its links",
      () => inPage("return document.querySelectorAll('.message-row-agent .agent-message a').length === 3;"),
      60000,
    );
    await waitFor("the branch button", async () => (await branchLabel()) === "当前分支：main，点击切换");
  });

  await step("the branch menu lists the repository's branches and switches to the one chosen", async () => {
    await click(".composer-meta-branch-button");
    await waitFor("the listed branches", async () => (await menuItems()).length === 2);
    assert.deepEqual(await menuItems(), [
      ["feature/preview", "false"],
      ["main", "true"],
    ]);
    await picture("workspace-branch-menu.png");
    await click(".composer-branch-menu [role=menuitemradio]", "feature/preview");
    await waitFor("the new branch on the button", async () => (await branchLabel()) === "当前分支：feature/preview，点击切换");
    assert.equal(git("branch", "--show-current").trim(), "feature/preview");
    // The button follows the conversation's branch as soon as the page holds it; the menu closes once the switch's
    // answer has come back to it, a moment later on a busy machine.
    await waitFor("the menu to close", () => inPage("return $('.composer-branch-menu') === null;"));
  });

  await step("a switch that Git refuses leaves the branch and shows Git's own words after the interface's", async () => {
    fs.writeFileSync(path.join(sandbox.work, "tracked.txt"), "changed and not committed\n");
    await click(".composer-meta-branch-button");
    await waitFor("the listed branches", async () => (await menuItems()).length === 2);
    await click(".composer-branch-menu [role=menuitemradio]", "main");
    await waitFor("the menu's error", () => inPage("return $('.composer-branch-menu-error')?.innerText.trim() === '切换分支失败';"));
    // Exactly what the same git says when asked directly, in whatever language it speaks here.
    const notice = await inPage("return $('.composer-error-notice span')?.textContent ?? null;");
    let refusal = "";
    try {
      execFileSync("git", ["-C", sandbox.work, "switch", "--", "main"], { env: { ...env, ...sandbox.env }, stdio: "pipe" });
    } catch (error) {
      refusal = error.stderr.toString().trim();
    }
    assert.match(refusal, /tracked\.txt/);
    assert.equal(notice, `切换分支失败：${refusal}`);
    assert.equal(git("branch", "--show-current").trim(), "feature/preview");
    assert.equal(await branchLabel(), "当前分支：feature/preview，点击切换");
    await picture("workspace-branch-refused.png");
    await inPage("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;");
    await waitFor("the menu to close", () => inPage("return $('.composer-branch-menu') === null;"));
  });

  await step("a text file named in the answer opens in the preview, in a frame without scripts", async () => {
    await recordInput();
    await click(".message-row-agent .agent-message a", "笔记");
    await waitFor("the file menu", () =>
      inPage("return $('.local-file-menu .external-link-menu-heading span')?.innerText === './notes.md';"),
    );
    await click(".local-file-menu button", "在应用内预览");
    await previewShown("the text preview", "return $('.file-preview-dialog iframe') !== null;");
    assert.deepEqual(
      await inPage(
        "const f = $('.file-preview-dialog iframe'); return [$('#file-preview-title').innerText, f.getAttribute('sandbox'), f.title, $('.file-preview-dialog header p').innerText];",
      ),
      ["notes.md", "", "notes.md 文件内容", `text/markdown; charset=utf-8 · ${fs.statSync(path.join(sandbox.work, "notes.md")).size} B`],
    );
    await picture("workspace-text-preview.png");
    await click(".file-preview-dialog header button");
    await waitFor("the preview to close", () => inPage("return $('.file-preview-dialog') === null;"));
  });

  await step("a picture named in the answer opens in the preview", async () => {
    await recordInput();
    await click(".message-row-agent .agent-message a", "截图");
    await click(".local-file-menu button", "在应用内预览");
    await previewShown(
      "the picture drawn",
      "const img = $('.file-preview-dialog img'); return !!img && img.complete && img.naturalWidth === 160;",
    );
    assert.equal(await inPage("return $('.file-preview-dialog header p').title;"), shot);
    await picture("workspace-picture-preview.png");
    await click(".file-preview-dialog header button");
    await waitFor("the preview to close", () => inPage("return $('.file-preview-dialog') === null;"));
  });

  await step("a file outside the working folder is refused with the reader's text", async () => {
    await click(".message-row-agent .agent-message a", "外面");
    await click(".local-file-menu button", "在应用内预览");
    await waitFor("the refusal", () =>
      inPage("return $('.local-file-menu p')?.innerText.trim() === '只能预览当前工作目录或会话内的文件';"),
    );
    assert.equal(await inPage("return $('.file-preview-dialog') === null;"), true);
    await picture("workspace-preview-refused.png");
  });

  await step("the model list comes from the agent, and the model chosen there answers the next prompt", async () => {
    await click(".local-file-menu button", "取消");
    await waitFor("the file menu to close", () => inPage("return $('.local-file-menu') === null;"));
    await click(".model-action");
    await waitFor("the refreshed list", () => inPage("return $('.model-menu-count') !== null;"), 20000);
    const entries = await inPage(
      "return [...document.querySelectorAll('#quellmar-model-menu [role=option] strong')].map((o) => o.innerText);",
    );
    assert.ok(entries.length > 1, `the agent's models: ${JSON.stringify(entries)}`);
    await picture("workspace-model-menu.png");
    const chosen = entries[entries.length - 1];
    await click("#quellmar-model-menu [role=option] strong", chosen);
    await waitFor("the list to close", () => inPage("return $('#quellmar-model-menu') === null;"));
    // The conversation was made without an effort; the settings' effort goes with the next turn.
    const label = () => inPage("return $('.model-action').getAttribute('aria-label');");
    assert.equal(await label(), `当前配置：${chosen} · 默认`);
    const id = await inPage("return page.state.activeThread.runtimeSettings.model;");

    const answers = () => inPage("return document.querySelectorAll('.message-row-agent .agent-message').length;");
    const before = await answers();
    const found = await session.command("POST", "/element", { using: "css selector", value: ".composer textarea" });
    await session.command("POST", `/element/${Object.values(found)[0]}/value`, { text: "[say] 换了模型\uE007" });
    try {
      await waitFor("the answer", async () => (await answers()) === before + 1, 30000);
    } catch (error) {
      const seen = await inPage(
        "const t = page.state.activeThread; return JSON.stringify({ composer: $('.composer textarea')?.value, status: t?.status, turns: t?.turns?.length, last: t?.turns?.at(-1), queue: page.state.queuedMessages ?? null, notices: [...document.querySelectorAll('[role=alert], .composer-error-notice')].map((e) => e.innerText) });",
      ).catch((e) => String(e));
      const requests = fs.existsSync(modelLog) ? fs.readFileSync(modelLog, "utf8").trim().split("\n").length : 0;
      throw new Error(`${error.message}\n  page: ${String(seen).slice(0, 3000)}\n  model requests: ${requests}`);
    }
    const asked = fs
      .readFileSync(modelLog, "utf8")
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line))
      .filter((r) => r.url.endsWith("/responses"))
      .at(-1).body;
    assert.equal(asked.model, id);
    assert.equal(asked.reasoning?.effort, "high");
    assert.equal(await label(), `当前配置：${chosen} · 高`);
  });

  await step("a conversation started in the repository by its first prompt shows its branch in the footer from the start", async () => {
    const label = `当前分支：${git("branch", "--show-current").trim()}，点击切换`;
    // The new-task form, from the composer's /new, in the project of the open conversation.
    const found = await session.command("POST", "/element", { using: "css selector", value: ".composer textarea" });
    const area = Object.values(found)[0];
    await session.command("POST", `/element/${area}/value`, { text: "/new" });
    await waitFor("the slash menu", () => inPage("return document.querySelector('#quellmar-shortcut-menu') !== null;"));
    await session.command("POST", `/element/${area}/value`, { text: "\uE007" });
    await click('button[aria-label="新建会话已有项目"]');
    const project = await waitFor("the project among the choices", () =>
      inPage(
        "return [...document.querySelectorAll('.project-provider-select-menu [role=option]')].map((o) => o.innerText.trim()).find((t) => t.includes(arguments[0])) ?? null;",
        [sandbox.work],
      ),
    );
    await click(".project-provider-select-menu [role=option]", project);
    await click(".project-create-button");
    await waitFor("the draft in the repository", () =>
      inPage("return page.state.activeThread === null && page.state.newThreadDraft?.cwd === arguments[0];", [sandbox.work]),
    );
    await waitFor("the draft's branch", async () => (await branchLabel()) === label);
    const listed = await inPage("return page.state.threads.map((t) => t.id);");
    // From the first prompt on, every change of the page is looked at: once
    // the conversation exists, the footer holds its branch button.
    await inPage(
      `window.__e2eBranchless = [];
       new MutationObserver(() => {
         const open = window.__quellmarPage.state.activeThread;
         if (open && !document.querySelector('.composer-meta-branch-button')) window.__e2eBranchless.push(open.id);
       }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
       return true;`,
    );
    const draftArea = await session.command("POST", "/element", { using: "css selector", value: ".composer textarea" });
    await session.command("POST", `/element/${Object.values(draftArea)[0]}/value`, { text: "[say] 新会话的第一个回答\uE007" });
    await waitFor(
      "the new conversation's answer",
      () =>
        inPage(
          `const open = page.state.activeThread;
           return !!open && !arguments[0].includes(open.id) && /新会话的第一个回答/.test($('.message-row-agent .agent-message')?.innerText ?? '');`,
          [listed],
        ),
      60000,
    );
    await session.settled();
    await picture("workspace-new-conversation-branch.png");
    assert.deepEqual(await inPage("return window.__e2eBranchless;"), []);
    assert.equal(await branchLabel(), label);
    assert.equal(await inPage("return $('.composer-meta-project')?.innerText.trim();"), path.basename(sandbox.work));
  });

} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
