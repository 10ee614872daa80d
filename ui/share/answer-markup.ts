// An answer's Markdown as the markup the conversation view draws for it, for
// the share page, which writes every answer of a conversation at once.
//
// Three writers, fastest first:
//  - the quick writer (lib/plain-markdown) takes the everyday forms, as the
//    view itself does;
//  - markdown-it takes what agents write beyond them: links, tables, nested,
//    loose and task lists, URLs, strikethrough. A few rules below give its
//    markup the view's GFM reading (task items, URLs written out, <del>,
//    cell alignment);
//  - micromark with its GFM extensions, the parser the view's reader is built
//    on, takes the texts whose forms the two readers could read apart: raw
//    HTML, pictures, footnotes and link definitions, e-mail addresses,
//    single tildes, character references and escapes around URLs.
// Raw HTML in an answer stays text, and every URL passes the view's rule.

import MarkdownIt from "markdown-it";
import type StateCore from "markdown-it/lib/rules_core/state_core.mjs";
import type Token from "markdown-it/lib/token.mjs";
import { micromark } from "micromark";
import { normalizeUri } from "micromark-util-sanitize-uri";

import { safeUrl } from "../lib/links";
import { markdownBlocks } from "../lib/markdown-blocks";
import { escapeMarkup, plainMarkdownHtml } from "../lib/plain-markdown";
import { gfm, gfmHtml } from "../views/conversation/markdown-reader";

// ---------------------------------------------------------------------------
// micromark

// Local file links (file: addresses, Windows paths) are kept as the view
// keeps them: micromark lets every address through, and the view's own URL
// rule decides below.
const MICROMARK = { extensions: [gfm()], htmlExtensions: [gfmHtml()], allowDangerousProtocol: true };

const TASK_ITEM = /<li>(\n<p>)?<input type="checkbox" disabled=""/g;
const LIST_TAG = /<(\/?)(ul|ol)\b[^>]*>|<li class="task-list-item">/g;

/** The view's classes of task lists in micromark's markup: on each task item and on each list that holds one. */
function taskListClasses(html: string): string {
  if (!html.includes('<input type="checkbox" disabled=""')) return html;
  const marked = html.replace(TASK_ITEM, (_, paragraph: string | undefined) =>
    paragraph
      ? '<li class="task-list-item">\n<p><input type="checkbox" disabled=""'
      : '<li class="task-list-item"><input type="checkbox" disabled=""',
  );
  // Where each list holding a task item opens: its tag's name ends there.
  const open: number[] = [];
  const holding = new Set<number>();
  for (const match of marked.matchAll(LIST_TAG)) {
    if (match[2] === undefined) {
      if (open.length > 0) holding.add(open[open.length - 1]);
    } else if (match[1]) open.pop();
    else open.push(match.index + 3);
  }
  let out = "";
  let at = 0;
  for (const index of [...holding].sort((a, b) => a - b)) {
    out += `${marked.slice(at, index)} class="contains-task-list"`;
    at = index;
  }
  return out + marked.slice(at);
}

// ---------------------------------------------------------------------------
// markdown-it

// Forms markdown-it reads apart from the view's reader, or that the rules
// below do not give the view's reading, as found in the text: tildes
// against emphasis markers or an escape, escaped pipes, empty list items, a
// table's alignment row without pipes, tabs at a line's end, a last line of
// white space, runs of four or more emphasis markers (three inside a word),
// three or more tildes. Others are found as the text is read (readApart).
const LEFT_TO_MICROMARK =
  /[*_\\]~~|~~[*_]|\\\||^[ \t>]*(?:[-+*]|\d{1,9}[.)])[ \t]*$|^[ \t>]*(?::-+:?|-+:)[ \t]*$|\t *$|\n[ \t]+$(?![^]*\n)|[*_]{4,}|[^\s*_][*_]{3}[^\s*_]|~{3,}/m;
