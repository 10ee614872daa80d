// The everyday forms of agent Markdown written straight as the markup that the
// full GFM reader and the page's static renderer give them, at a small
// fraction of their cost.
//
// The forms read here: ATX headings, paragraphs, tight lists of one-line items,
// fenced code (also left open at the text's end), block quotes, code spans
// and emphasis. A text that uses anything else, or anything these forms read
// differently in a corner case (links and URLs, raw HTML, tables, tildes,
// escapes, character references, indentation, tabs outside code, hard
// breaks, lazy continuation lines, loose lists and the like), reads as null,
// and the caller reads it with the full reader.
//
// Every text is escaped on the way out, so nothing in the text becomes markup
// of its own.

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#x27;" };
const ESCAPED = /[&<>"']/;

/** A text or attribute value escaped as the page's static renderer escapes it. */
export const escapeMarkup = (value: string) =>
  ESCAPED.test(value) ? value.replace(/[&<>"']/g, (character) => ESCAPES[character]) : value;

/** Blocks joined the way the full reader joins them: a line feed between two, and around all when `loose`. */
function wrap(blocks: string[], loose: boolean): string {
  const joined = blocks.join("\n");
  if (!loose) return joined;
  return blocks.length > 0 ? `\n${joined}\n` : "\n";
}

// ---------------------------------------------------------------------------
// Inline content

// Outside code spans: escapes, character references, raw HTML and autolinks,
// links and images, and the GFM forms (tildes strike through, pipes make
// tables, @ makes e-mail links). A `&` or `<` that can start none of them is
// plain text.
const UNREAD_INLINE = /[\\[\]~|@]|&[#A-Za-z0-9]|<[A-Za-z/!?]|https?:\/\/|www\./i;
const WHITESPACE = /\s/;
const PUNCTUATION = /\p{P}|\p{S}/u;

/** How a character next to an emphasis run counts: 1 white space (and the text's ends), 2 punctuation, 0 other. */
function kindOf(character: string | undefined): 0 | 1 | 2 {
  if (character === undefined || WHITESPACE.test(character)) return 1;
  return PUNCTUATION.test(character) ? 2 : 0;
}

const isSurrogate = (character: string | undefined) =>
  character !== undefined && character.charCodeAt(0) >= 0xd800 && character.charCodeAt(0) <= 0xdfff;

interface Run {
  marker: "*" | "_";
  size: number;
  opens: boolean;
  closes: boolean;
}
/** Markup written, or an emphasis run not yet matched. */
type Piece = string | Run;

const isRun = (piece: Piece): piece is Run => typeof piece !== "string";

// Where the next code span or emphasis run may start.
const MARKER = /[`*_]/g;

/** The pieces of `content` with its emphasis runs still unmatched, or null when it holds a form not read here. */
function pieces(content: string): Piece[] | null {
  const out: Piece[] = [];
  let plain = "";
  const flush = (): boolean => {
    if (plain === "") return true;
    if (UNREAD_INLINE.test(plain)) return false;
    out.push(escapeMarkup(plain));
    plain = "";
    return true;
  };
  let at = 0;
  while (at < content.length) {
    MARKER.lastIndex = at;
    const found = MARKER.exec(content);
    const next = found ? found.index : content.length;
    plain += content.slice(at, next);
    at = next;
    if (!found) break;
    const character = content[at];
    let end = at;
    while (content[end] === character) end++;
    if (character === "`") {
      const size = end - at;
      const close = closingTicks(content, end, size);
      if (close === -1) {
        plain += content.slice(at, end);
        at = end;
        continue;
      }
      if (!flush()) return null;
      let code = content.slice(end, close);
      const padded = /^[ \n]/.test(code) && /[ \n]$/.test(code) && /[^ \n]/.test(code);
      if (padded) code = code.slice(1, -1);
      out.push(`<code>${escapeMarkup(code.replace(/\n/g, " "))}</code>`);
      at = close + size;
    } else {
      const before = content[at - 1];
      const after = content[end];
      if (isSurrogate(before) || isSurrogate(after)) return null;
      const kindBefore = kindOf(before);
      const kindAfter = kindOf(after);
      if (!flush()) return null;
      const leftFlanking = kindAfter === 0 || (kindAfter === 2 && kindBefore !== 0);
      const rightFlanking = kindBefore === 0 || (kindBefore === 2 && kindAfter !== 0);
      // Within a word, `_` neither opens nor closes.
      out.push({
        marker: character as Run["marker"],
        size: end - at,
        opens: character === "*" ? leftFlanking : leftFlanking && (kindBefore !== 0 || !rightFlanking),
        closes: character === "*" ? rightFlanking : rightFlanking && (kindAfter !== 0 || !leftFlanking),
      });
      at = end;
    }
  }
  return flush() ? out : null;
}

/** Where the run of exactly `size` backticks that closes a code span starts, or -1. */
function closingTicks(content: string, from: number, size: number): number {
  let at = content.indexOf("`", from);
  while (at !== -1) {
    let end = at;
    while (content[end] === "`") end++;
    if (end - at === size) return at;
    at = content.indexOf("`", end);
  }
  return -1;
}

const written = (pieces: Piece[]): string =>
  pieces.map((piece) => (isRun(piece) ? piece.marker.repeat(piece.size) : piece)).join("");

/** Emphasis runs paired, each closer with the nearest opener of its marker that it may close. */
function emphasised(list: Piece[]): string {
  for (let i = 0; i < list.length; i++) {
    const closer = list[i];
    if (!isRun(closer) || !closer.closes) continue;
    for (let j = i - 1; j >= 0; j--) {
      const opener = list[j];
      if (!isRun(opener) || !opener.opens || opener.marker !== closer.marker) continue;
      if ((opener.closes || closer.opens) && closer.size % 3 !== 0 && (opener.size + closer.size) % 3 === 0) {
        continue;
      }
      const use = opener.size > 1 && closer.size > 1 ? 2 : 1;
      opener.size -= use;
      closer.size -= use;
      const tag = use > 1 ? "strong" : "em";
      const group = `<${tag}>${written(list.slice(j + 1, i))}</${tag}>`;
      const replacement: Piece[] = [];
      if (opener.size > 0) replacement.push(opener);
      replacement.push(group);
      if (closer.size > 0) replacement.push(closer);
      list.splice(j, i - j + 1, ...replacement);
      // Past the group; a closer with some of its run left is tried again.
      i = j + (opener.size > 0 ? 1 : 0);
      break;
    }
  }
  return written(list);
}

function inline(content: string): string | null {
  const list = pieces(content);
  return list && emphasised(list);
}

// ---------------------------------------------------------------------------
// Blocks

const HEADING = /^(#{1,6}) ([^ ].*)$/;
const FENCE = /^(`{3,}|~{3,})([\w+#.-]*)$/;
const FENCE_START = /^(`{3}|~{3})/;
const BULLET = /^([-+*]) (.*)$/;
const ORDERED = /^(\d{1,9})([.)]) (.*)$/;
const EMPTY_ITEM = /^(?:[-+*]|\d{1,9}[.)])$/;
const THEMATIC_BREAK = /^([-*_])(?: *\1){2,} *$/;
// What an item's text or a paragraph's next line may not start with here.
const BLOCK_START = /^(?:[ #>]|`{3}|~{3}|[-+*](?: |$)|\d{1,9}[.)](?: |$))/;
const UNDERLINE_OR_DELIMITER_ROW = /^[-:=| ]+$/;
// Indentation, hard breaks (or trailing white space the full reader drops), tabs.
const UNREAD_LINE = /^ | $|\t/;
// The characters a line must start with to be anything but a paragraph's.
const BLOCK_FIRST = /^[-+*_#>`~0-9=:|]/;

interface ListItemLine {
  marker: string;
  start: number;
  content: string;
}

/**
 * A list item's line. The line a text ends with may also be a marker whose
 * text has not come yet (an answer streaming in): an empty item for now.
 */
function listItem(line: string, textEnd = false): ListItemLine | null {
  const bullet = BULLET.exec(line);
  if (bullet) return { marker: bullet[1], start: 1, content: bullet[2] };
  const ordered = ORDERED.exec(line);
  if (ordered) return { marker: ordered[2], start: Number(ordered[1]), content: ordered[3] };
  if (textEnd && EMPTY_ITEM.test(line))
    return { marker: line[line.length - 1], start: /^\d/.test(line) ? parseInt(line, 10) : 1, content: "" };
  return null;
}

/** The blocks of `lines`, or null when one of them is not read here. */
function blocks(lines: string[], quoted = false): string[] | null {
  const out: string[] = [];
  // The spaces a text ends with (an answer streaming in often does) end its
  // last block, where the full reader drops them; only code keeps them.
  let last = Infinity;
  if (!quoted) for (last = lines.length - 1; last >= 0 && /^ *$/.test(lines[last]);) last--;
  const at = (n: number) => (n >= last ? lines[n].replace(/ +$/, "") : lines[n]);
  let i = 0;
  while (i < lines.length) {
    const line = at(i);
    if (line === "") {
      i++;
      continue;
    }
    if (UNREAD_LINE.test(line)) return null;
    const special = BLOCK_FIRST.test(line);
    if (special && (THEMATIC_BREAK.test(line) || (EMPTY_ITEM.test(line) && i !== last))) return null;

    if (special && FENCE_START.test(line)) {
      const fence = FENCE.exec(line);
      if (!fence) return null;
      const [, marker, info] = fence;
      const close = new RegExp(`^${marker[0] === "`" ? "`" : "~"}{${marker.length},} *$`);
      const body: string[] = [];
      i++;
      while (i < lines.length && !close.test(lines[i])) {
        // A fence indented by up to three spaces closes it too.
        if (/^ {1,3}[`~]{3}/.test(lines[i])) return null;
        // Tabs keep their place in code, but not behind a quote's marker.
        if (quoted && lines[i].includes("\t")) return null;
        body.push(lines[i]);
        i++;
      }
      if (i === lines.length) {
        // Left open (as while an answer streams in), the code runs to the
        // text's end, less the line end the text may end with.
        if (quoted) return null;
        if (body[body.length - 1] === "") body.pop();
      } else i++;
      const value = body.join("\n");
      const language = info ? ` class="language-${escapeMarkup(info)}"` : "";
      out.push(`<pre><code${language}>${escapeMarkup(value ? `${value}\n` : "")}</code></pre>`);
      continue;
    }

    if (line.startsWith("#")) {
      const bare = /^#{1,6}$/.exec(line);
      if (bare) {
        out.push(`<h${bare[0].length}></h${bare[0].length}>`);
        i++;
        continue;
      }
      const heading = HEADING.exec(line);
      if (!heading || heading[2].endsWith("#")) return null;
      const children = inline(heading[2]);
      if (children === null) return null;
      const tag = `h${heading[1].length}`;
      out.push(`<${tag}>${children}</${tag}>`);
      i++;
      continue;
    }

    if (line.startsWith(">")) {
      const inner: string[] = [];
      while (i < lines.length && lines[i].startsWith(">")) {
        const quote = lines[i];
        if (quote !== ">" && !quote.startsWith("> ")) return null;
        inner.push(quote.slice(2));
        i++;
      }
      if (i < lines.length && at(i) !== "") return null;
      const children = blocks(inner, true);
      if (!children) return null;
      out.push(`<blockquote>${wrap(children, true)}</blockquote>`);
      continue;
    }

    const first = special ? listItem(line, i === last) : null;
    if (first) {
      const items: string[] = [];
      while (i < lines.length && at(i) !== "") {
        const item = listItem(at(i), i === last);
        if (!item || item.marker !== first.marker || BLOCK_START.test(item.content)) return null;
        if (UNREAD_LINE.test(at(i))) return null;
        if (THEMATIC_BREAK.test(item.content)) return null;
        const children = inline(item.content);
        if (children === null) return null;
        items.push(`<li>${children}</li>`);
        i++;
      }
      // A list item after a blank line would make the list loose.
      const next = lines.slice(i, last + 1).find((rest) => rest !== "");
      if (next !== undefined && (listItem(next) || EMPTY_ITEM.test(next))) return null;
      const ordered = /[.)]/.test(first.marker);
      const tag = ordered ? "ol" : "ul";
      const start = ordered && first.start !== 1 ? ` start="${first.start}"` : "";
      out.push(`<${tag}${start}>${wrap(items, true)}</${tag}>`);
      continue;
    }

    const paragraph = [line];
    i++;
    while (i < lines.length && at(i) !== "") {
      const next = at(i);
      if (UNREAD_LINE.test(next)) return null;
      if (
        BLOCK_FIRST.test(next) &&
        (BLOCK_START.test(next) ||
          UNDERLINE_OR_DELIMITER_ROW.test(next) ||
          THEMATIC_BREAK.test(next) ||
          EMPTY_ITEM.test(next))
      ) {
        return null;
      }
      paragraph.push(next);
      i++;
    }
    const children = inline(paragraph.join("\n"));
    if (children === null) return null;
    out.push(`<p>${children}</p>`);
  }
  return out;
}

// Text the full reader changes before reading (a byte order mark, NUL), or
// reads with rules not followed here (carriage returns, form feeds).
// eslint-disable-next-line no-control-regex -- control characters are what it finds
const UNREAD_TEXT = /[\u0000-\u0008\u000b-\u001f\ufeff]/;

/** The static markup of `markdown` read whole, or null when it holds a form not read here. */
export function plainMarkdownHtml(markdown: string): string | null {
  if (UNREAD_TEXT.test(markdown)) return null;
  const read = blocks(markdown.split("\n"));
  return read && wrap(read, false);
}
