// Agent text as Markdown with the GFM extension. Raw HTML is shown as text,
// never interpreted; links keep their target for the pane's link handling and
// every URL passes the safe-URL rule.

import { memo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

import { safeUrl } from "../../lib/links";

const components: Components = {
  a: ({ href, children }) => (
    <a href={href} data-link-target={href} target="_blank" rel="noreferrer">
      {children}
    </a>
  ),
};

const plugins = [remarkGfm];

export const Markdown = memo(function Markdown({ text, unwrap = false }: { text: string; unwrap?: boolean }) {
  return (
    <ReactMarkdown
      remarkPlugins={plugins}
      skipHtml={false}
      urlTransform={safeUrl}
      components={
        unwrap ? { ...components, p: ({ children }: { children?: ReactNode }) => <>{children}</> } : components
      }
    >
      {text}
    </ReactMarkdown>
  );
});
