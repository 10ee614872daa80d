// The application shell: task list, conversation and activity pane side by
// side with their stored widths and resizers (one pane at a time with side
// drawers on narrow windows), the composer focus shortcut and the page-wide
// suppression of the browser's own context menu.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";

import { isAgentKind, type AgentKind } from "../../lib/kinds";
import {
  clampWidth,
  defaultWidth,
  fitPanelWidths,
  PANEL_WIDTHS_KEY,
  readPanelWidths,
  sideMaximum,
  type PanelSide,
  type PanelWidths,
} from "../../lib/panel-widths";
import { isEditableTarget, matchesShortcut } from "../../lib/shortcuts";
import { lastTurn } from "../../lib/thread-model";
import type { PageState } from "../../state/page-state";
import { readMobilePane, writeMobilePane, type MobilePane } from "../../state/settings-store";
import { ActivityPane } from "../activity/ActivityPane";
import { ConversationPane, type ForkRequest } from "../conversation/ConversationPane";
import { usePageContext } from "../page-context";
import { defaultAvatarUrl } from "../avatar";
import { later } from "../common/later";
import { useNarrow } from "../common/use-narrow";
import { settingsUi, useSettingsUi } from "../settings/settings-ui";
import type { ShareRequest } from "../share/ShareDialog";
import { TaskList, type NewThreadRequest } from "../tasks/TaskList";
import { usePage } from "../use-page";
import { modalOpen, PanelResizer } from "./PanelResizer";
import { useDrawerSwipe } from "./use-drawer-swipe";

const ShareDialog = later("ShareDialog");

function readStoredWidths(): PanelWidths {
  let stored: string | null;
  try {
    stored = localStorage.getItem(PANEL_WIDTHS_KEY);
  } catch {
    stored = null;
  }
  return readPanelWidths(stored, window.innerWidth);
}

const shellWidth = () => document.querySelector(".app-shell")?.getBoundingClientRect().width || window.innerWidth;

function storeWidths(widths: PanelWidths): void {
  try {
    localStorage.setItem(PANEL_WIDTHS_KEY, JSON.stringify(widths));
  } catch {
    // Storage refused: the widths last as long as the page.
  }
}

/** The side panes' widths: stored, shown narrowed to the room the window has, dragged and reset. */
function usePanelWidths(activityOpen: boolean) {
  const [storedWidths, setWidths] = useState(readStoredWidths);
  const [room, setRoom] = useState(shellWidth);
  useLayoutEffect(() => {
    const measure = () => setRoom(shellWidth());
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);

  const widths = useMemo(() => fitPanelWidths(storedWidths, room, !activityOpen), [storedWidths, room, activityOpen]);
  const maximum = (side: PanelSide) => sideMaximum(side, widths, shellWidth(), !activityOpen);

  // A drag or key moves one side from its shown width; the other side keeps what is stored.
  const resize = (side: PanelSide) => (width: number) => setWidths((w) => ({ ...w, [side]: width }));
  const commit = (side: PanelSide) => (width: number) =>
    setWidths((w) => {
      const next = { ...w, [side]: width };
      storeWidths(next);
      return next;
    });
  const reset = (side: PanelSide) => () =>
    commit(side)(clampWidth(side, defaultWidth(side, window.innerWidth), maximum(side)));
  return { widths, maximum, resize, commit, reset };
}

/**
 * The composer shortcut (the desktop program's, whatever the window's width)
 * and the context menu, page-wide.
 */
function usePageWideKeys(page: PageState, isMobile: boolean, focusComposer: () => void) {
  const latest = useRef(focusComposer);
  useLayoutEffect(() => {
    latest.current = focusComposer;
  });
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.repeat || isMobile || modalOpen() || isEditableTarget(event.target)) return;
      if (!matchesShortcut(event, page.state.settings.keyboardShortcuts.focusComposer)) return;
      event.preventDefault();
      latest.current();
    };
    const onContextMenu = (event: MouseEvent) => {
      const target = event.target instanceof Element ? event.target : null;
      if (!target?.closest("[data-native-image-menu]")) event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("contextmenu", onContextMenu);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("contextmenu", onContextMenu);
    };
  }, [isMobile, page]);
}

