// Text that grows at its end reaches the engine as the part added.
//
// React changes a text node by setting its `nodeValue` to the new text, and
// WebKit then lays out and paints the text's paragraph as if it were new: an
// answer streaming in grows its last text every frame, and a paragraph of tens
// of thousands of characters cost a frame of 100-200 ms in the window. Given
// as an append, the growth costs about what was added. The text that results
// is the same, and a selection inside it keeps its place.
//
// A long text is also drawn as pieces of a bounded length, each a text node
// of its own: the engine measures a word as a whole, and an answer that is one
// long word (a log line, a hash, base64) would otherwise be measured whole
// again for every piece added. Either alone is not enough for such a word.

/** About how long a piece of a long text is, in UTF-16 units. */
export const TEXT_PIECE = 512;

let installed = false;

/** Makes the growth of a text node an append wherever the page sets its `nodeValue`. */
export function appendGrowingText(): void {
  if (installed || typeof Text === "undefined") return;
  const inherited = Object.getOwnPropertyDescriptor(Node.prototype, "nodeValue");
  const { get, set } = inherited ?? {};
  if (!get || !set) return;
  installed = true;
  Object.defineProperty(Text.prototype, "nodeValue", {
    configurable: true,
    enumerable: inherited?.enumerable,
    get,
    set(this: Text, value: string | null) {
      const held = this.data;
      if (typeof value === "string" && value.length > held.length && value.startsWith(held)) {
        this.appendData(value.slice(held.length));
      } else set.call(this, value);
    },
  });
}

// Pieces are cut only between two characters drawn each on its own: neither
// half of a surrogate pair, a combining mark, a joiner nor a joining script.
const standsAlone = (code: number) =>
  code < 0x300 || (code >= 0x3000 && code <= 0x9fff) || (code >= 0xff00 && code <= 0xffef);

/**
 * `text` cut into pieces of at least TEXT_PIECE units where it is longer. A
 * cut depends only on the text before it and the character after, so as the
 * text grows the pieces before its last stay as they were.
 */
export function textPieces(text: string): string[] {
  if (text.length <= TEXT_PIECE) return [text];
  const pieces: string[] = [];
  let start = 0;
  for (let at = TEXT_PIECE; at < text.length; at++) {
    if (!standsAlone(text.charCodeAt(at - 1)) || !standsAlone(text.charCodeAt(at))) continue;
    pieces.push(text.slice(start, at));
    start = at;
    at += TEXT_PIECE - 1;
  }
  pieces.push(text.slice(start));
  return pieces;
}
