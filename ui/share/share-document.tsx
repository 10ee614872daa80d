// The share page: one static, read-only HTML document of a conversation, with
// the application stylesheet and the default avatar inside it (once, in the
// stylesheet, however many answers show it). The page holds
// no script and loads nothing; every text from the conversation is escaped by
// the static renderer, and agent Markdown never carries raw HTML.

import { renderToStaticMarkup } from "react-dom/server";

import avatarDataUrl from "../assets/quellmar-yellow-duck-avatar.png?inline";
import { formatDateTime } from "../lib/conversation-display";
import { DEFAULT_SHARE_TITLE } from "../lib/share-thread";
import type { ThreadItem, ThreadState } from "../lib/thread-model";
import stylesheet from "../styles/index.css?inline";
import { ThreadItemView, type ItemContext } from "../views/conversation/ThreadItemView";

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

function SharePage({ snapshot, sharedAt }: { snapshot: ShareSnapshot; sharedAt: string }) {
  const title = shareTitle(snapshot);
  const messages = sharedMessages(snapshot);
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
                <span>{`${messages.length} 条历史消息`}</span>
                {snapshot.provider ? <span>{`Provider：${snapshot.provider}`}</span> : null}
                <span>{`分享于 ${sharedAt}`}</span>
              </div>
              <small>这是发送者创建的只读历史快照，不会随原会话继续更新。</small>
            </header>
            <section className="share-conversation" aria-label="会话正文">
              <div className="message-list">
                {messages.map(({ item, turnId }) => (
                  <ThreadItemView
                    key={`${turnId}\u0000${item.id}`}
                    item={item}
                    turnId={turnId}
                    context={SHARE_CONTEXT}
                    canEditUserMessage={false}
                  />
                ))}
              </div>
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
  return `<!doctype html>${renderToStaticMarkup(<SharePage snapshot={snapshot} sharedAt={sharedAt} />)}`;
}
