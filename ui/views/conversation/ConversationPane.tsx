// The middle column: header, the conversation (or its loading skeleton, or
// the empty state), the scroll-to-bottom control and the link handling of
// the conversation's links; the composer dock sits below.

import { ArrowDown, PanelLeft, PanelRight, Plus, Sparkles } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";

import { incrementalConversationDisplay, threadTitle } from "../../lib/conversation-display";
import { isAgentKind } from "../../lib/kinds";
import { localLinkTarget } from "../../lib/links";
import type { ThreadItem, ThreadState } from "../../lib/thread-model";
import { defaultForkDraft, type ForkDraft } from "../../lib/fork-choices";
import {
  ConversationComposer,
  type ConversationComposerActions,
  type UserMessageEdit,
} from "../composer/ConversationComposer";
import { ForkDialog } from "../composer/ForkDialog";
import { usePageContext } from "../page-context";
import { usePage } from "../use-page";
import { InAppBrowser } from "./InAppBrowser";
import { ExternalLinkMenu, LocalFileMenu } from "./LinkMenus";
import { MessageList } from "./MessageList";
import { FilePreviewDialog, ImagePreviewDialog, type ImagePreviewRequest, type LocalFilePreview } from "./previews";
import { SelectionPopover } from "./SelectionPopover";
import type { ItemContext } from "./ThreadItemView";
import { BLANK } from "../../lib/in-app-browser";

const NEW_CONVERSATION = "__new-conversation__";

export const SUGGESTIONS = ["检查项目并修复问题", "实现当前需求", "审查最近的代码改动"];
const FOLLOW_BLOCKERS = '.modal-backdrop, .project-context-menu, [aria-modal="true"]';

/** The activity pane's request for the fork dialog; a new id is a new request. */
export interface ForkRequest {
  id: number;
  sourceItemId: string;
  lastTurnId: string | null;
}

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

/** Placeholder rows that fill the visible height: 3 to 32. */
export function skeletonRowCount(available: number, rowHeight: number, gap: number): number {
  const count = Math.ceil((Math.max(0, available) + gap) / (rowHeight + gap));
  return Math.min(32, Math.max(3, Number.isFinite(count) ? count : 3));
}

