// The share page: one static, read-only HTML document of a conversation, with
// the application stylesheet and the default avatar inside it (once, in the
// stylesheet, however many answers show it). The page holds
// no script and loads nothing; every text from the conversation is escaped,
// and agent Markdown never carries raw HTML.
//
// The rows are the conversation view's own. An answer's Markdown is written
// straight as the HTML the view draws for it (./answer-markup), at a fraction
// of the view's reader's cost. An answer's row
// is kept with the answer's record once drawn, so a conversation whose
// answers were read ahead (while the share dialog is open) is rendered
// without reading any Markdown.

import { renderToStaticMarkup } from "react-dom/server";

import avatarDataUrl from "../assets/quellmar-yellow-duck-avatar.png?inline";
import { formatDateTime } from "../lib/conversation-display";
import { isObject, isText } from "../lib/json";
import { escapeMarkup } from "../lib/plain-markdown";
import { DEFAULT_SHARE_TITLE } from "../lib/share-thread";
import type { ThreadItem, ThreadState } from "../lib/thread-model";
import { joinedText, parseResponseAnnotations, userMessageAttachments, visibleUserText } from "../lib/user-message";
import stylesheet from "../styles/index.css?inline";
import { ThreadItemView, itemElementId, type ItemContext } from "../views/conversation/ThreadItemView";
import { markdownHtml } from "./answer-markup";

/** What the page reads of the conversation. */
export type ShareSnapshot = Pick<ThreadState, "name" | "preview" | "provider" | "turns">;

interface SharedMessage {
  item: ThreadItem;
  turnId: string;
}

// The rows are the conversation view's own, with nothing on the machine to
// reach: no working folder, no session files, pictures that open nothing.

const SHARE_CONTEXT: ItemContext = {
  agentAvatar: "",
  cwd: "",
  sessionFilePaths: [],
  onPreviewImage: () => {},
};

// Every answer's avatar, drawn from the one copy of the picture.
const AVATAR_RULE = `.share-document .agent-avatar{background:#ffffff url("${avatarDataUrl}") center/cover no-repeat}`;

// Each answer's row as HTML, by its record (records are never changed in place).
const answerRows = new WeakMap<ThreadItem, { turnId: string; html: string }>();

// An answer's row is the same for every answer but for the answer's id, its
// turn's id and its text, and so is the row of a prompt that is its text
// alone: each is drawn once around a stand-in for the three (plain words,
// which the renderer writes unchanged), then filled in for every message. The
// pieces of a drawing alternate: markup, a stand-in in its place, markup, ...
const STAND_IN = { id: "quellmarrowid", turnId: "quellmarrowturn", text: "quellmarrowtext" };
const ELEMENT_ID = itemElementId(STAND_IN.id);
// Where an answer's Markdown goes: the paragraph its stand-in reads as.
const ANSWER_BODY = `<p>${STAND_IN.text}</p>`;

function drawnAround(item: ThreadItem, body: string): string[] {
  const row = renderToStaticMarkup(
    <ThreadItemView item={item} turnId={STAND_IN.turnId} context={SHARE_CONTEXT} canEditUserMessage={false} />,
  );
  return row.split(new RegExp(`(${[ELEMENT_ID, STAND_IN.id, STAND_IN.turnId, body].join("|")})`));
}

let answerPieces: string[] | undefined;
let promptPieces: string[] | undefined;

function filledIn(pieces: string[], { item, turnId }: SharedMessage, body: () => string): string {
  let html = pieces[0];
  for (let i = 1; i < pieces.length; i += 2) {
    const place = pieces[i];
    if (place === ELEMENT_ID) html += escapeMarkup(itemElementId(item.id));
    else if (place === STAND_IN.id) html += escapeMarkup(item.id);
    else if (place === STAND_IN.turnId) html += escapeMarkup(turnId);
    else html += body();
    html += pieces[i + 1];
  }
  return html;
}

function answerRowHtml(message: SharedMessage): string {
  answerPieces ??= drawnAround({ type: "agentMessage", id: STAND_IN.id, text: STAND_IN.text }, ANSWER_BODY);
  const { item, turnId } = message;
  const html = filledIn(answerPieces, message, () => markdownHtml(isText(item.text) ? item.text : ""));
  answerRows.set(item, { turnId, html });
  return html;
}

/** The text of a prompt drawn as that text alone (no pictures, quoted passages or files), or null. */
function plainPromptText(item: ThreadItem): string | null {
  const content = item.content;
  if (!Array.isArray(content) || !content.every((part) => isObject(part) && part.type === "text")) return null;
  if (parseResponseAnnotations(joinedText(item)).annotations.length > 0) return null;
  if (userMessageAttachments(item).length > 0) return null;
  return visibleUserText(item) || null;
}

function promptRowHtml(message: SharedMessage, text: string): string {
  promptPieces ??= drawnAround(
    { type: "userMessage", id: STAND_IN.id, content: [{ type: "text", text: STAND_IN.text }] },
    STAND_IN.text,
  );
  return filledIn(promptPieces, message, () => escapeMarkup(text));
}

// Every row's markup begins with its element's opening tag, which no escaped
// text can hold.
const ROW_START = '<div class="message-row';