/** Requests that each get a new id, so asking twice for the same thing is two requests. */
function useNumberedRequest<T extends object>() {
  const [request, setRequest] = useState<(T & { id: number }) | null>(null);
  const count = useRef(0);
  const ask = useCallback((next: T) => {
    count.current += 1;
    setRequest({ id: count.current, ...next });
  }, []);
  const clear = useCallback(() => setRequest(null), []);
  return [request, ask, clear] as const;
}

/**
 * The conversation the panes show: the one being opened, else the new one's
 * draft, else the open one; and its agent kind.
 */
function useShownThread(page: PageState) {
  const selecting = usePage(page, (f) => f.selectingThreadId);
  const threads = usePage(page, (f) => f.threads);
  const draft = usePage(page, (f) => f.newThreadDraft);
  const active = usePage(page, (f) => f.activeThread);
  const settingsProvider = usePage(page, (f) => f.settings.provider);
  const shown = selecting ? (threads.find((t) => t.id === selecting) ?? null) : (draft ?? active);
  const sessionKind: AgentKind = shown && isAgentKind(shown.provider) ? shown.provider : settingsProvider;
  return { selecting, shown, sessionKind };
}

/** The new-task form opens below the pane's new-task button. */
function newThreadPlace(): { x: number; y: number } {
  const rect = document.querySelector(".mobile-new-thread-action")?.getBoundingClientRect();
  const x = rect ? rect.right - 320 : window.innerWidth - 336;
  const y = rect ? rect.bottom + 8 : 72;
  return { x, y };
}

