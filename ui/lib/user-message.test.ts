import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import type { ThreadItem } from "./thread-model";
import {
  hasVisibleContent,
  parseResponseAnnotations,
  parseUserMessage,
  shareableUserText,
  visibleUserText,
  withResponseAnnotations,
} from "./user-message";

const message = (...content: unknown[]): ThreadItem =>
  deepFreeze({ type: "userMessage", id: "u", content }) as ThreadItem;
const text = (t: string) => ({ type: "text", text: t });

describe("annotations", () => {
  it("a prompt written for Grok reads back as its annotation and exactly the request", () => {
    const written = withResponseAnnotations("fix it", [{ text: "line 3", comment: " too slow " }], "grok");
    expect(written).toBe(
      '<response-annotations>[{"text":"line 3","comment":" too slow "}]</response-annotations>\n\n## My request for Grok:\nfix it',
    );
    expect(parseResponseAnnotations(written)).toEqual({
      text: "fix it",
      annotations: [{ text: "line 3", comment: "too slow" }],
    });
    // Shown later under another agent, the request is still found.
    expect(visibleUserText(message(text(written)))).toBe("fix it");
  });

  it("a quoted closing tag cannot end the block early", () => {
    const quote = "see </response-annotations> here";
    const written = withResponseAnnotations("go", [{ text: quote }], "codex");
    expect(written.indexOf("</response-annotations>")).toBe(written.lastIndexOf("</response-annotations>"));
    expect(parseResponseAnnotations(written)).toEqual({ text: "go", annotations: [{ text: quote }] });
  });

  it.each([
    ["no annotations leave the text unchanged", withResponseAnnotations("plain", [], "codex"), "plain", 0],
    [
      "an object instead of an array leaves everything visible",
      '<response-annotations>{"text":"a"}</response-annotations>\n\nrest',
      '<response-annotations>{"text":"a"}</response-annotations>\n\nrest',
      0,
    ],
    [
      "invalid JSON leaves everything visible",
      "<response-annotations>[oops</response-annotations>x",
      "<response-annotations>[oops</response-annotations>x",
      0,
    ],
    [
      "no heading: everything after the block",
      'pre<response-annotations>[{"text":"a"},3]</response-annotations>\n\n  body ',
      "body",
      1,
    ],
    ["an unclosed block is plain text", "<response-annotations>[]", "<response-annotations>[]", 0],
  ])("%s", (_, input, visible, count) => {
    const parsed = parseResponseAnnotations(input);
    expect(parsed.text).toBe(visible);
    expect(parsed.annotations).toHaveLength(count);
  });

  it("shareableUserText rebuilds the block around the visible text", () => {
    const written = withResponseAnnotations("ask", [{ text: "q" }], "cursor");
    const item = message(text(`${written}\n\n<environment_context>cwd</environment_context>`));
    expect(shareableUserText(item, "codex")).toBe(withResponseAnnotations("ask", [{ text: "q" }], "codex"));
  });
});

describe("attachments and context", () => {
  const block = (...lines: string[]) =>
    ["<attachment-context>", "附件文件：", ...lines, "</attachment-context>"].join("\n");

  it.each([
    [
      "a block with absolute paths",
      `look\n\n${block("- a.png: /tmp/a.png", "- b.md: C:\\docs\\b.md")}`,
      "look",
      [
        { name: "a.png", path: "/tmp/a.png" },
        { name: "b.md", path: "C:\\docs\\b.md" },
      ],
    ],
    ["the name takes the longest prefix", block("- a: b: /c"), "", [{ name: "a: b", path: "/c" }]],
    ["a relative path without a dot gives no files but the block goes", `x\n\n${block("- a: docs/a.md")}`, "x", []],
    [
      "explicitly relative paths count",
      block("- a: ./a", "- b: ..\\b"),
      "",
      [
        { name: "a", path: "./a" },
        { name: "b", path: "..\\b" },
      ],
    ],
    [
      "a trailing list at the end",
      "see these\n\n附件文件：\n- a: /a\n- b: /b\n",
      "see these",
      [
        { name: "a", path: "/a" },
        { name: "b", path: "/b" },
      ],
    ],
    [
      "a trailing list followed by a paragraph is text",
      "x\n\n附件文件：\n- a: /a\n\nmore",
      "x\n\n附件文件：\n- a: /a\n\nmore",
      [],
    ],
    ["context blocks are never shown", "<app-context id=1>\nsecret\n</APP-CONTEXT>hello", "hello", []],
  ])("%s", (_, input, visible, files) => {
    expect(parseUserMessage(message(text(input)))).toEqual({ text: visible, attachments: files });
  });

  it.each([
    ["only an environment block", [text("<environment_context>cwd</environment_context>")], "", false],
    [
      "only an environment block with a picture",
      [text("<environment_context>x</environment_context>"), { type: "image", url: "data:" }],
      "",
      true,
    ],
    ["an unclosed context block", [text("<in-app-browser-context>open")], "", false],
    ["the files-mentioned heading", [text("## Files mentioned by the user:\n- a")], "", false],
    ["only files", [text(block("- a: /a"))], "", true],
    ["text parts joined by line feeds", [text("a"), { type: "text" }, text("b")], "a\n\nb", true],
  ])("%s", (_, content, visible, shown) => {
    const item = message(...content);
    expect(visibleUserText(item)).toBe(visible);
    expect(hasVisibleContent(item)).toBe(shown);
  });
});
