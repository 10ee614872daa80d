// The middle column: header, the conversation (or its loading skeleton, or
// the empty state), the scroll-to-bottom control and the link handling of
// the conversation's links; the composer dock sits below.

import { ArrowDown } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { incrementalConversationDisplay } from "../../lib/conversation-display";
import { isAgentKind } from "../../lib/kinds";
import type { ThreadItem, ThreadState } from "../../lib/thread-model";
import {
  ConversationComposer,
  type ConversationComposerActions,
  type UserMessageEdit,
} from "../composer/ConversationComposer";
import { later } from "../common/later";
import { usePageContext } from "../page-context";
import { usePage } from "../use-page";
import { ConversationHeader } from "./ConversationHeader";
import { ConversationSkeleton, EmptyConversation } from "./ConversationPlaceholders";
import { LinkTargets } from "./LinkTargets";
import type { ImagePreviewRequest } from "./local-files";
import { MessageList } from "./MessageList";
import { SelectionPopover } from "./SelectionPopover";
import type { ItemContext } from "./ThreadItemView";
import { useConversationLinks } from "./use-conversation-links";
import { scrollWithin, useFollowBottom } from "./use-follow-bottom";
import { useForkDialog, type ForkRequest } from "./use-fork-dialog";
import { useInAppBrowser } from "./use-in-app-browser";

export type { ForkRequest } from "./use-fork-dialog";

const ForkDialog = later("ForkDialog");
const ImagePreviewDialog = later("ImagePreviewDialog");

export interface ConversationPaneProps {
  /** The picture beside the agent's rows. */
  agentAvatar: string;
  thread: ThreadState | null;
  loading: boolean;
  isMobile: boolean;
  focusRequest: number;
  mobileTasksOpen: boolean;
  mobileActivityOpen: boolean;
  taskNoticeCount: number;
  activityNoticeCount: number;
  running: boolean;
  forkRequest?: ForkRequest | null;
  onToggleMobileTasks: () => void;
  onToggleMobileActivity: () => void;
  onRequestNewThread: () => void;
  /** Opens the share dialog for the shown conversation, starting at a turn. */
  onRequestShare: (turnId: string) => void;
}

/**
 * What the list draws, and the context its rows share. While a conversation
 * opens, the shown record is its list entry, which may grow turn by turn as
 * the agent replays its history: nothing of it is drawn. While an answer
 * streams, only its turn is read again.
 */
function useConversationDisplay(
  thread: ThreadState | null,
  loading: boolean,
  agentAvatar: string,
  onPreviewImage: (request: ImagePreviewRequest) => void,
) {
  const [displayOf] = useState(incrementalConversationDisplay);
  const display = useMemo(() => displayOf(loading ? null : thread), [displayOf, loading, thread]);
  const cwd = thread?.cwd ?? "";
  const pathsKey = display.sessionFilePaths.join("\n");
  const context: ItemContext = useMemo(
    () => ({
      agentAvatar,
      cwd,
      sessionFilePaths: pathsKey ? pathsKey.split("\n") : [],
      onPreviewImage,
    }),
    [agentAvatar, cwd, pathsKey, onPreviewImage],
  );
  return { display, context, cwd };
}

function ScrollToBottom({ scrollArea }: { scrollArea: HTMLElement }) {
  return (
    <div className="scroll-to-bottom-control">
      <button
        type="button"
        title="滚动到最新消息"
        aria-label="滚动到最新消息"
        onClick={() => scrollWithin(scrollArea, scrollArea.scrollHeight)}
      >
        <ArrowDown size={15} aria-hidden="true" />
      </button>
    </div>
  );
}

