// Agent text as Markdown with the GFM extension. Raw HTML is shown as text,
// never interpreted; links keep their target for the pane's link handling and
// every URL passes the safe-URL rule.
//
// The text is read in runs of whole blocks (lib/markdown-blocks), each drawn
// on its own and kept while its text stays the same: an answer streaming in
// costs the reading of its last run, not of everything it already holds.

import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

import { safeUrl } from "../../lib/links";
import { markdownBlocks } from "../../lib/markdown-blocks";

const components: Components = {
  a: ({ href, children }) => (
    <a href={href} data-link-target={href} target="_blank" rel="noreferrer">
      {children}
    </a>
  ),
};
const unwrapped: Components = { ...components, p: ({ children }: { children?: ReactNode }) => <>{children}</> };

const plugins = [remarkGfm];

/** The text read whole, as one run. */
export const MarkdownRun = memo(function MarkdownRun({ text, unwrap = false }: { text: string; unwrap?: boolean }) {
  return (
    <ReactMarkdown
      remarkPlugins={plugins}
      skipHtml={false}
      urlTransform={safeUrl}
      components={unwrap ? unwrapped : components}
    >
      {text}
    </ReactMarkdown>
  );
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