// Around URLs written out, escapes and character references change where
// the view's reader ends the URL.
const URL_START = /https?:\/\/|www\./i;
const ESCAPE_OR_REFERENCE = /\\|&(?:#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{1,31});/;

/** Set by the rules below on a text they cannot give the view's reading. */
interface Env {
  unread?: boolean;
}

const md = new MarkdownIt("commonmark", { html: true }).enable(["table", "strikethrough"]);
// Every address is kept and the view's URL rule decides below; addresses are
// encoded as micromark encodes them (no punycode), link texts kept as written.
md.validateLink = () => true;
md.normalizeLink = (url) => normalizeUri(url);
md.normalizeLinkText = (text) => text;
// Raw HTML is recognised where the view's reader recognises it (such texts
// are left to micromark below), and never written as markup.
md.renderer.rules.html_inline = (tokens, idx) => escapeMarkup(tokens[idx].content);
md.renderer.rules.html_block = (tokens, idx) => escapeMarkup(tokens[idx].content);
md.renderer.rules.task_box = (tokens, idx) => tokens[idx].content;
md.renderer.rules.s_open = () => "<del>";
md.renderer.rules.s_close = () => "</del>";
// Code after a tight list item's text starts a line, as other blocks there do.
for (const rule of ["fence", "code_block"] as const) {
  const write = md.renderer.rules[rule]!;
  md.renderer.rules[rule] = (tokens, idx, ...rest) =>
    (idx > 0 && tokens[idx - 1].hidden ? "\n" : "") + write(tokens, idx, ...rest);
}

const isBreak = (token: Token | undefined) =>
  token === undefined || token.type === "softbreak" || token.type === "hardbreak";
const OPENERS = new Set(["em_open", "strong_open", "s_open"]);
const CLOSERS = new Set(["em_close", "strong_close", "s_close"]);

// In text outside code: e-mail addresses and footnote references.
const TEXT_READ_APART = /[\w.+-]@[A-Za-z0-9]|\[\^/;

/**
 * Whether the text holds forms the view's reader reads apart from
 * markdown-it: raw HTML, pictures, link and footnote definitions, the forms
 * above, and single tildes that GFM may pair into strikethrough.
 */
function readApart(state: StateCore): boolean {
  if (Object.keys((state.env as { references?: object }).references ?? {}).length > 0) return true;
  for (const token of state.tokens) {
    if (token.type === "html_block") return true;
    if (token.type !== "inline") continue;
    let tildes = 0;
    for (const child of token.children!) {
      if (child.type === "html_inline" || child.type === "image") return true;
      if (child.type !== "text") continue;
      if (TEXT_READ_APART.test(child.content)) return true;
      if (child.content.includes("~")) tildes += child.content.split("~").length - 1;
    }
    if (tildes > 1) return true;
  }
  return false;
}

/**
 * Cell alignment as the view writes it (an attribute, not a style), and code
 * as the view ends it (with a line's end, also where its fence is left open
 * at the text's end).
 */
function viewBlocks(state: StateCore, env: Env): void {
  if (readApart(state)) env.unread = true;
  for (const token of state.tokens) {
    // The view's reader starts a list numbered from other than 1 in fewer
    // places than markdown-it does.
    if (token.type === "ordered_list_open" && token.attrGet("start") !== null) env.unread = true;
    if (token.type === "th_open" || token.type === "td_open") {
      const style = token.attrGet("style");
      if (style !== null) token.attrs = [["align", style.replace("text-align:", "")]];
    } else if (token.type === "fence" || token.type === "code_block") {
      // Blank lines alone in code are kept or not by rules of their own.
      if (token.content !== "" && token.content.trim() === "") env.unread = true;
      else if (token.content !== "" && !token.content.endsWith("\n")) token.content += "\n";
    }
  }
}

const TASK_MARKER = /^\[([ \txX])\]/;

/** GFM task items: a list item's first paragraph opening with [ ] or [x] and white space. */
function taskItems(state: StateCore, env: Env): void {
  const tokens = state.tokens;
  for (let i = 2; i < tokens.length; i++) {
    const inline = tokens[i];
    const item = tokens[i - 2];
    if (inline.type !== "inline" || tokens[i - 1].type !== "paragraph_open" || item.type !== "list_item_open") continue;
    const children = inline.children!;
    const first = children[0];
    const marker = first?.type === "text" ? TASK_MARKER.exec(first.content) : null;
    if (!marker) continue;
    const rest = first.content.slice(marker[0].length);
    const next = children[1];
    if (rest === "" && next?.type === "softbreak") {
      // The marker alone on its line: the item's text goes on after one space.
      first.content = "";
      const space = new state.Token("text", "", 0);
      space.content = " ";
      children[1] = space;
    } else if (rest === "" && next?.type === "hardbreak") {
      env.unread = true;
      return;
    } else if (/^[ \t]+\S/.test(rest) || (/^[ \t]+$/.test(rest) && next !== undefined)) {
      first.content = rest;
    } else continue;
    const box = new state.Token("task_box", "input", 0);
    box.content = `<input type="checkbox" disabled=""${marker[1] === "x" || marker[1] === "X" ? ' checked=""' : ""}>`;
    children.unshift(box);
    item.attrJoin("class", "task-list-item");
    // The list holding the item: the nearest list opening before it at a lower level.
    for (let j = i - 3; j >= 0; j--) {
      const token = tokens[j];
      if ((token.type === "bullet_list_open" || token.type === "ordered_list_open") && token.level < item.level) {
        if (token.attrGet("class") === null) token.attrSet("class", "contains-task-list");
        break;
      }
    }
  }
}

// How the view's reader reads a URL written out (GFM's literal links), on the
// code points of one text: where it may start, how far its domain and path go.
const TRAIL = new Set([..."!\"')*,.:;?_~"]);
const PATH_PUNCTUATION = new Set([..."!\"&')*,.:;<?]_~"]);
const PUNCTUATION = /\p{P}|\p{S}/u;
const WHITESPACE = /\s/u;
const BEFORE_WWW = new Set([..."(*_[]~ \t\n"]);
const isAsciiAlpha = (c: string | undefined) => c !== undefined && /^[A-Za-z]$/.test(c);

/** One text token's code points, read past its end as a line's end; `pastEnd` says whether a reading went there. */
class Scan {
  readonly chars: string[];
  pastEnd = false;
  constructor(text: string) {
    this.chars = [...text];
  }
  at(i: number): string | undefined {
    if (i >= this.chars.length) this.pastEnd = true;
    return this.chars[i];
  }
  isSpace(i: number): boolean {
    const c = this.at(i);
    return c === undefined || WHITESPACE.test(c);
  }
}

/** Whether the trail of punctuation at `at` ends the URL (it is followed by white space, `<` or the end). */
function endsAtTrail(scan: Scan, at: number): boolean {
  let i = at;
  for (;;) {
    const c = scan.at(i);
    if (c !== undefined && TRAIL.has(c)) {
      i++;
    } else if (c === "&") {
      i++;
      if (!isAsciiAlpha(scan.at(i))) return false;
      while (isAsciiAlpha(scan.at(i))) i++;
      if (scan.at(i) !== ";") return false;
      i++;
    } else if (c === "]") {
      i++;
      if (scan.isSpace(i) || scan.at(i) === "(" || scan.at(i) === "[") return true;
    } else {
      return c === "<" || scan.isSpace(i);
    }
  }
}

/** Where the domain starting at `at` ends, or -1 when it is no domain. */
function domainEnd(scan: Scan, at: number): number {
  let underscoreInLast = false;
  let underscoreInLastButOne = false;
  let seen = false;
  let i = at;
  for (; !scan.isSpace(i); i++) {
    const c = scan.at(i)!;
    if (c === "." || c === "_") {
      if (endsAtTrail(scan, i)) break;
      if (c === "_") underscoreInLast = true;
      else {
        underscoreInLastButOne = underscoreInLast;
        underscoreInLast = false;
      }
      continue;
    }
    if (c !== "-" && PUNCTUATION.test(c)) break;
    seen = true;
  }
  return seen && !underscoreInLast && !underscoreInLastButOne ? i : -1;
}

/** Where the path starting at `at` ends. */
function pathEnd(scan: Scan, at: number): number {
  let opened = 0;
  let closed = 0;
  let i = at;
  for (; !scan.isSpace(i); i++) {
    const c = scan.at(i)!;
    if (c === "(") opened++;
    else if (c === ")" && closed < opened) closed++;
    else if (PATH_PUNCTUATION.has(c)) {
      if (endsAtTrail(scan, i)) break;
      if (c === ")") closed++;
    }
  }
  return i;
}

/** Whether what follows a text token in its paragraph reads as a line's end there: a break, or emphasis closing before white space. */
function endsLine(after: Token[]): boolean {
  let k = 0;
  while (k < after.length && CLOSERS.has(after[k].type)) k++;
  const next = after[k];
  return isBreak(next) || (k > 0 && next.type === "text" && /^\s/.test(next.content));
}

/**
 * The URLs written out in one text token as [start, end, href] in code points,
 * or null when the view's reader might read one of them differently.
 */
function urlsIn(text: string, before: Token | undefined, after: Token[]): [number, number, string][] | null {
  const scan = new Scan(text);
  const { chars } = scan;
  const found: [number, number, string][] = [];
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c !== "h" && c !== "H" && c !== "w" && c !== "W") continue;
    const rest = chars
      .slice(i, i + 8)
      .join("")
      .toLowerCase();
    const protocol = rest.startsWith("https://") ? 8 : rest.startsWith("http://") ? 7 : 0;
    const www = protocol === 0 && rest.startsWith("www.");
    if (protocol === 0 && !www) continue;
    // What comes before: in this text, else the token before (an emphasis
    // opening's marker, or a line's start).
    if (i === 0 && !isBreak(before) && !OPENERS.has(before!.type)) return null;
    const previous = i > 0 ? chars[i - 1] : undefined;
    if (protocol > 0) {
      if (isAsciiAlpha(previous)) continue;
      const next = scan.at(i + protocol);
      if (next === undefined || WHITESPACE.test(next) || PUNCTUATION.test(next) || next < " ") return null;
    } else if (previous !== undefined && !BEFORE_WWW.has(previous)) {
      // Read as a URL by one of the view's two passes and not the other.
      if (WHITESPACE.test(previous) || PUNCTUATION.test(previous)) return null;
      continue;
    }
    const domain = domainEnd(scan, i + protocol);
    if (domain < 0) return null;
    const end = pathEnd(scan, domain);
    // Read up to the text's end: the URL's end depends on what follows the
    // text in its paragraph, which is only known here for a line's end.
    if (scan.pastEnd && !endsLine(after)) return null;
    const written = chars.slice(i, end).join("");
    found.push([i, end, www ? `http://${written}` : written]);
    i = end - 1;
  }
  return found;
}

