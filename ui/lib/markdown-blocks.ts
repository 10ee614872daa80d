// A Markdown text cut into runs of whole top-level blocks that read the same
// apart as together. An answer that grows while it streams then re-reads only
// its last run: the runs before it are unchanged text.
//
// A cut goes at a blank line outside fenced code, before a line that starts a
// block of its own: not indented (a list item's next paragraph or indented
// code) and not a list item (the list would lose its looseness or its
// numbering). Texts whose parts reach across blocks are not cut at all: link
// and footnote definitions, and the HTML blocks that may hold blank lines.

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const REACHES_ACROSS = /\[[^\]\n]+\]:|<(?:script|pre|style|textarea)\b|<!--|<\?|<![A-Za-z]|<!\[CDATA\[/i;

// The text last cut, and its runs: an answer streaming in is cut again each
// frame, and the text it had is cut the same way up to its last run, or the
// run before that where the last one's first line is not yet whole (where
// it begins may depend on what the line becomes: "1" and "1."), so only the
// end of the answer is looked at again.
let last: { text: string; blocks: string[] } = { text: "", blocks: [] };

export function markdownBlocks(text: string): string[] {
  const before = last;
  let blocks: string[];
  const whole = before.blocks.length > 0 && before.blocks[before.blocks.length - 1].includes("\n");
  const kept = before.blocks.length - (whole ? 1 : 2);
  if (kept > 0 && text.length > before.text.length && text.startsWith(before.text)) {
    // A run starts at a line's start with nothing open, and what reaches
    // across runs is always within a line.
    let from = 0;
    for (let i = 0; i < kept; i++) from += before.blocks[i].length;
    const rest = text.slice(from);
    blocks = REACHES_ACROSS.test(rest) ? [text] : [...before.blocks.slice(0, kept), ...cutBlocks(rest)];
  } else {
    blocks = REACHES_ACROSS.test(text) ? [text] : cutBlocks(text);
  }
  last = { text, blocks };
  return blocks;
}

/** `text` (holding nothing that reaches across blocks) cut into its runs, read from its start. */
function cutBlocks(text: string): string[] {
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null; // the marker of the open fence
  let afterBlank = false;
  for (let at = 0; at < text.length;) {
    const newline = text.indexOf("\n", at);
    const end = newline === -1 ? text.length : newline;
    const line = text.slice(at, end);
    if (fence !== null) {
      const close = FENCE_CLOSE.exec(line)?.[1];
      if (close && close[0] === fence[0] && close.length >= fence.length) fence = null;
    } else if (line.trim() === "") {
      afterBlank = true;
    } else {
      if (afterBlank && at > start && /^\S/.test(line) && !LIST_ITEM.test(line)) {
        blocks.push(text.slice(start, at));
        start = at;
      }
      afterBlank = false;
      fence = FENCE_OPEN.exec(line)?.[1] ?? null;
    }
    at = end + 1;
  }
  blocks.push(text.slice(start));
  return blocks;
}