export function AppShell() {
  const { page } = usePageContext();
  const isMobile = usePage(page, (f) => f.platform?.isMobile === true);
  const narrow = useNarrow();
  const shellRef = useRef<HTMLDivElement>(null);
  // The main screen is up: marked so that start-up can be measured to it from
  // outside (see bench/startup.sh).
  useEffect(() => {
    performance.mark("quellmar:shell-drawn");
  }, []);
  const [resizing, setResizing] = useState<PanelSide | null>(null);
  const [activityOpen, setActivityOpen] = useState(true);
  const { widths, maximum, resize, commit, reset } = usePanelWidths(activityOpen);
  const [mobilePane, setMobilePaneState] = useState<MobilePane>(readMobilePane);
  const [focusRequest, setFocusRequest] = useState(0);
  const { customAvatar } = useSettingsUi();
  const [newThreadRequest, setNewThreadRequest] = useState<NewThreadRequest>({ count: 0, x: 0, y: 0 });
  // One share dialog for the whole window; each request gets a new id, so a
  // repeated request for the same conversation opens it afresh.
  const [shareRequest, askShare, closeShare] = useNumberedRequest<Omit<ShareRequest, "id">>();
  const requestShare = useCallback(
    (threadId: string, initialTurnId?: string) => askShare({ threadId, initialTurnId }),
    [askShare],
  );

  // Fork requests of the activity pane go to the conversation pane's fork dialog;
  // each gets a new id, so asking twice for the same prompt is two requests.
  const [forkRequest, requestFork] = useNumberedRequest<Omit<ForkRequest, "id">>();

  const setMobilePane = useCallback((pane: MobilePane) => {
    setMobilePaneState(pane);
    writeMobilePane(pane);
  }, []);

  usePageWideKeys(page, isMobile, () => {
    setMobilePane("conversation");
    setFocusRequest((n) => n + 1);
  });

  const { selecting, shown, sessionKind } = useShownThread(page);
  const unread = usePage(page, (f) => f.unreadThreadIds);
  const inputRequests = usePage(page, (f) => f.inputRequests);

  const chooseThread = useCallback(
    (id: string, kind?: AgentKind) => {
      void page.selectThread(id, kind);
      setMobilePane("conversation");
    },
    [page, setMobilePane],
  );
  const createThread = useCallback(
    (path?: string, modelProvider?: string, kind?: AgentKind, model?: string) => {
      const made = page.createThread(path, modelProvider, kind, model);
      if (made) {
        setMobilePane("conversation");
        setFocusRequest((n) => n + 1);
      }
    },
    [page, setMobilePane],
  );

  const mobile = isMobile || narrow;
  useDrawerSwipe(shellRef, mobilePane, narrow, setMobilePane);
  const classes = ["app-shell"];
  if (!activityOpen && !mobile) classes.push("activity-panel-collapsed");
  if (resizing) classes.push("is-resizing-panels", `is-resizing-${resizing}`);
  if (mobile) classes.push(`mobile-pane-${mobilePane}`);
  const style = useMemo(
    () =>
      ({
        "--task-sidebar-width": `${widths.tasks}px`,
        "--activity-panel-width": `${widths.activity}px`,
      }) as CSSProperties,
    [widths],
  );
  const running = lastTurn(shown)?.status === "inProgress";

  return (
    <div className={classes.join(" ")} style={style} ref={shellRef}>
      <TaskList
        isMobile={isMobile}
        shownKind={sessionKind}
        onChooseThread={chooseThread}
        onCreateThread={createThread}
        onRequestShare={(thread) => requestShare(thread.id)}
        newThreadRequest={newThreadRequest}
        onOpenSettings={() => {
          setMobilePane("conversation");
          settingsUi.open();
        }}
        onOpenProviderSettings={() => {
          setMobilePane("conversation");
          settingsUi.openProviderSettings();
        }}
      />
      <PanelResizer
        side="tasks"
        width={widths.tasks}
        maximum={() => maximum("tasks")}
        onResize={resize("tasks")}
        onCommit={commit("tasks")}
        onReset={reset("tasks")}
        onDragging={setResizing}
      />
      <ConversationPane
        agentAvatar={customAvatar || defaultAvatarUrl}
        thread={shown}
        loading={selecting !== null}
        isMobile={isMobile}
        focusRequest={focusRequest}
        mobileTasksOpen={mobilePane === "tasks"}
        mobileActivityOpen={mobile ? mobilePane === "activity" : activityOpen}
        taskNoticeCount={unread.length}
        activityNoticeCount={inputRequests.length}
        running={running}
        forkRequest={forkRequest}
        onRequestShare={(turnId) => {
          if (shown) requestShare(shown.id, turnId);
        }}
        onToggleMobileTasks={() => setMobilePane(mobilePane === "tasks" ? "conversation" : "tasks")}
        onToggleMobileActivity={() => {
          if (mobile) setMobilePane(mobilePane === "activity" ? "conversation" : "activity");
          else setActivityOpen((open) => !open);
        }}
        onRequestNewThread={() => setNewThreadRequest((r) => ({ count: r.count + 1, ...newThreadPlace() }))}
      />
      <PanelResizer
        side="activity"
        width={widths.activity}
        maximum={() => maximum("activity")}
        onResize={resize("activity")}
        onCommit={commit("activity")}
        onReset={reset("activity")}
        onDragging={setResizing}
      />
      <ActivityPane
        thread={shown}
        loading={selecting !== null}
        onRequestShare={(turnId) => {
          if (shown) requestShare(shown.id, turnId);
        }}
        onRequestFork={requestFork}
      />
      <button
        type="button"
        className="mobile-drawer-backdrop"
        aria-label="关闭侧边栏"
        onClick={() => setMobilePane("conversation")}
      />
      {shareRequest && <ShareDialog key={shareRequest.id} page={page} request={shareRequest} onClose={closeShare} />}
    </div>
  );
}
