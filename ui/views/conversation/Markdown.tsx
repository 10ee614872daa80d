// Agent text as Markdown, drawn by the reader in markdown-reader.tsx.
//
// The text is read in runs of whole blocks (lib/markdown-blocks), each drawn
// on its own and kept while its text stays the same: an answer streaming in
// costs the reading of its last run, not of everything it already holds.
//
// Most runs are of the everyday forms the quick reader (lib/plain-markdown)
// reads at a small fraction of the full reader's cost, into the same markup:
// those are drawn from its markup, and only the others go to the full reader.
// A row scrolled into view then costs little more than its elements.
//
// The full reader is a chunk of its own, loaded once the first screen is up
// (or when a text is first drawn, whichever comes first). A text it must read
// that is drawn before it arrives shows as plain text and is drawn again as
// Markdown when it does.

import { createElement, Fragment, memo, useSyncExternalStore, type ReactElement, type ReactNode } from "react";

import { markdownBlocks } from "../../lib/markdown-blocks";
import { plainMarkdownHtml } from "../../lib/plain-markdown";
import { lazyValue } from "../common/lazy-value";
import { textPieces } from "../common/text-growth";

type Reader = (text: string, unwrap: boolean) => ReactElement;

const reader = lazyValue<Reader>(() => import("./markdown-reader").then((module) => module.readMarkdown));

/** Makes `read` the reader at once (the share renderer, which draws synchronously, brings its own). */
export const provideMarkdownReader = (read: Reader): void => reader.provide(read);

/** Loads the reader's chunk; a failed load is tried again by the next call. */
export const loadMarkdownReader = (): Promise<void> => reader.load().then(() => undefined);

function subscribe(wake: () => void): () => void {
  const unsubscribe = reader.subscribe(wake);
  if (!reader.current()) {
    loadMarkdownReader().catch((failure: unknown) => console.error("Markdown reader load error", failure));
  }
  return unsubscribe;
}

const currentReader = reader.current;

// The quick reader's markup is a closed set of tags, with no attribute but a
// code block's language class and a list's start, around text escaped five
// ways: a scan of its tags makes it elements, never markup parsed by the
// browser.
const TAG = /<(\/?)([a-z][a-z0-9]*)((?: [a-z]+="[^"]*")*)>/g;
const ATTRIBUTE = / ([a-z]+)="([^"]*)"/g;
const ESCAPED = /&(amp|lt|gt|quot|#x27);/g;
const UNESCAPED: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', "#x27": "'" };
const unescape = (text: string) =>
  text.includes("&") ? text.replace(ESCAPED, (_, name: string) => UNESCAPED[name]) : text;

/** The elements of the quick reader's markup `html`. */
export function markupElements(html: string): ReactElement {
  const root: ReactNode[] = [];
  const open: { tag: string; props: Record<string, string | number>; children: ReactNode[] }[] = [];
  const add = (node: ReactNode) => (open.length > 0 ? open[open.length - 1].children : root).push(node);
  // A long text goes in pieces, each its own text node (common/text-growth).
  const addText = (text: string) => {
    for (const piece of textPieces(unescape(text))) add(piece);
  };
  let at = 0;
  for (const match of html.matchAll(TAG)) {
    if (match.index > at) addText(html.slice(at, match.index));
    at = match.index + match[0].length;
    const [, closing, tag, attributes] = match;
    if (closing) {
      const element = open.pop()!;
      add(createElement(element.tag, element.props, ...element.children));
      continue;
    }
    const props: Record<string, string | number> = {};
    for (const [, name, value] of attributes.matchAll(ATTRIBUTE))
      props[name === "class" ? "className" : name] = name === "start" ? Number(value) : unescape(value);
    open.push({ tag, props, children: [] });
  }
  if (at < html.length) addText(html.slice(at));
  return createElement(Fragment, null, ...root);
}

/** The text read whole, as one run. */
export const MarkdownRun = memo(function MarkdownRun({ text, unwrap = false }: { text: string; unwrap?: boolean }) {
  const read = useSyncExternalStore(subscribe, currentReader, currentReader);
  const quick = unwrap ? null : plainMarkdownHtml(text);
  if (quick !== null) return markupElements(quick);
  if (read) return read(text, unwrap);
  return unwrap ? <>{text}</> : <p className="markdown-pending">{text}</p>;
});

export const Markdown = memo(function Markdown({ text, unwrap = false }: { text: string; unwrap?: boolean }) {
  if (unwrap) return <MarkdownRun text={text} unwrap />;
  return (
    <>
      {markdownBlocks(text).map((run, i) => (
        // Runs only grow at the end or change in place: their place is their key.
        <MarkdownRun key={i} text={run} />
      ))}
    </>
  );
});