/** GFM's literal links: URLs written out in text become links, as the view reads them. */
function literalLinks(state: StateCore, env: Env): void {
  if (!URL_START.test(state.src)) return;
  if (ESCAPE_OR_REFERENCE.test(state.src)) {
    env.unread = true;
    return;
  }
  for (const inline of state.tokens) {
    if (inline.type !== "inline" || !inline.children) continue;
    const children = inline.children;
    if (!children.some((token) => token.type === "text" && URL_START.test(token.content))) continue;
    // A bracket that is not a link's own keeps the view's reader from reading
    // URLs after it.
    if (children.some((token) => token.type === "text" && /[[\]]/.test(token.content))) {
      env.unread = true;
      return;
    }
    const out: Token[] = [];
    let depth = 0;
    for (let i = 0; i < children.length; i++) {
      const token = children[i];
      if (token.type === "link_open") depth++;
      else if (token.type === "link_close") depth--;
      if (token.type !== "text" || depth > 0 || !URL_START.test(token.content)) {
        out.push(token);
        continue;
      }
      const urls = urlsIn(token.content, children[i - 1], children.slice(i + 1));
      if (urls === null) {
        env.unread = true;
        return;
      }
      const chars = [...token.content];
      let at = 0;
      const text = (content: string) => {
        if (content === "") return;
        const piece = new state.Token("text", "", 0);
        piece.content = content;
        out.push(piece);
      };
      for (const [start, end, href] of urls) {
        text(chars.slice(at, start).join(""));
        const open = new state.Token("link_open", "a", 1);
        open.attrs = [["href", md.normalizeLink(href)]];
        out.push(open);
        text(chars.slice(start, end).join(""));
        out.push(new state.Token("link_close", "a", -1));
        at = end;
      }
      text(chars.slice(at).join(""));
    }
    inline.children = out;
  }
}