function Skeleton({ scrollArea }: { scrollArea: HTMLDivElement | null }) {
  const [rows, setRows] = useState(3);
  const own = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const skeleton = own.current;
    if (!scrollArea || !skeleton) return;
    const measure = () => {
      const style = getComputedStyle(skeleton);
      const padding = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
      const gap = parseFloat(style.rowGap) || 0;
      const present = [...skeleton.children] as HTMLElement[];
      const height = present.length > 0 ? present.reduce((s, r) => s + r.offsetHeight, 0) / present.length : 52;
      setRows(skeletonRowCount((scrollArea.clientHeight - padding) * 0.85, height || 52, gap));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(scrollArea);
    observer.observe(skeleton);
    return () => observer.disconnect();
  }, [scrollArea]);
  return (
    <div className="conversation-skeleton" role="status" aria-label="正在加载会话详情" ref={own}>
      {Array.from({ length: rows }, (_, i) => {
        const user = i % 3 === 1;
        const lines = user ? 2 : i % 3 === 2 ? 4 : 3;
        return (
          <div className={`conversation-skeleton-message ${user ? "is-user" : ""}`.trim()} key={i}>
            {!user && <span className="conversation-skeleton-avatar" />}
            <div className="conversation-skeleton-lines">
              {Array.from({ length: lines }, (_, j) => (
                <i key={j} />
              ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}

/**
 * Scrolls smoothly to `top` when it is near; from far away it jumps, since the
 * rows on the way are not drawn and a smooth scroll through them would stall.
 */
function scrollWithin(area: HTMLElement, top: number) {
  const far = Math.abs(top - area.scrollTop) > 3 * area.clientHeight;
  area.scrollTo({ top, behavior: far ? "instant" : "smooth" });
}

const badgeText = (n: number) => (n > 99 ? "99+" : String(n));

export function ConversationPane(props: ConversationPaneProps) {
  const { thread, loading, agentAvatar } = props;
  const { page } = usePageContext();
  const connection = usePage(page, (f) => f.connection);
  const connectedKinds = usePage(page, (f) => f.connectedProviders);
  const [scrollArea, setScrollArea] = useState<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const [showControl, setShowControl] = useState(false);
  const [externalUrl, setExternalUrl] = useState<string | null>(null);
  // The in-app browser (phone): open or not, and the last address of each conversation.
  const [browserOpen, setBrowserOpen] = useState(false);
  const [browserAddresses] = useState(() => new Map<string, string>());
  const [browserUrl, setBrowserUrl] = useState(BLANK);
  const [localPath, setLocalPath] = useState<string | null>(null);
  const [filePreview, setFilePreview] = useState<{ preview: LocalFilePreview; sourcePath: string } | null>(null);
  const [imagePreview, setImagePreview] = useState<ImagePreviewRequest | null>(null);
  const [editRequest, setUserEdit] = useState<{ edit: UserMessageEdit; item: ThreadItem } | null>(null);
  const threadId = thread?.id;
  const composer = useRef<ConversationComposerActions>(null);
  const suggest = useCallback((text: string) => composer.current?.setText(text), []);
  // A user-message edit belongs to the conversation it came from.
  const userEdit = editRequest && editRequest.edit.threadId === threadId ? editRequest : null;

  // While a conversation opens, the shown record is its list entry, which may
  // grow turn by turn as the agent replays its history: nothing of it is drawn.
  // While an answer streams, only its turn is read again.
  const [displayOf] = useState(incrementalConversationDisplay);
  const display = useMemo(() => displayOf(loading ? null : thread), [displayOf, loading, thread]);
  const cwd = thread?.cwd ?? "";
  const pathsKey = display.sessionFilePaths.join("\n");
  const context: ItemContext = useMemo(
    () => ({
      agentAvatar,
      cwd,
      sessionFilePaths: pathsKey ? pathsKey.split("\n") : [],
      onPreviewImage: setImagePreview,
    }),
    [agentAvatar, cwd, pathsKey],
  );

  // Distance from the bottom decides whether the control shows.
  const measure = useCallback(() => {
    const area = scrollArea;
    if (!area) return;
    const distance = Math.max(0, area.scrollHeight - area.scrollTop - area.clientHeight);
    setShowControl(distance > 100 && !loading);
  }, [scrollArea, loading]);
  const hasList = display.entries.length > 0;
  useEffect(() => {
    if (!scrollArea) return;
    const first = requestAnimationFrame(measure);
    const observer = new ResizeObserver(measure);
    observer.observe(scrollArea);
    if (listRef.current) observer.observe(listRef.current);
    window.addEventListener("resize", measure);
    return () => {
      cancelAnimationFrame(first);
      observer.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [scrollArea, measure, hasList]);

  // Following the conversation: jump to the bottom unless the reader scrolled up.
  useEffect(() => {
    if (!scrollArea || loading || showControl) return;
    const frame = requestAnimationFrame(() => {
      if (document.querySelector(FOLLOW_BLOCKERS)) return;
      scrollArea.scrollTop = scrollArea.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [scrollArea, display.signature, thread?.id, loading, showControl]);

  // Whether the list may keep to its bottom while its rows grow or are measured (the fork dialog is a modal too).
  const mayFollow = useCallback(() => !document.querySelector(FOLLOW_BLOCKERS), []);

  const onLinkClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as Element).closest?.("a[href]") as HTMLAnchorElement | null;
    if (!link) return;
    const target = link.getAttribute("data-link-target") ?? link.getAttribute("href") ?? "";
    const path = localLinkTarget(target);
    if (path !== undefined) {
      event.preventDefault();
      window.getSelection()?.removeAllRanges();
      setExternalUrl(null);
      setLocalPath(path);
      return;
    }
    let url: URL;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if ((url.protocol === "http:" || url.protocol === "https:") && url.origin !== window.location.origin) {
      event.preventDefault();
      window.getSelection()?.removeAllRanges();
      setLocalPath(null);
      setExternalUrl(url.href);
    }
  };

  const browserKey = thread?.id ?? NEW_CONVERSATION;
  const closeBrowser = useCallback(() => setBrowserOpen(false), []);
  const openBrowser = useCallback(
    (address?: string) => {
      if (address) browserAddresses.set(browserKey, address);
      setBrowserUrl(browserAddresses.get(browserKey) ?? BLANK);
      setBrowserOpen(true);
    },
    [browserKey, browserAddresses],
  );
  // Another conversation while the browser is open: its own last address.
  const [browserFor, setBrowserFor] = useState(browserKey);
  if (browserFor !== browserKey) {
    setBrowserFor(browserKey);
    if (browserOpen) setBrowserUrl(browserAddresses.get(browserKey) ?? BLANK);
  }

  const unassociated = !thread || thread.unassociatedProject || thread.ephemeral || !cwd.trim();
  const subtitle = thread && !unassociated ? cwd : thread ? "未关联项目的会话" : "新建会话后开始任务";
  const empty = !loading && display.entries.length === 0 && !display.showThinking;
  const kind = thread && isAgentKind(thread.provider) ? thread.provider : page.state.settings.provider;
  // Forking and editing wait while the input form is taken: a question open, a send or a queued-prompt edit.
  const [inputTaken, setInputTaken] = useState(false);
  const canFork = kind === "codex" && connection === "connected" && !loading && userEdit === null && !inputTaken;
  const [forkedFocus, setForkedFocus] = useState(0);
  const [forkDialog, setForkDialog] = useState<{
    threadId: string;
    lastTurnId: string | null;
    draft: ForkDraft;
  } | null>(null);
  const [forking, setForking] = useState(false);
  // The answers' fork and share buttons keep their callbacks while the
  // conversation streams, so that the footers are not drawn again: they read
  // the latest conversation when clicked.
  const latest = useRef({ thread, kind, canFork, onRequestShare: props.onRequestShare });
  useLayoutEffect(() => {
    latest.current = { thread, kind, canFork, onRequestShare: props.onRequestShare };
  });
  const fork = useCallback(
    (lastTurnId: string | null) => {
      const { thread, kind, canFork } = latest.current;
      if (!thread || !canFork) return;
      setUserEdit(null);
      setForkDialog((open) =>
        open && open.threadId === thread.id && open.lastTurnId === lastTurnId
          ? open
          : {
              threadId: thread.id,
              lastTurnId,
              draft: defaultForkDraft(thread, kind, page.state.settings, page.modelsFor(kind)),
            },
      );
    },
    [page],
  );
  const forkFromAnswer = useCallback((_item: ThreadItem, turnId: string) => fork(turnId), [fork]);
  const shareFromAnswer = useCallback((turnId: string) => latest.current.onRequestShare(turnId), []);
  // Each fork request of the activity pane is taken once.
  const forkRequest = props.forkRequest;
  const takenForkRequest = useRef(forkRequest?.id ?? 0);
  useEffect(() => {
    if (!forkRequest || forkRequest.id === takenForkRequest.current) return;
    takenForkRequest.current = forkRequest.id;
    fork(forkRequest.lastTurnId);
  }, [forkRequest, fork]);
  const submitFork = async (lastTurnId: string | null, draft: ForkDraft) => {
    setForkDialog(null);
    setForking(true);
    try {
      const forked = await page.forkThread(lastTurnId, {
        provider: draft.provider,
        ...(draft.modelProvider ? { modelProvider: draft.modelProvider } : {}),
        ...(draft.model ? { model: draft.model } : {}),
      });
      if (forked) {
        setUserEdit(null);
        setForkedFocus((n) => n + 1);
      }
    } finally {
      setForking(false);
    }
  };
  const shownForkDialog = forkDialog && forkDialog.threadId === threadId ? forkDialog : null;
  const editUserMessage = useCallback(
    (item: ThreadItem, turnId: string) => {
      if (!threadId) return;
      setUserEdit({ edit: { threadId, itemId: item.id, turnId }, item });
    },
    [threadId],
  );

  return (
    <main className={`conversation-pane ${loading ? "is-loading-thread" : ""}`.trim()} aria-busy={loading}>
      <header className="conversation-header">
        <button
          type="button"
          className="mobile-header-action"
          title={props.taskNoticeCount > 0 ? `任务，${props.taskNoticeCount} 个未读结果` : "任务"}
          aria-label={`${props.mobileTasksOpen ? "收起" : "展开"}任务侧边栏${props.taskNoticeCount > 0 ? `，${props.taskNoticeCount} 个未读结果` : ""}`}
          aria-controls="task-sidebar"
          onClick={props.onToggleMobileTasks}
        >
          <PanelLeft size={16} aria-hidden="true" />
          {props.taskNoticeCount > 0 && <i>{badgeText(props.taskNoticeCount)}</i>}
        </button>
        <div
          className="conversation-title"
          title="双击滚动到顶部"
          onDoubleClick={() => scrollArea && scrollWithin(scrollArea, 0)}
        >
          <h1>{threadTitle(thread)}</h1>
          <p title={thread && !unassociated ? cwd : undefined}>{subtitle}</p>
        </div>
        <div className="conversation-header-actions">
          <button
            type="button"
            className="mobile-new-thread-action"
            title="新建会话"
            aria-label="新建会话"
            onClick={props.onRequestNewThread}
          >
            <Plus size={16} aria-hidden="true" />
          </button>
          <button
            type="button"
            className={`mobile-activity-action ${props.mobileActivityOpen ? "is-active" : ""}`.trim()}
            title={props.mobileActivityOpen ? "收起右侧边栏" : "展开右侧边栏"}
            aria-label={props.mobileActivityOpen ? "收起右侧边栏" : "展开右侧边栏"}
            aria-controls="activity-panel"
            onClick={props.onToggleMobileActivity}
          >
            <PanelRight size={16} aria-hidden="true" />
            {props.activityNoticeCount > 0 && <i>{props.activityNoticeCount}</i>}
          </button>
        </div>
      </header>
      <div
        className="conversation-scroll"
        id="conversation-scroll"
        ref={setScrollArea}
        onScroll={measure}
        onClick={onLinkClick}
      >
        {loading ? (
          <Skeleton scrollArea={scrollArea} />
        ) : empty ? (
          <div className="empty-conversation">
            <span className="empty-mark">
              <Sparkles size={22} aria-hidden="true" />
            </span>
            <h2>交给 Quellmar</h2>
            <div className="prompt-suggestions">
              {SUGGESTIONS.map((text) => (
                <button type="button" key={text} onClick={() => suggest(text)}>
                  {text}
                </button>
              ))}
            </div>
          </div>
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
      {showControl && (
        <div className="scroll-to-bottom-control">
          <button
            type="button"
            title="滚动到最新消息"
            aria-label="滚动到最新消息"
            onClick={() => scrollArea && scrollWithin(scrollArea, scrollArea.scrollHeight)}
          >
            <ArrowDown size={15} aria-hidden="true" />
          </button>
        </div>
      )}
      <ConversationComposer
        thread={thread}
        loading={loading}
        isMobile={props.isMobile}
        onOpenBrowser={props.isMobile ? () => openBrowser() : undefined}
        focusRequest={props.focusRequest + forkedFocus}
        onRequestNewThread={props.onRequestNewThread}
        onFork={fork}
        onInputTakenChange={setInputTaken}
        userEdit={userEdit}
        onEndUserEdit={() => setUserEdit(null)}
        actions={composer}
      />
      <SelectionPopover
        scrollArea={scrollArea}
        quoteDisabled={connection !== "connected" || loading}
        canFork={canFork}
        forkUnsupportedTitle={kind === "cursor" ? "Cursor Agent ACP 不支持会话分叉" : undefined}
        onQuote={(text) => composer.current?.quote(text)}
        onFork={fork}
      />
      {shownForkDialog && (
        <ForkDialog
          draft={shownForkDialog.draft}
          threadKind={kind}
          connected={connectedKinds}
          configs={page.state.settings.providerConfigs}
          models={(k) => page.modelsFor(k)}
          forking={forking}
          onChange={(draft) => setForkDialog({ ...shownForkDialog, draft })}
          onSubmit={(draft) => void submitFork(shownForkDialog.lastTurnId, draft)}
          onClose={() => setForkDialog(null)}
        />
      )}
      {externalUrl && (
        <ExternalLinkMenu
          url={externalUrl}
          onClose={() => setExternalUrl(null)}
          onOpenInApp={props.isMobile ? openBrowser : undefined}
        />
      )}
      {browserOpen && props.isMobile && (
        <InAppBrowser
          url={browserUrl}
          isMobile={props.isMobile}
          onClose={closeBrowser}
          onUrlChange={(address) => browserAddresses.set(browserKey, address)}
        />
      )}
      {localPath && (
        <LocalFileMenu
          path={localPath}
          cwd={cwd}
          sessionPaths={context.sessionFilePaths}
          onPreview={(preview, sourcePath) => setFilePreview({ preview, sourcePath })}
          onClose={() => setLocalPath(null)}
        />
      )}
      {filePreview && (
        <FilePreviewDialog
          preview={filePreview.preview}
          sourcePath={filePreview.sourcePath}
          onClose={() => setFilePreview(null)}
        />
      )}
      {imagePreview && (
        <ImagePreviewDialog key={imagePreview.url} request={imagePreview} onClose={() => setImagePreview(null)} />
      )}
    </main>
  );
}
