// Agent text as Markdown with the GFM extensions. Raw HTML in the text stays
// text (no HTML plugin is loaded), and every URL passes `safeUrl`, so agent
// output never becomes markup or a script address.

import { memo, type ComponentProps } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

const REMARK_PLUGINS = [remarkGfm];

/**
 * Keeps relative URLs and the schemes http, https, irc, ircs, mailto and xmpp;
 * anything else (javascript:, data:, vbscript:, …) becomes "".
 */
export function safeUrl(url: string): string {
  return defaultUrlTransform(url);
}

function Link({ node: _node, href, children, ...rest }: ComponentProps<"a"> & { node?: unknown }) {
  const target = href ?? "";
  return (
    <a {...rest} href={target} data-link-target={target} target="_blank" rel="noreferrer">
      {children}
    </a>
  );
}

const COMPONENTS: Components = { a: Link };

export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={REMARK_PLUGINS} components={COMPONENTS} urlTransform={safeUrl}>
      {text}
    </ReactMarkdown>
  );
});
