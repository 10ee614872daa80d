// @vitest-environment jsdom
// Drawing an answer while it streams in: the React and DOM work of one more
// frame's text (about 300 characters) at the end of a 160 KB answer written
// in paragraphs, as the conversation draws it (read in runs of blocks, the
// runs already drawn kept) beside the same text read whole each time.
//
//   bench/streamed_answer.sh

import { act, render } from "@testing-library/react";
import { afterAll, bench, describe } from "vitest";

import { loadMarkdownReader, Markdown, MarkdownRun } from "../ui/views/conversation/Markdown";

// The page loads the reader after its first screen; here it is there from the start.
await loadMarkdownReader();

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// 30,000 chunks "0 ", "1 ", …, every 50th ending a paragraph: 600 paragraphs.
const full = Array.from({ length: 30_000 }, (_, i) => `${i}${(i + 1) % 50 === 0 ? "\n\n" : " "}`).join("");
const START = 160_000;
const STEP = 300;

for (const [name, Draw] of [
  ["in runs of blocks (as drawn)", Markdown],
  ["read whole", MarkdownRun],
] as const) {
  describe(`one more frame of a 160 KB answer, ${name}`, () => {
    const view = render(<Draw text={full.slice(0, START)} />);
    let length = START;
    afterAll(() => view.unmount());
    bench("draw", () => {
      length = length + STEP > full.length ? START : length + STEP;
      act(() => view.rerender(<Draw text={full.slice(0, length)} />));
    });
  });
}
