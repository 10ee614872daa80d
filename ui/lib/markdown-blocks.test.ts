import { describe, expect, it } from "vitest";

import { longConversationAnswer } from "../state/fixtures/long-conversation";
import { markdownBlocks } from "./markdown-blocks";

// The runs of `text` cut from its start, not from the text cut before it.
function cutAfresh(text: string): string[] {
  markdownBlocks("");
  return markdownBlocks(text);
}

describe("an answer cut again as it grows", () => {
  const texts: [string, string][] = [
    ["a realistic answer", longConversationAnswer(3) + longConversationAnswer(4)],
    ["a fence opened and closed as it comes", "p\n\n```\na\n\nb\n```\n\nq\n\n~~~\nc\n\n~~~\n\nr"],
    ["lists and their paragraphs", "- a\n\n  more\n\n- b\n\n1. c\n\ntext\n\n2. d\n\nend"],
    ["a link definition coming last", "para one\n\npara two\n\n[x]: https://example.com\n\nafter"],
    ["an HTML block coming later", "a\n\nb\n\n<pre>\n\nx\n\n</pre>\n\ny"],
  ];
  it.each(texts)("%s: cut as if read whole at every length", (_, text) => {
    for (const step of [1, 3, 17]) {
      const grown: string[][] = [];
      for (let length = 0; length <= text.length; length += step) grown.push(markdownBlocks(text.slice(0, length)));
      grown.forEach((blocks, i) => expect(blocks).toEqual(cutAfresh(text.slice(0, i * step))));
    }
  });

  it("is cut afresh when it changes other than at its end", () => {
    markdownBlocks("a\n\nb\n\nc");
    expect(markdownBlocks("a\n\nB\n\nc d")).toEqual(["a\n\n", "B\n\n", "c d"]);
    expect(markdownBlocks("x\n\ny")).toEqual(["x\n\n", "y"]);
  });
});
