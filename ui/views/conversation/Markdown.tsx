// Agent text as Markdown, drawn by the reader in markdown-reader.tsx.
//
// The text is read in runs of whole blocks (lib/markdown-blocks), each drawn
// on its own and kept while its text stays the same: an answer streaming in
// costs the reading of its last run, not of everything it already holds.
//
// The reader is a chunk of its own, loaded once the first screen is up (or
// when a text is first drawn, whichever comes first). A text drawn before it
// arrives shows as plain text and is drawn again as Markdown when it does.

import { memo, useSyncExternalStore, type ReactElement } from "react";

import { markdownBlocks } from "../../lib/markdown-blocks";

type Reader = (text: string, unwrap: boolean) => ReactElement;

let reader: Reader | null = null;
let loading: Promise<void> | null = null;
const waiting = new Set<() => void>();

/** Makes `read` the reader at once (the share renderer, which draws synchronously, brings its own). */
export function provideMarkdownReader(read: Reader): void {
  if (reader) return;
  reader = read;
  for (const wake of [...waiting]) wake();
}

/** Loads the reader's chunk; a failed load is tried again by the next call. */
export function loadMarkdownReader(): Promise<void> {
  loading ??= import("./markdown-reader").then(
    (module) => provideMarkdownReader(module.readMarkdown),
    (failure: unknown) => {
      loading = null;
      throw failure;
    },
  );
  return loading;
}

function subscribe(wake: () => void): () => void {
  waiting.add(wake);
  if (!reader) {
    loadMarkdownReader().catch((failure: unknown) => console.error("Markdown reader load error", failure));
  }
  return () => waiting.delete(wake);
}

const currentReader = () => reader;

/** The text read whole, as one run. */
export const MarkdownRun = memo(function MarkdownRun({ text, unwrap = false }: { text: string; unwrap?: boolean }) {
  const read = useSyncExternalStore(subscribe, currentReader, currentReader);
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