export function ConversationPane(props: ConversationPaneProps) {
  const { thread, loading, agentAvatar } = props;
  const { page } = usePageContext();
  const connection = usePage(page, (f) => f.connection);
  const connectedKinds = usePage(page, (f) => f.connectedKinds);
  const [scrollArea, setScrollArea] = useState<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const links = useConversationLinks();
  const browser = useInAppBrowser(thread?.id);
  const [imagePreview, setImagePreview] = useState<ImagePreviewRequest | null>(null);
  const [editRequest, setUserEdit] = useState<{ edit: UserMessageEdit; item: ThreadItem } | null>(null);
  const endUserEdit = useCallback(() => setUserEdit(null), []);
  const threadId = thread?.id;
  const composer = useRef<ConversationComposerActions>(null);
  const suggest = useCallback((text: string) => composer.current?.setText(text), []);
  // A user-message edit belongs to the conversation it came from.
  const userEdit = editRequest && editRequest.edit.threadId === threadId ? editRequest : null;

  const { display, context, cwd } = useConversationDisplay(thread, loading, agentAvatar, setImagePreview);

  const { showControl, measure, mayFollow } = useFollowBottom({
    scrollArea,
    list: listRef,
    hasList: display.entries.length > 0,
    loading,
    signature: display.signature,
    threadId,
  });

  // While an answer streams, older turns come in only for a reader who has scrolled up from the newest rows.
  useEffect(() => {
    page.setReaderAway(showControl);
    return () => page.setReaderAway(false);
  }, [page, showControl]);

  const empty = !loading && display.entries.length === 0 && !display.showThinking;
  const kind = thread && isAgentKind(thread.provider) ? thread.provider : page.state.settings.provider;
  // Forking and editing wait while the input form is taken: a question open, a send or a queued-prompt edit.
  const [inputTaken, setInputTaken] = useState(false);
  const [quoteBlocked, setQuoteBlocked] = useState(false);
  const canFork = kind === "codex" && connection === "connected" && !loading && userEdit === null && !inputTaken;
  const forks = useForkDialog({ page, thread, kind, canFork, request: props.forkRequest, endUserEdit });
  const fork = forks.fork;
  const forkFromAnswer = useCallback((_item: ThreadItem, turnId: string) => fork(turnId), [fork]);
  // Like the fork button, the share button keeps its callback while the conversation streams.
  const requestShare = useRef(props.onRequestShare);
  useLayoutEffect(() => {
    requestShare.current = props.onRequestShare;
  });
  const shareFromAnswer = useCallback((turnId: string) => requestShare.current(turnId), []);
  const editUserMessage = useCallback(
    (item: ThreadItem, turnId: string) => {
      if (!threadId) return;
      setUserEdit({ edit: { threadId, itemId: item.id, turnId }, item });
    },
    [threadId],
  );

  return (
    <main className={`conversation-pane ${loading ? "is-loading-thread" : ""}`.trim()} aria-busy={loading}>
      <ConversationHeader
        thread={thread}
        mobileTasksOpen={props.mobileTasksOpen}
        mobileActivityOpen={props.mobileActivityOpen}
        taskNoticeCount={props.taskNoticeCount}
        activityNoticeCount={props.activityNoticeCount}
        onToggleMobileTasks={props.onToggleMobileTasks}
        onToggleMobileActivity={props.onToggleMobileActivity}
        onRequestNewThread={props.onRequestNewThread}
        onScrollToTop={() => scrollArea && scrollWithin(scrollArea, 0)}
      />
      <div
        className="conversation-scroll"
        id="conversation-scroll"
        ref={setScrollArea}
        onScroll={measure}
        onClick={links.onLinkClick}
      >
        {loading ? (
          <ConversationSkeleton scrollArea={scrollArea} />
        ) : empty ? (
          <EmptyConversation onSuggest={suggest} />
        ) : (
          <div ref={listRef}>
            <MessageList
              key={threadId}
              scrollArea={scrollArea}
              mayFollow={mayFollow}
              display={display}
              context={context}
              canFork={canFork}
              onFork={forkFromAnswer}
              onShare={shareFromAnswer}
              canEditUserMessage={canFork}
              onEditUserMessage={editUserMessage}
            />
          </div>
        )}
      </div>
      {showControl && scrollArea && <ScrollToBottom scrollArea={scrollArea} />}
      <ConversationComposer
        thread={thread}
        loading={loading}
        isMobile={props.isMobile}
        onOpenBrowser={props.isMobile ? () => browser.openAt() : undefined}
        focusRequest={props.focusRequest + forks.forkedCount}
        onRequestNewThread={props.onRequestNewThread}
        onFork={fork}
        onInputTakenChange={setInputTaken}
        onQuoteBlockedChange={setQuoteBlocked}
        userEdit={userEdit}
        onEndUserEdit={endUserEdit}
        actions={composer}
      />
      <SelectionPopover
        scrollArea={scrollArea}
        quoteDisabled={connection !== "connected" || loading || quoteBlocked}
        canFork={canFork}
        forkUnsupportedTitle={kind === "cursor" ? "Cursor Agent ACP 不支持会话分叉" : undefined}
        onQuote={(text) => composer.current?.quote(text)}
        onFork={fork}
      />
      {forks.shown && (
        <ForkDialog
          draft={forks.shown.draft}
          threadKind={kind}
          connected={connectedKinds}
          configs={page.state.settings.providerConfigs}
          models={(k) => page.modelsFor(k)}
          forking={forks.forking}
          onChange={forks.change}
          onSubmit={forks.submit}
          onClose={forks.close}
        />
      )}
      <LinkTargets
        links={links}
        browser={browser}
        isMobile={props.isMobile}
        cwd={cwd}
        sessionPaths={context.sessionFilePaths}
      />
      {imagePreview && (
        <ImagePreviewDialog key={imagePreview.url} request={imagePreview} onClose={() => setImagePreview(null)} />
      )}
    </main>
  );
}
