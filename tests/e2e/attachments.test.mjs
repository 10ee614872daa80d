// Attachments in the real window with the real Codex app server on the fake
// model service: a document and a picture chosen through the composer's attach
// menu show as chips; on sending, the document is staged in the private
// staging folder and its path reaches the agent with the turn, the picture
// goes inline. What the model service received proves both.
//
//   node attachments.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`. Exits 77 (skipped) without the
// peers installed (`npm ci` in tests/peers).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

import { agentSandbox, skipWithoutPeers, configurePage, makeCodexConversation, pageSetup, startFakeModel } from "./peers.mjs";
import { commandLineOptions, privateEnvironment, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

skipWithoutPeers();

const { step, finish } = stepRunner();

const ENTER = "\uE007";
const { home, env } = privateEnvironment();
const modelLog = path.join(home, "model-requests.jsonl");
const model = await startFakeModel({ log: modelLog });
const sandbox = agentSandbox(path.join(home, "agents"), model);
const codexThread = await makeCodexConversation(sandbox, ["你好 Codex"]);
const app = await startUnderAutomation(options.app, { ...env, ...sandbox.env });
const { session } = app;

const inPage = (body, args = []) =>
  session.execute(`const page = window.__quellmarPage; const $ = (s) => document.querySelector(s); ${body}`, args);

async function element(selector) {
  const found = await session.command("POST", "/element", { using: "css selector", value: selector });
  return Object.values(found)[0];
}
/** A click as a person makes it (a user gesture for the page). */
async function click(selector) {
  await session.command("POST", `/element/${await element(selector)}/click`, {});
}
/** Types into the composer's text area through WebDriver's keyboard, as a person would. */
async function typeIntoComposer(keys) {
  await session.command("POST", `/element/${await element(".composer textarea")}/value`, { text: keys });
}
/** Answers the chooser of the composer's file input labelled `label` with `file` (WebDriver's file upload). */
async function chooseFile(label, file) {
  await session.command("POST", `/element/${await element(`input.attachment-input[aria-label='${label}']`)}/value`, {
    text: file,
  });
}
const chipNames = () =>
  inPage("return [...document.querySelectorAll('.composer-attachment-copy > :first-child')].map((e) => e.innerText);");

/** The user messages the model service was asked about, in order: their text and picture URLs. */
function userMessagesSentToModel() {
  if (!fs.existsSync(modelLog)) return [];
  const messages = [];
  for (const line of fs.readFileSync(modelLog, "utf8").split("\n").filter(Boolean)) {
    const input = JSON.parse(line).body?.input;
    for (const item of Array.isArray(input) ? input : []) {
      if (item.type !== "message" || item.role !== "user") continue;
      const content = item.content ?? [];
      messages.push({
        text: content.map((c) => c.text ?? "").join(""),
        images: content.filter((c) => c.type === "input_image").map((c) => c.image_url),
      });
    }
  }
  return messages;
}

/** A PNG of one colour, made here so the test carries no binary fixture. */
function solidPng(width, height, [r, g, b]) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

try {
  await step("a document and a picture attached through the composer reach the agent; the document staged", async () => {
    await waitFor("the application shell", () => inPage("return $('.app-shell') !== null && !!page;"));
    await configurePage(session, { ...pageSetup(model), activeThread: codexThread });
    await waitFor(
      "the conversation open",
      () => inPage("return /Hello from the fake model/.test($('.message-row-agent .agent-message')?.innerText ?? '');"),
      60000,
    );

    const docs = path.join(home, "docs");
    fs.mkdirSync(docs);
    const notes = path.join(docs, "设计 说明.md");
    fs.writeFileSync(notes, "# 计划\n先写测试。\n");
    const picture = path.join(docs, "swatch.png");
    fs.writeFileSync(picture, solidPng(24, 16, [25, 120, 90]));

    // The menu offers the desktop's three choices; each opens its file input's chooser.
    await click(".composer .attach-action");
    await waitFor("the attachment menu", () => inPage("return $('#attachment-action-menu') !== null;"));
    assert.deepEqual(
      await inPage("return [...document.querySelectorAll('#attachment-action-menu button')].map((b) => b.innerText.trim());"),
      ["从相册选择", "拍照", "选择文件", "取消"],
    );
    await click("#attachment-action-menu button:nth-of-type(3)");
    await waitFor("the menu to close", () => inPage("return $('#attachment-action-menu') === null;"));
    // Under WebDriver, WebKit hands an input's chooser to the driver instead of
    // showing the desktop's dialog: the driver's file upload answers it.
    await chooseFile("选择文件", notes);
    await chooseFile("从相册选择", picture);
    await waitFor("both chips", async () => (await chipNames()).length === 2);
    assert.deepEqual(await chipNames(), ["设计 说明.md", "swatch.png"]);
    assert.match(
      await inPage("return $('.composer-attachment img')?.getAttribute('src') ?? '';"),
      /^blob:/,
      "the picture's chip shows it",
    );
    await typeIntoComposer("请按附件里的计划做");
    await session.screenshot(path.join(options.artifacts, "composer-attachments.png"));
    await typeIntoComposer(ENTER);

    const sent = await waitFor(
      "the prompt at the model service",
      () => userMessagesSentToModel().find((m) => m.text.startsWith("请按附件里的计划做")),
      60000,
    );
    const staging = path.join(sandbox.tmp, "quellmar-attachments");
    const block = new RegExp(
      "^请按附件里的计划做\\n\\n<attachment-context>\\n附件文件：\\n- 设计 说明\\.md: (\\S.*)\\n</attachment-context>$",
    );
    const [, staged] = block.exec(sent.text) ?? [];
    assert.ok(staged, `the attachment block with the staged path: ${JSON.stringify(sent.text)}`);
    assert.equal(path.dirname(staged), staging);
    assert.equal(fs.readFileSync(staged, "utf8"), fs.readFileSync(notes, "utf8"));
    assert.equal(fs.statSync(staged).mode & 0o777, 0o600);
    assert.equal(fs.statSync(staging).mode & 0o777, 0o700);
    // The picture goes inline, not staged.
    assert.deepEqual(sent.images, ["data:image/png;base64," + fs.readFileSync(picture).toString("base64")]);
    // One staged file beside the folder's lock.
    assert.deepEqual(fs.readdirSync(staging).sort(), [".lock", path.basename(staged)]);

    await waitFor("the answer", () =>
      inPage(
        "const rows = document.querySelectorAll('.message-row-agent .agent-message'); return rows.length === 2 && /Hello from the fake model/.test(rows[1].innerText);",
      ),
      60000,
    );
    assert.deepEqual(await chipNames(), []);
    await session.screenshot(path.join(options.artifacts, "composer-attachments-sent.png"));
  });
} finally {
  await app.stop();
  model.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

finish(app);
