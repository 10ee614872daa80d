import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { markdownBlocks } from "../../lib/markdown-blocks";
import { loadMarkdownReader, Markdown, MarkdownRun } from "./Markdown";

afterEach(cleanup);

// Every text the Markdown parser is given, in order.
const reads = vi.hoisted(() => [] as string[]);
vi.mock("remark-parse", async (importOriginal) => {
  const real = (await importOriginal<typeof import("remark-parse")>()).default;
  return {
    default: function (this: { parser: (text: string) => unknown }, ...options: Parameters<typeof real>) {
      real.call(this as never, ...options);
      const parse = this.parser;
      this.parser = (text) => {
        reads.push(text);
        return parse(text);
      };
    },
  };
});

// The markup of `text` read whole; white space between tags does not show.
function readWhole(text: string): string {
  const { container } = render(<MarkdownRun text={text} />);
  const html = container.innerHTML.replace(/>\s+</g, "><");
  cleanup();
  return html;
}

// First in the file: the reader's chunk is not loaded yet.
describe("a text drawn before the reader has loaded", () => {
  it("is drawn at once where the quick reader reads it, elsewhere as plain text with its lines until the reader arrives", async () => {
    const { container } = render(<Markdown text={"a ~~b~~ *c*\nd\n\ne *f*"} />);
    expect([...container.querySelectorAll(".markdown-pending")].map((p) => p.textContent)).toEqual([
      "a ~~b~~ *c*\nd\n\n",
    ]);
    expect(container.querySelector("em")?.textContent).toBe("f");
    // Loading the chunk in a test transforms the whole Markdown pipeline: slow on a busy machine.
    await waitFor(() => expect(container.querySelector("del")?.textContent).toBe("b"), { timeout: 15_000 });
    expect(container.querySelector(".markdown-pending")).toBeNull();
    expect([...container.querySelectorAll("em")].map((em) => em.textContent)).toEqual(["c", "f"]);
  });
});

describe("Markdown read in runs of blocks", () => {
  beforeAll(loadMarkdownReader);

  // [what, text, number of runs]
  const cases: [string, string, number][] = [
    ["paragraphs", "a\n\nb *c*\n\n\nd", 3],
    ["a blank line of spaces", "a\n   \nb", 2],
    ["a loose list with a continued item", "- a\n\n- b\n\n  more of b\n\nafter", 2],
    ["a nested loose list", "- a\n\n  - b\n\n  - c\n\nend", 2],
    ["an ordered list broken by a paragraph", "1. a\n\ntext\n\n2. b\n3. c", 2],
    ["fenced code holding blank lines", "```js\nx\n\ny\n```\n\nz\n\n~~~~\na\n\n~~~\nb\n\n~~~~\n\nc", 4],
    ["a fence right under a paragraph line", "p\n```\nx\n\ny\n```\n\nz", 2],
    ["a fence inside a list item", "- a\n  ```\n  x\n\n  y\n  ```\n\nafter", 2],
    ["a fence never closed", "p\n\n```\nopen\n\nnever closed", 2],
    ["indented code", "p\n\n    code\n\n    more\n\nq", 2],
    [
      "heading, table, quote, rule",
      "# H\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> q\n>\n> r\n\n---\n\nTitle\n===\n\nend",
      6,
    ],
    ["a link definition further on", "[a][x] and [b]\n\ntext\n\n[x]: https://example.com\n[b]: /b", 1],
    ["a footnote", "t[^1]\n\n[^1]: note", 1],
    ["an HTML block with blank lines", "<pre>\n\nx\n\n</pre>\n\ny", 1],
  ];

  it.each(cases)("%s: the runs read as the whole", (_, text, runs) => {
    expect(markdownBlocks(text)).toHaveLength(runs);
    expect(markdownBlocks(text).join("")).toBe(text);
    const { container } = render(<Markdown text={text} />);
    expect(container.innerHTML.replace(/>\s+</g, "><")).toBe(readWhole(text));
  });

  // Struck-through text is left to the full reader, whose readings these count.
  it("a growing answer reads only its last run again", () => {
    const first = "First ~~paragraph~~.\n\n";
    const { container, rerender } = render(<Markdown text={first + "Sec"} />);
    reads.length = 0;
    rerender(<Markdown text={first + "Second ~~paragraph~~."} />);
    expect(reads).toEqual(["Second ~~paragraph~~."]);
    expect([...container.querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "First paragraph.",
      "Second paragraph.",
    ]);
  });

  it("an answer drawn again, in another row or after its row left the screen, is not read again", () => {
    const text = "# Kept\n\nan answer read ~~once~~";
    reads.length = 0;
    const first = render(<Markdown text={text} />);
    const html = first.container.innerHTML;
    first.unmount();
    const again = render(
      <>
        <Markdown text={text} />
        <Markdown text={text} />
      </>,
    );
    // The heading is the quick reader's: the full reader never sees it.
    expect(reads).toEqual(["an answer read ~~once~~"]);
    expect(again.container.innerHTML).toBe(html + html);
  });
});
