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

export function markdownBlocks(text: string): string[] {
  if (REACHES_ACROSS.test(text)) return [text];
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
