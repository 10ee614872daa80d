// Companions in the real window: a companion is generated through a fake
// images service on 127.0.0.1 (idle by a generation, the four other states by
// edits with the idle picture), appears in the library enabled, floats over
// the window and follows a running turn of the real Codex app server (on the
// fake model service of tests/peers); an uploaded 1200 × 800 avatar is
// cropped to 256 × 256.
//
//   node companions.test.mjs --app <quellmar> --artifacts <dir>
// Run under `dbus-run-session -- xvfb-run -a`.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";

import { skipWithoutPeers, configurePage, pageSetup, privatePeers } from "./peers.mjs";
import { commandLineOptions, sleep, startUnderAutomation, stepRunner, waitFor } from "./webdriver.mjs";

const options = commandLineOptions();

const { step, finish } = stepRunner();

// A PNG of a character drawn on white: a disc of the state's colour with a
// darker ring, as a service that follows the prompt would draw it.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function characterPng(colour, size = 192) {
  const rows = [];
  for (let y = 0; y < size; y += 1) {
    const row = Buffer.alloc(1 + size * 3, 255);
    row[0] = 0;
    for (let x = 0; x < size; x += 1) {
      const d = Math.hypot(x - size / 2, y - size * 0.55);
      const rgb = d < size * 0.3 ? colour : d < size * 0.33 ? colour.map((v) => v * 0.4) : null;
      if (rgb) rgb.forEach((v, i) => (row[1 + x * 3 + i] = Math.round(v)));
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
const COLOURS = {
  idle: [250, 200, 40],
  working: [60, 150, 240],
  attention: [250, 120, 40],
  success: [80, 200, 110],
  error: [230, 70, 70],
};
const stateOf = (body) =>
  [
    ["focused working pose", "working"],
    ["inviting attention pose", "attention"],
    ["joyful celebration pose", "success"],
    ["worried or apologetic pose", "error"],
  ].find(([sentence]) => body.includes(sentence))?.[1] ?? "idle";

const received = [];
const service = http.createServer((request, response) => {
  const parts = [];
  request.on("data", (part) => parts.push(part));
  request.on("end", () => {
    const body = Buffer.concat(parts).toString("latin1");
    received.push({
      url: request.url,
      type: request.headers["content-type"],
      auth: request.headers.authorization,
    });
    const png = characterPng(COLOURS[stateOf(body)]);
    response.writeHead(200, { "content-type": "application/json" });
    response.end(
      JSON.stringify({
        created: 1,
        data: [{ b64_json: png.toString("base64") }],
      }),
    );
  });
});
await new Promise((resolve) => service.listen(0, "127.0.0.1", resolve));

skipWithoutPeers();

const { home, env, model, sandbox } = await privatePeers();
Object.assign(env, sandbox.env);
env.OPENAI_API_KEY = "sk-e2e";
env.OPENAI_BASE_URL = `http://127.0.0.1:${service.address().port}/v1`;
env.NO_PROXY = "127.0.0.1,localhost";
const app = await startUnderAutomation(options.app, env);
const { session } = app;
const query = (script) => session.execute(script);
// The settings dialog's appearance tab holds the avatar and the companions.
async function openAppearance() {
  await query("window.__quellmarDialogs.ui.open(); return true;");
  await waitFor("the appearance tab", () =>
    query("const t = document.querySelector('#settings-tab-appearance'); if (t) t.click(); return !!t;"),
  );
}
const closeSettings = () => query("window.__quellmarDialogs.ui.close(); return true;");
const floatingClass = () => query("return document.querySelector('.floating-companion')?.className ?? '';");
const floatingBubble = () => query("return document.querySelector('.floating-companion-bubble')?.textContent ?? '';");

async function screenshot(name) {
  const file = path.join(options.artifacts, name);
  await session.screenshot(file);
  assert.ok(fs.statSync(file).size > 1000);
}

try {
  await step("with Codex connected and no companion the creation form is open", async () => {
    await waitFor("the application shell", () =>
      query("return !!document.querySelector('.app-shell') && !!window.__quellmarPage;"),
    );
    await configurePage(session, pageSetup(model));
    await waitFor(
      "Codex connected",
      () =>
        query(
          "const p = window.__quellmarPage; return !!p && p.state.connection === 'connected' && !!p.connection.client;",
        ),
      60000,
    );
    await openAppearance();
    await waitFor("the form", async () => await query("return !!document.querySelector('.companion-create-form');"));
  });

  await step("a companion is generated through the images service and floats over the window", async () => {
    await query(`
      const input = document.querySelector('.companion-create-form input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '小黄鸭');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      return true;`);
    await query("document.querySelector('.companion-generate-actions .button-primary').click(); return true;");
    await waitFor(
      "the library card",
      async () =>
        (await query("return document.querySelector('.companion-card')?.className ?? '';")) ===
        "companion-card is-enabled",
      60000,
    ).catch(async (error) => {
      const shown = await query("return document.querySelector('.companion-error')?.textContent ?? '';");
      throw new Error(`${error.message}; requests ${JSON.stringify(received)}; error line ${shown}`);
    });
    assert.deepEqual(
      received.map((r) => [r.url, r.type.split(";")[0], r.auth]),
      [
        ["/v1/images/generations", "application/json", "Bearer sk-e2e"],
        ...Array(4).fill(["/v1/images/edits", "multipart/form-data", "Bearer sk-e2e"]),
      ],
    );
    const card = await query(
      "const c = document.querySelector('.companion-card'); return [c.querySelector('strong').textContent, c.querySelector('.companion-enable-button').textContent];",
    );
    assert.deepEqual(card, ["小黄鸭", "已开启"]);
    const floating = await query(`
      const g = document.querySelector('.floating-companion-group');
      const img = g?.querySelector('img');
      return g && [g.getAttribute('aria-label'), img.alt, img.src.slice(0, 22), img.naturalWidth];`);
    assert.deepEqual(floating, ["1 个桌面陪伴角色", "小黄鸭", "data:image/png;base64,", 192]);
    // The stored idle picture is transparent around the character.
    const corner = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const img = document.querySelector('.floating-companion img');
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      done([context.getImageData(0, 0, 1, 1).data[3], context.getImageData(96, 105, 1, 1).data[3]]);`);
    assert.deepEqual(corner, [0, 255]);
    await screenshot("companions-floating.png");
  });

  await step("the companion works while a turn runs and celebrates when it ends", async () => {
    await closeSettings();
    assert.equal(await floatingClass(), "floating-companion is-idle");
    const idle = await query("return document.querySelector('.floating-companion img').src;");
    await waitFor("the agent client", () => query("return !!window.__quellmarPage.connection.client;"));
    const thread = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.startThread(arguments[0], 'fake', 'codex').then((t) => done(t && t.id), (e) => done(String(e)));`,
      [sandbox.project],
    );
    assert.match(String(thread), /^[0-9a-f-]{36}$/, await query("return window.__quellmarPage.state.error;"));
    await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.connection.client
         .request('turn/start', { threadId: arguments[0], input: [{ type: 'text', text: '[slow] 慢慢回答' }] }, 'codex')
         .then(() => done(true), (e) => done(String(e)));`,
      [thread],
    );
    await waitFor(
      "the working companion",
      async () => (await floatingClass()) === "floating-companion is-working",
      30000,
    );
    const src = await query("return document.querySelector('.floating-companion img').src;");
    assert.notEqual(src, idle, "the working picture is not the idle one");
    await screenshot("companions-working.png");
    await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__quellmarPage.interrupt().then(() => done(true), (e) => done(String(e)));`,
    );
    await waitFor("the celebration", async () => (await floatingClass()) === "floating-companion is-success", 30000);
    assert.equal(await floatingBubble(), "任务完成啦");
  });

  await step("a 1200 × 800 avatar is cropped to 256 × 256", async () => {
    await openAppearance();
    await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const canvas = document.createElement('canvas');
      canvas.width = 1200; canvas.height = 800;
      const context = canvas.getContext('2d');
      context.fillStyle = '#3366cc'; context.fillRect(0, 0, 1200, 800);
      context.fillStyle = '#ffcc00'; context.fillRect(200, 0, 800, 800);
      canvas.toBlob((blob) => {
        const input = document.querySelector('[data-testid=avatar-file]');
        const files = new DataTransfer();
        files.items.add(new File([blob], 'avatar.png', { type: 'image/png' }));
        input.files = files.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
        done(true);
      }, 'image/png');`);
    await waitFor("the stored avatar", async () =>
      (await query("return localStorage.getItem('quellmar.custom-avatar.v1') ?? '';")).startsWith("data:image/"),
    );
    const avatar = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const url = localStorage.getItem('quellmar.custom-avatar.v1');
      const img = new Image();
      img.onload = () => {
        const canvas = document.createElement('canvas');
        canvas.width = 256; canvas.height = 256;
        const context = canvas.getContext('2d');
        context.drawImage(img, 0, 0);
        // The centred square was all yellow: no blue at the edges.
        const edge = context.getImageData(2, 128, 1, 1).data;
        done([url.slice(0, url.indexOf(';')), img.naturalWidth, img.naturalHeight, edge[0] > 200 && edge[2] < 80]);
      };
      img.src = url;`);
    // The page asks the canvas for WebP; WebKit's canvas cannot encode WebP
    // and answers with PNG instead, still 256 × 256.
    assert.match(avatar[0], /^data:image\/(webp|png)$/);
    assert.deepEqual(avatar.slice(1), [256, 256, true]);
    assert.equal(await query("return document.querySelector('.avatar-setting-content p').textContent;"), "自定义头像");
    await screenshot("companions-avatar.png");
  });
} finally {
  await app.stop();
  service.close();
  model.stop();
  for (let attempt = 0; attempt < 30; attempt += 1) {
    try {
      fs.rmSync(home, { recursive: true, force: true });
      break;
    } catch {
      await sleep(200);
    }
  }
}

finish(app);
