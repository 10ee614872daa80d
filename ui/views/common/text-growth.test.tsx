import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { MarkdownRun } from "../conversation/Markdown";
import { appendGrowingText, TEXT_PIECE, textPieces } from "./text-growth";

afterEach(cleanup);
beforeAll(appendGrowingText);

describe("a text node's nodeValue", () => {
  // [what, text before, text set, whether a range inside it keeps its place]
  const cases: [string, string, string | null, boolean][] = [
    ["grown at its end", "abcdef", "abcdefgh", true],
    ["set to the same text", "abcdef", "abcdef", false],
    ["changed before its end", "abcdef", "abXdefgh", false],
    ["shortened", "abcdef", "abc", false],
    ["emptied", "abcdef", null, false],
  ];
  it.each(cases)("%s", (_, before, value, kept) => {
    const node = document.createTextNode(before);
    document.body.append(node);
    const range = document.createRange();
    range.setStart(node, 2);
    range.setEnd(node, 3);
    node.nodeValue = value;
    expect(node.data).toBe(value ?? "");
    expect(node.nodeValue).toBe(value ?? "");
    // A replaced text moves every place inside it to its start.
    expect([range.startOffset, range.endOffset]).toEqual(kept ? [2, 3] : [0, 0]);
    node.remove();
  });
});

describe("a long text's pieces", () => {
  // [what, text, lengths of the pieces]
  const cases: [string, string, number[]][] = [
    ["short", "x".repeat(TEXT_PIECE), [TEXT_PIECE]],
    ["one long word", "x".repeat(3 * TEXT_PIECE + 7), [TEXT_PIECE, TEXT_PIECE, TEXT_PIECE, 7]],
    ["ideographs", "字".repeat(2 * TEXT_PIECE), [TEXT_PIECE, TEXT_PIECE]],
    // Never between the halves of a pair, before a combining mark or inside joined script.
    ["pairs", "x".repeat(TEXT_PIECE - 1) + "😀".repeat(4) + "yz", [TEXT_PIECE + 8, 1]],
    ["combining marks", "x".repeat(TEXT_PIECE - 1) + "e\u0301\u0301zz", [TEXT_PIECE + 3, 1]],
    ["joined script", "x".repeat(TEXT_PIECE - 1) + "سلام", [TEXT_PIECE + 3]],
  ];
  it.each(cases)("%s", (_, text, lengths) => {
    const pieces = textPieces(text);
    expect(pieces.join("")).toBe(text);
    expect(pieces.map((piece) => piece.length)).toEqual(lengths);
  });

  it("stay as they were, but the last, as the text grows", () => {
    const text = Array.from({ length: 4000 }, (_, i) =>
      i % 97 === 0 ? "é̃" : i % 13 === 0 ? " " : "a字😀"[i % 3],
    ).join("");
    let before = textPieces("");
    for (let length = 1; length <= text.length; length += 37) {
      const pieces = textPieces(text.slice(0, length));
      expect(pieces.slice(0, before.length - 1)).toEqual(before.slice(0, -1));
      before = pieces;
    }
  });
});

describe("an answer's text drawn as it streams", () => {
  it("keeps the nodes of its text and a reader's selection in it as it grows", () => {
    const start = "x".repeat(TEXT_PIECE * 2 + 100);
    const { container, rerender } = render(<MarkdownRun text={start} />);
    const nodes = () => [...container.querySelector("p")!.childNodes];
    const [first, , last] = nodes();
    const selected = document.createRange();
    selected.setStart(last, 10);
    selected.setEnd(last, 20);
    rerender(<MarkdownRun text={start + "y".repeat(50)} />);
    rerender(<MarkdownRun text={start + "y".repeat(TEXT_PIECE)} />);
    expect(nodes()[0]).toBe(first);
    expect(nodes()[2]).toBe(last);
    expect(container.textContent).toBe(start + "y".repeat(TEXT_PIECE));
    expect([selected.startContainer, selected.startOffset, selected.endOffset]).toEqual([last, 10, 20]);
  });
});