/**
 * The rows of `messages`: answers and plain prompts filled in, the other
 * prompts drawn in one pass of the static renderer (one pass for many rows
 * costs far less than a pass each); each answer's row is kept with its record.
 */
function drawRows(messages: SharedMessage[]): string[] {
  const rows = messages.map((message) => {
    if (message.item.type === "agentMessage") return answerRowHtml(message);
    const text = plainPromptText(message.item);
    return text === null ? undefined : promptRowHtml(message, text);
  });
  const prompts = messages.filter((_, i) => rows[i] === undefined);
  if (prompts.length === 0) return rows as string[];
  const markup = renderToStaticMarkup(
    <>
      {prompts.map(({ item, turnId }, i) => (
        <ThreadItemView key={i} item={item} turnId={turnId} context={SHARE_CONTEXT} canEditUserMessage={false} />
      ))}
    </>,
  );
  let drawn = prompts.length === 1 ? [markup] : markup.split(ROW_START).map((row) => ROW_START + row);
  if (prompts.length > 1 && (drawn.shift() !== ROW_START || drawn.length !== prompts.length)) {
    // A row drawn otherwise than expected: the rows one by one.
    drawn = prompts.map((prompt) => drawRows([prompt])[0]);
  }
  let next = 0;
  return rows.map((row) => row ?? drawn[next++]);
}

function keptRow({ item, turnId }: SharedMessage): string | undefined {
  const kept = item.type === "agentMessage" ? answerRows.get(item) : undefined;
  return kept && kept.turnId === turnId ? kept.html : undefined;
}

// Where the rows go in the page; no text of the conversation can make this
// markup, since the renderer escapes every text.
const ROWS = "\u0000rows\u0000";
const ROWS_MARKUP = `<div class="message-list">${ROWS}</div>`;

function sharedMessages(snapshot: ShareSnapshot): SharedMessage[] {
  const messages: SharedMessage[] = [];
  for (const turn of snapshot.turns) {
    for (const item of turn.items) {
      if (item.type === "userMessage" || item.type === "agentMessage") messages.push({ item, turnId: turn.id });
    }
  }
  return messages;
}

export function shareTitle(snapshot: Pick<ShareSnapshot, "name" | "preview">): string {
  return snapshot.name || snapshot.preview || DEFAULT_SHARE_TITLE;
}

function SharePage({ snapshot, count, sharedAt }: { snapshot: ShareSnapshot; count: number; sharedAt: string }) {
  const title = shareTitle(snapshot);
  return (
    <html className="share-document" lang="zh-CN">
      <head>
        <meta charSet="UTF-8" />
        <meta name="viewport" content="width=device-width, initial-scale=1.0, viewport-fit=cover" />
        <meta name="theme-color" content="#ffffff" />
        <meta name="color-scheme" content="light" />
        <title>{`${title} · Quellmar`}</title>
        {/* The one raw text of the page: the application's own stylesheet and the avatar. */}
        <style dangerouslySetInnerHTML={{ __html: `${stylesheet}\n${AVATAR_RULE}` }} />
      </head>
      <body>
        <div id="share-root">
          <main className="share-page">
            <header className="share-page-heading">
              <p>QUELLMAR · READ ONLY</p>
              <h1>{title}</h1>
              <div>
                <span>{`${count} 条历史消息`}</span>
                {snapshot.provider ? <span>{`Provider：${snapshot.provider}`}</span> : null}
                <span>{`分享于 ${sharedAt}`}</span>
              </div>
              <small>这是发送者创建的只读历史快照，不会随原会话继续更新。</small>
            </header>
            <section className="share-conversation" aria-label="会话正文">
              <div className="message-list">{ROWS}</div>
            </section>
            <footer className="share-page-footer">由 Quellmar 在局域网内分享</footer>
          </main>
        </div>
      </body>
    </html>
  );
}

/** The whole share page of `snapshot`, shared now. Synchronous, no side effects. */
export function renderShareDocument(snapshot: ShareSnapshot): string {
  const sharedAt = formatDateTime(new Date());
  const messages = sharedMessages(snapshot);
  const page = renderToStaticMarkup(<SharePage snapshot={snapshot} count={messages.length} sharedAt={sharedAt} />);
  const at = page.indexOf(ROWS_MARKUP);
  const rows = messages.map(keptRow);
  const missing = messages.filter((_, i) => rows[i] === undefined);
  const drawn = missing.length > 0 ? drawRows(missing) : [];
  let next = 0;
  const html = rows.map((row) => row ?? drawn[next++]).join("");
  return `<!doctype html>${page.slice(0, at)}<div class="message-list">${html}</div>${page.slice(at + ROWS_MARKUP.length)}`;
}

/**
 * Reads the answers of `snapshot` ahead of its rendering, a slice at a time
 * between which the page stays free; stops early once `stale` says so.
 */
export async function readShareAnswers(snapshot: ShareSnapshot, stale: () => boolean = () => false): Promise<void> {
  let sliceStart = performance.now();
  for (const message of sharedMessages(snapshot)) {
    if (message.item.type !== "agentMessage") continue;
    if (performance.now() - sliceStart > 8) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (stale()) return;
      sliceStart = performance.now();
    }
    if (keptRow(message) === undefined) answerRowHtml(message);
  }
}
