// The Markdown reader: agent text with the GFM extension as React elements.
// Raw HTML is shown as text, never interpreted; links keep their target for
// the pane's link handling and every URL passes the safe-URL rule.
//
// One reader serves every text: the Markdown-to-HTML-tree pipeline is built
// once, and what a text reads as is kept (a bounded number of texts, the
// most recently drawn), so an answer is read once however often its row is
// drawn, scrolled away and back, or shared.
//
// The pipeline is most of the page's script; it is a chunk of its own, loaded
// after the first screen (see Markdown.tsx).

import type { Element, Nodes, Root } from "hast";
import { toJsxRuntime, type Components } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { ReactElement, ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import remarkGfm from "remark-gfm";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified } from "unified";

import { safeUrl } from "../../lib/links";

// The share page writes answers with micromark and the GFM extensions this
// reader's parser is built on (share/share-document.tsx). Taken from here,
// they stay in this chunk, which the share chunk loads, rather than making a
// chunk of their own that the page build does not have.
export { gfm, gfmHtml } from "micromark-extension-gfm";

const components: Components = {
  a: ({ href, children }) => (
    <a href={href} data-link-target={href} target="_blank" rel="noreferrer">
      {children}
    </a>
  ),
};
const unwrapped: Components = { ...components, p: ({ children }: { children?: ReactNode }) => <>{children}</> };

// Raw HTML comes through as "raw" nodes, which become plain text below.
const pipeline = unified().use(remarkParse).use(remarkGfm).use(remarkRehype, { allowDangerousHtml: true }).freeze();

type Parent = Extract<Nodes, { children: unknown }>;

/** Raw HTML as text, and every URL attribute through the safe-URL rule (in place). */
function sanitise(parent: Parent): void {
  const children = parent.children as Nodes[];
  for (let i = 0; i < children.length; i++) {
    const node = children[i];
    if (node.type === "raw") {
      children[i] = { type: "text", value: node.value };
    } else if (node.type === "element") {
      sanitiseUrls(node);
      sanitise(node);
    }
  }
}

function sanitiseUrls(element: Element): void {
  for (const [name, tags] of Object.entries(urlAttributes)) {
    if (!Object.hasOwn(element.properties, name)) continue;
    if (tags === null || tags.includes(element.tagName)) {
      element.properties[name] = safeUrl(String(element.properties[name] || ""));
    }
  }
}

function read(text: string, unwrap: boolean): ReactElement {
  const tree = pipeline.runSync(pipeline.parse(text)) as Root;
  sanitise(tree);
  return toJsxRuntime(tree, {
    Fragment,
    components: unwrap ? unwrapped : components,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
  });
}

// How much read text is kept: enough for every row on screen and those near
// it, and bounded however long the conversation.
const KEPT_TEXTS = 2_000;
const KEPT_CHARACTERS = 2_000_000;
const kept = new Map<string, ReactElement>();
let keptCharacters = 0;
/** The text read last: while an answer streams in, the next one is the same text grown. */
let lastRead = "";

/** What `text` reads as, from the kept texts when it was read before. */
export function readMarkdown(text: string, unwrap = false): ReactElement {
  const key = unwrap ? `u\u0000${text}` : `w\u0000${text}`;
  const known = kept.get(key);
  if (known) {
    // Most recently drawn last: the first key is the one to drop.
    kept.delete(key);
    kept.set(key, known);
    return known;
  }
  const element = read(text, unwrap);
  // A text that grew out of the one read last takes its place: the earlier
  // reading will not be drawn again, and kept it would push out readings that
  // will.
  if (key.length > lastRead.length && key.startsWith(lastRead) && kept.delete(lastRead))
    keptCharacters -= lastRead.length;
  lastRead = key;
  kept.set(key, element);
  keptCharacters += key.length;
  while (kept.size > KEPT_TEXTS || (keptCharacters > KEPT_CHARACTERS && kept.size > 1)) {
    const oldest = kept.keys().next().value!;
    kept.delete(oldest);
    keptCharacters -= oldest.length;
  }
  return element;
}