md.core.ruler.push("view_blocks", (state) => viewBlocks(state, state.env as Env));
md.core.ruler.push("task_items", (state) => taskItems(state, state.env as Env));
md.core.ruler.push("literal_links", (state) => literalLinks(state, state.env as Env));

/** markdown-it's markup of `text` with the view's reading, or null when it is micromark's to read. */
function markdownItHtml(text: string): string | null {
  if (LEFT_TO_MICROMARK.test(text)) return null;
  const env: Env = {};
  const tokens = md.parse(text, env);
  if (env.unread) return null;
  return md.renderer.render(tokens, md.options, env);
}

// ---------------------------------------------------------------------------

// Every text and attribute of both writers' markup is escaped (&, <, >, "),
// so the only tags in it are their own: these find them.
const URL_ATTRIBUTE = /<(a href|img src)="([^"]*)"( title="[^"]*")?/g;
const UNESCAPED: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"' };
const unescapeAttribute = (value: string) => value.replace(/&(?:amp|lt|gt|quot);/g, (entity) => UNESCAPED[entity]);

/** The view's attributes of a link (its target for the link handling, a new window; no title) and its URL rule. */
function viewUrls(html: string): string {
  return html.replace(URL_ATTRIBUTE, (_, start: string, value: string, title: string | undefined) => {
    const url = escapeMarkup(safeUrl(unescapeAttribute(value)));
    if (start === "a href") return `<a href="${url}" data-link-target="${url}" target="_blank" rel="noreferrer"`;
    // An emptied picture address is left out, as the view leaves it out.
    return (url === "" ? "<img" : `<img src="${url}"`) + (title ?? "");
  });
}

/**
 * The markup the view draws for an answer's Markdown `text`: from the quick
 * writer when it takes each of the text's runs of blocks (as the view reads
 * them), else from markdown-it or micromark, read whole in one pass (their
 * setup is a good part of their cost on a run of a few lines).
 */
export function markdownHtml(text: string): string {
  let html = "";
  for (const run of markdownBlocks(text)) {
    const quick = plainMarkdownHtml(run);
    if (quick === null) {
      const read = markdownItHtml(text);
      return read !== null ? viewUrls(read) : taskListClasses(viewUrls(micromark(text, MICROMARK)));
    }
    html += quick;
  }
  return html;
}

/** markdown-it's markup of `text` as the view draws it, or null where micromark reads it; for tests. */
export function markdownItMarkup(text: string): string | null {
  const read = markdownItHtml(text);
  return read === null ? null : viewUrls(read);
}
