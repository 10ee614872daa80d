// Rendering the share page of a long conversation: 1,000 turns, each a
// question and a Markdown answer with a list, inline code and a code block.
// The rendered page is also written to the temporary folder
// (quellmar-share-1000-turns.html) for the serving benchmark
// (bench_share_serving).
//
//   bench/page_state.sh  (runs every *.bench.ts here)

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { bench, describe } from "vitest";

import type { ThreadState } from "../ui/lib/thread-model";
import { renderShareDocument } from "../ui/share/share-document";

const TURNS = 1_000;

function answer(t: number): string {
  return [
    `## 第 ${t} 步`,
    "",
    `检查了 \`src/module_${t}.ts\`，原因如下：`,
    "",
    "- 令牌在刷新前已经过期",
    "- 重试没有带上新的令牌",
    `- 详见 [说明](https://example.invalid/docs/${t})`,
    "",
    "```ts",
    `export function step${t}(token: string): boolean {`,
    "  return token.length > 0;",
    "}",
    "```",
  ].join("\n");
}

const THREAD: ThreadState = {
  id: "long",
  name: "一千轮的会话",
  preview: "一千轮的会话",
  provider: "codex",
  turns: Array.from({ length: TURNS }, (_, t) => ({
    id: `turn-${t}`,
    status: "completed" as const,
    error: null,
    items: [
      { type: "userMessage", id: `u-${t}`, content: [{ type: "text", text: `第 ${t} 个问题：为什么登录会失败？` }] },
      { type: "agentMessage", id: `a-${t}`, text: answer(t) },
    ],
  })),
};

const page = renderShareDocument(THREAD);
const out = path.join(os.tmpdir(), "quellmar-share-1000-turns.html");
fs.writeFileSync(out, page);
console.log(
  `share page of ${TURNS} turns: ${(Buffer.byteLength(page) / 1024 / 1024).toFixed(2)} MiB (written to ${out})`,
);

describe("share page", () => {
  bench(`render ${TURNS} turns`, () => {
    renderShareDocument(THREAD);
  });
});
