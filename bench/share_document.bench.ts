// Rendering the share page of a long conversation: 1,000 realistic turns
// (the shared generator's prompts and 1.6 KB Markdown answers; the page
// shows the prompts and answers). Each render starts with no answer read
// before, as when a conversation is shared that was never drawn. The
// rendered page is also written to the temporary folder
// (quellmar-share-1000-turns.html) for the serving benchmark
// (bench_share_serving).
//
//   bench/page_state.sh share_document

import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { bench, describe } from "vitest";

import { normaliseThread } from "../ui/lib/thread-model";
import { renderShareDocument } from "../ui/share/share-document";
import { longConversation } from "../ui/state/fixtures/long-conversation";

const TURNS = 1_000;

/** The conversation with every text made new, so that nothing read before is reused. */
let round = 0;
function freshThread() {
  round += 1;
  const thread = normaliseThread(longConversation(TURNS));
  const mark = ` (${round})`;
  return {
    ...thread,
    turns: thread.turns.map((turn) => ({
      ...turn,
      items: turn.items.map((item) => (item.type === "agentMessage" ? { ...item, text: `${item.text}${mark}` } : item)),
    })),
  };
}

const page = renderShareDocument(freshThread());
const out = path.join(os.tmpdir(), "quellmar-share-1000-turns.html");
fs.writeFileSync(out, page);
console.log(
  `share page of ${TURNS} turns: ${(Buffer.byteLength(page) / 1024 / 1024).toFixed(2)} MiB (written to ${out})`,
);

describe("share page", () => {
  const threads = Array.from({ length: 8 }, freshThread);
  let next = 0;
  bench(
    `render ${TURNS} turns`,
    () => {
      renderShareDocument(threads[next++ % threads.length]);
    },
    { iterations: 6, time: 0, warmupIterations: 1, warmupTime: 0 },
  );
});
