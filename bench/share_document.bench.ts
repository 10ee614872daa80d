// Rendering the share page of a long conversation: 1,000 realistic turns
// (the shared generator's prompts and its answers as agents write them:
// about 1.6 KB of Markdown with links, a table, nested and loose lists and
// code; the page shows the prompts and answers). Cold, each render starts with no answer
// read before; read ahead, the answers were read while the share dialog was
// open (as the dialog does once it has the conversation). The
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
import {
  readShareAnswers,
  renderShareDocument,
} from "../ui/share/share-document";
import { longConversation } from "../ui/state/fixtures/long-conversation";

const TURNS = 1_000;

/** The conversation with every text made new, so that nothing read before is reused. */
let round = 0;
function freshThread() {
  round += 1;
  const thread = normaliseThread(
    longConversation(TURNS, { answers: "realistic" }),
  );
  const mark = ` (${round})`;
  return {
    ...thread,
    turns: thread.turns.map((turn) => ({
      ...turn,
      items: turn.items.map((item) =>
        item.type === "agentMessage"
          ? { ...item, text: `${item.text}${mark}` }
          : item,
      ),
    })),
  };
}

const page = renderShareDocument(freshThread());
const out = path.join(os.tmpdir(), "quellmar-share-1000-turns.html");
fs.writeFileSync(out, page);
console.log(
  `share page of ${TURNS} turns: ${(Buffer.byteLength(page) / 1024 / 1024).toFixed(2)} MiB (written to ${out})`,
);

const readAhead = Array.from({ length: 2 }, freshThread);
const started = performance.now();
for (const thread of readAhead) await readShareAnswers(thread);
console.log(
  `reading ahead the answers of ${TURNS} turns: ${((performance.now() - started) / 2).toFixed(0)} ms`,
);

describe("share page", () => {
  const threads = Array.from({ length: 8 }, freshThread);
  let next = 0;
  bench(
    `render ${TURNS} turns, cold`,
    () => {
      renderShareDocument(threads[next++ % threads.length]);
    },
    { iterations: 6, time: 0, warmupIterations: 1, warmupTime: 0 },
  );
  let ahead = 0;
  bench(
    `render ${TURNS} turns, answers read ahead`,
    () => {
      renderShareDocument(readAhead[ahead++ % readAhead.length]);
    },
    { iterations: 10, time: 0, warmupIterations: 1, warmupTime: 0 },
  );
});
