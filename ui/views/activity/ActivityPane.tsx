// The right column, "提问": the conversation's prompts as a numbered
// outline; under each, the agent's open questions of that turn and its
// finished actions (commands with output, file changes with diffs, MCP tool
// calls). The header carries the approval and sandbox settings and the
// switch for automatic approval of the running turn.

import {
  Check,
  ChevronDown,
  ChevronRight,
  ChevronsDown,
  ChevronsUp,
  Circle,
  FileCode,
  MessageCircleQuestion,
  ServerCog,
  Terminal,
  X,
} from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useReducer,
  useState,
  type Dispatch,
  type MouseEvent,
  type PointerEvent,
  type SetStateAction,
} from "react";
import { createPortal } from "react-dom";

import {
  activityStatusLabel,
  changeKindLabel,
  diffLineClass,
  incrementalActivityOutline,
  ORPHAN_KEY,
  type OutlineGroup,
  policyLabel,
  sandboxLabel,
} from "../../lib/activity-outline";
import { isObject, isText } from "../../lib/json";
import { isAgentKind, type AgentKind } from "../../lib/kinds";
import { lastTurn, type ThreadItem, type ThreadState } from "../../lib/thread-model";
import { visibleUserText } from "../../lib/user-message";
import type { InputRequest } from "../../state/approvals";
import type { PageState } from "../../state/page-state";
import { CustomSelect } from "../common/CustomSelect";
import { InputRequestCard } from "../composer/ApprovalCards";
import { ListWindow } from "../conversation/list-window";
import { revealThreadItem } from "../conversation/MessageList";
import { itemElementId } from "../conversation/ThreadItemView";
import { usePageContext } from "../page-context";
import { usePage } from "../use-page";

const LONG_PRESS_MS = 500;
const MENU_WIDTH = 168;
const MENU_HEIGHT = 80;
const MARGIN = 8;

const text = (value: unknown) => (isText(value) ? value : "");
const FAILED = new Set(["failed", "declined", "canceled", "cancelled"]);

function StatusIcon({ status }: { status: unknown }) {
  if (status === "completed") return <Check size={12} aria-hidden="true" />;
  if (status === "inProgress") return <span className="activity-spinner" aria-hidden="true" />;
  if (isText(status) && FAILED.has(status)) return <X size={12} aria-hidden="true" />;
  return <Circle size={8} aria-hidden="true" />;
}

function DiffLines({ diff, path }: { diff: string; path: string }) {
  return (
    <div className="file-change-diff" role="group" aria-label={`${path} 的差异`}>
      <code>
        {diff.split("\n").map((line, index) => (
          <span key={index} className={diffLineClass(line) || undefined}>
            {line === "" ? " " : line}
          </span>
        ))}
      </code>
    </div>
  );
}

function ActivityEntry({ item }: { item: ThreadItem }) {
  const status = item.status;
  let icon;
  let iconClass;
  let title;
  let summary;
  let detail;
  if (item.type === "commandExecution") {
    icon = <Terminal size={13} aria-hidden="true" />;
    iconClass = "command-icon";
    title = "执行命令";
    summary = (
      <>
        <code>{text(item.command)}</code>
        {text(item.cwd) && <small>{text(item.cwd)}</small>}
      </>
    );
    const output = text(item.aggregatedOutput);
    detail = output ? <pre>{output}</pre> : null;
  } else if (item.type === "fileChange") {
    const changes = Array.isArray(item.changes) ? item.changes.filter(isObject) : [];
    icon = <FileCode size={13} aria-hidden="true" />;
    iconClass = "file-icon";
    title = "文件变更";
    summary = (
      <small>
        更新 {changes.length} 个文件 {changes.map((c) => text(c.path)).join(" · ")}
      </small>
    );
    detail = (
      <div className="file-change-list">
        {changes.map((change, index) => {
          const path = text(change.path);
          const diff = text(change.diff);
          return (
            <div className="file-change-entry" key={`${path}-${index}`}>
              <div className="file-change-heading">
                <strong>{changeKindLabel(change.kind)}</strong>
                <span title={path}>{path}</span>
              </div>
              {diff ? <DiffLines diff={diff} path={path} /> : <p className="file-change-diff-empty">未返回 diff</p>}
            </div>
          );
        })}
      </div>
    );
  } else {
    icon = <ServerCog size={13} aria-hidden="true" />;
    iconClass = "tool-icon";
    title = "工具调用";
    summary = (
      <>
        <code>{text(item.tool)}</code>
        {text(item.server) && <small>{text(item.server)}</small>}
      </>
    );
    detail = item.arguments !== undefined ? <pre>{JSON.stringify(item.arguments, null, 2)}</pre> : null;
  }
  return (
    <details className="activity-entry">
      <summary>
        <span className={`activity-icon ${iconClass}`}>{icon}</span>
        <span className="activity-copy">
          <strong>{title}</strong>
          {summary}
        </span>
        <span className={`activity-state state-${text(status)}`}>
          <StatusIcon status={status} />
          {activityStatusLabel(item.type, status)}
        </span>
        <ChevronRight className="activity-chevron" size={13} aria-hidden="true" />
      </summary>
      {detail}
    </details>
  );
}

interface MenuState {
  x: number;
  y: number;
  sourceItemId: string;
  previousTurnId: string | null;
  turnId: string;
}

const clampMenu = (x: number, y: number) => ({
  x: Math.min(Math.max(MARGIN, x), window.innerWidth - MENU_WIDTH - MARGIN),
  y: Math.min(Math.max(MARGIN, y), window.innerHeight - MENU_HEIGHT - MARGIN),
});

/** What a prompt of the outline does; one object for the pane's life, so that rows bail out of drawing. */
interface OutlineActions {
  select: (itemId: string) => void;
  toggle: (key: string, open: boolean) => void;
  openMenu: (group: OutlineGroup<InputRequest>, x: number, y: number) => void;
  /** A touch press on a prompt: held long enough, it opens the menu there. */
  press: (group: OutlineGroup<InputRequest>, event: PointerEvent) => void;
  movePress: (event: PointerEvent) => void;
  cancelPress: () => void;
  /** A choice in the menu was made: the click that closes it is not a jump. */
  holdClicks: () => void;
  /** Another conversation is shown: a press still held opens nothing, and no click is swallowed. */
  forgetPress: () => void;
  answer: (request: InputRequest, answers: Record<string, string[]>) => void;
}

interface OutlineRowProps {
  group: OutlineGroup<InputRequest>;
  open: boolean;
  kind: AgentKind;
  actions: OutlineActions;
  measure: (element: HTMLDivElement | null) => (() => void) | undefined;
}

const sameRequests = (a: readonly InputRequest[], b: readonly InputRequest[]) =>
  a.length === b.length && a.every((r, i) => r === b[i]);

const OutlineRow = memo(
  function OutlineRow({ group, open: expanded, kind, actions, measure }: OutlineRowProps) {
    const records = group.requests.length + group.activity.length;
    const open = records > 0 && expanded;
    const visible = visibleUserText(group.item);
    const recordsId = `activity-question-records-${group.key}`;
    return (
      <div className="question-outline-group" data-row-key={group.key} ref={measure}>
        <div className="question-outline-header">
          <button
            type="button"
            className="question-outline-button"
            aria-controls={itemElementId(group.item.id)}
            onClick={() => actions.select(group.item.id)}
            onContextMenu={(event: MouseEvent) => {
              event.preventDefault();
              actions.openMenu(group, event.clientX, event.clientY);
            }}
            onPointerDown={(event: PointerEvent) => actions.press(group, event)}
            onPointerMove={actions.movePress}
            onPointerUp={actions.cancelPress}
            onPointerCancel={actions.cancelPress}
            onPointerLeave={actions.cancelPress}
          >
            {/* Numbered by the outline's counter: older prompts read in above renumber no row. */}
            <span className="question-outline-number" />
            <span className="question-outline-copy">
              <strong>{visible || "图片或附件提问"}</strong>
              <small>{records > 0 ? `${records} 条记录` : "暂无执行记录"}</small>
            </span>
          </button>
          {records > 0 && (
            <button
              type="button"
              className="question-outline-toggle"
              title={open ? "折叠详情" : "展开详情"}
              aria-label={open ? "折叠这条提问的详情" : "展开这条提问的详情"}
              aria-expanded={open}
              aria-controls={recordsId}
              onClick={() => actions.toggle(group.key, !open)}
            >
              <ChevronDown size={13} aria-hidden="true" />
            </button>
          )}
        </div>
        {records > 0 && (
          <div className="question-outline-records" id={recordsId} hidden={!open}>
            {group.requests.map((request) => (
              <InputRequestCard
                key={`${request.provider ?? ""}:${String(request.id)}`}
                request={request}
                provider={request.provider ?? kind}
                onAnswer={actions.answer}
              />
            ))}
            {/* A folded prompt's finished actions are drawn once it is opened. */}
            {open && group.activity.length > 0 && (
              <div className="activity-list">
                {group.activity.map((item) => (
                  <ActivityEntry key={item.id} item={item} />
                ))}
              </div>
            )}
          </div>
        )}
      </div>
    );
  },
  (a, b) =>
    a.open === b.open &&
    a.kind === b.kind &&
    a.actions === b.actions &&
    a.measure === b.measure &&
    a.group.key === b.group.key &&
    a.group.item === b.group.item &&
    a.group.activity === b.group.activity &&
    sameRequests(a.group.requests, b.group.requests),
);

// First guesses of a prompt's height, folded or open, until prompts are measured.
const OUTLINE_ESTIMATES = { folded: 52, open: 240 };

/**
 * What a row does: jump to its prompt, fold and unfold, and open the menu by
 * right click or by a long touch (whose closing click is then no jump).
 */
function useOutlineActions(
  page: PageState,
  setOverrides: Dispatch<SetStateAction<Record<string, boolean>>>,
  setMenu: (menu: MenuState | null) => void,
): OutlineActions {
  const [actions] = useState((): OutlineActions => {
    let press: { pointerId: number; x: number; y: number; timer: ReturnType<typeof setTimeout> } | null = null;
    // A long press opened the menu: the click that ends it is not a jump.
    let swallowClick = false;
    const menuFor = (group: OutlineGroup<InputRequest>, x: number, y: number): MenuState => ({
      ...clampMenu(x, y),
      sourceItemId: group.item.id,
      previousTurnId: group.previousTurnId,
      turnId: group.turnId,
    });
    const cancelPress = () => {
      if (press) clearTimeout(press.timer);
      press = null;
    };
    return {
      select: (itemId) => {
        if (swallowClick) {
          swallowClick = false;
          return;
        }
        requestAnimationFrame(() => revealThreadItem(itemId));
      },
      toggle: (key, open) => setOverrides((now) => ({ ...now, [key]: open })),
      openMenu: (group, x, y) => setMenu(menuFor(group, x, y)),
      press: (group, event) => {
        if (event.pointerType !== "touch") return;
        cancelPress();
        const { clientX: x, clientY: y, pointerId } = event;
        const timer = setTimeout(() => {
          press = null;
          swallowClick = true;
          setMenu(menuFor(group, x - MENU_WIDTH / 2, y + 12));
        }, LONG_PRESS_MS);
        press = { pointerId, x, y, timer };
      },
      movePress: (event) => {
        if (!press || press.pointerId !== event.pointerId) return;
        if (Math.hypot(event.clientX - press.x, event.clientY - press.y) > 10) cancelPress();
      },
      cancelPress,
      holdClicks: () => {
        swallowClick = true;
        setTimeout(() => (swallowClick = false), 400);
      },
      forgetPress: () => {
        cancelPress();
        swallowClick = false;
      },
      answer: (request, answers) => void page.answerInputRequest(request, answers),
    };
  });
  return actions;
}

/**
 * Only the prompts near the viewport are drawn; the others are space of their
 * measured (or estimated) height.
 */
function useOutlineWindow(
  threadId: string | null,
  groups: readonly OutlineGroup<InputRequest>[],
  overrides: Record<string, boolean>,
  allExpanded: boolean,
) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [view] = useState(() => new ListWindow(OUTLINE_ESTIMATES, redraw, false));
  const [scrollArea, setScrollArea] = useState<HTMLDivElement | null>(null);
  const [outline, setOutline] = useState<HTMLDivElement | null>(null);
  const measureRow = useCallback((element: HTMLDivElement | null) => view.observe(element), [view]);
  const keys = useMemo(() => groups.map((g) => g.key), [groups]);
  const sorts = useMemo(
    () =>
      groups.map((g) =>
        g.requests.length + g.activity.length > 0 && (overrides[g.key] ?? allExpanded) ? "open" : "folded",
      ),
    [groups, overrides, allExpanded],
  );
  // A conversation's outline opens at its last prompts, beside the conversation at its newest turn.
  view.shows(threadId);
  view.heights.setRows(keys, sorts);
  const band = view.band();
  useLayoutEffect(() => {
    if (scrollArea && outline) return view.attach(scrollArea, outline);
  }, [scrollArea, outline, view]);
  useEffect(() => () => view.dispose(), [view]);
  return { view, band, setScrollArea, setOutline, measureRow };
}

function ActivitySkeleton() {
  return (
    <aside className="activity-panel is-loading" id="activity-panel" aria-label="提问" aria-busy="true">
      <header className="panel-header">
        <h2 className="panel-header-title">
          提问
          <span className="activity-skeleton-count" />
        </h2>
        <span className="activity-skeleton-header-action" />
      </header>
      <div className="activity-panel-skeleton" role="status" aria-label="正在加载提问和活动记录">
        {[0, 1, 2, 3].map((i) => (
          <div className="activity-skeleton-row" key={i}>
            <span className="activity-skeleton-number" />
            <span className="activity-skeleton-copy">
              <i />
              <i />
            </span>
            <span className="activity-skeleton-action" />
          </div>
        ))}
      </div>
    </aside>
  );
}

interface RuntimeSettingsProps {
  settings: NonNullable<ThreadState["runtimeSettings"]>;
  /** The running turn's actions are approved without asking. */
  autoApprove: boolean;
  running: boolean;
  onAutoApprove: (on: boolean) => void;
}

/** The header's approval choice (for the running turn) and the sandbox in force. */
function RuntimeSettings({ settings, autoApprove, running, onAutoApprove }: RuntimeSettingsProps) {
  const configuredLabel = policyLabel(settings.approvalPolicy);
  const approvalValue = autoApprove ? "session-auto-approve" : "configured-policy";
  const approvalOptions = [
    { value: "configured-policy", label: configuredLabel },
    { value: "session-auto-approve", label: "本次会话自动允许" },
  ];
  return (
    <div className="activity-runtime-settings" aria-label="当前会话权限配置">
      <CustomSelect
        className={`activity-runtime-select ${autoApprove ? "is-active" : ""}`.trim()}
        menuClassName="activity-runtime-select-menu"
        prefix="审批"
        ariaLabel={`审批方式，当前${autoApprove ? "本次会话自动允许" : configuredLabel}`}
        options={approvalOptions}
        value={approvalValue}
        disabled={!running}
        onChange={(value) => {
          if (value !== approvalValue) onAutoApprove(value === "session-auto-approve");
        }}
      />
      <span className="activity-runtime-setting" title={`权限：${settings.sandbox || "默认"}`}>
        <strong>权限</strong>
        <span>{sandboxLabel(settings.sandbox)}</span>
      </span>
    </div>
  );
}

interface QuestionMenuProps {
  menu: MenuState;
  canFork: boolean;
  canShare: boolean;
  onClose: () => void;
  onFork: (menu: MenuState) => void;
  onShare: (menu: MenuState) => void;
}

/**
 * A prompt's menu: fork the conversation before it, or share up to it. Drawn
 * into the document's body, where its backdrop covers the window and its
 * place is the window's, also while the pane is a phone's drawer.
 */
function QuestionMenu({ menu, canFork, canShare, onClose, onFork, onShare }: QuestionMenuProps) {
  return createPortal(
    <>
      <div
        className="context-menu-backdrop"
        onPointerDown={onClose}
        onContextMenu={(event) => {
          event.preventDefault();
          onClose();
        }}
      />
      <div
        className="task-context-menu thread-context-menu question-context-menu"
        role="menu"
        aria-label="提问操作"
        style={{ position: "fixed", left: menu.x, top: menu.y }}
      >
        <button
          type="button"
          role="menuitem"
          disabled={!canFork}
          title={canFork ? "从此提问创建会话分支" : "当前无法创建分支"}
          aria-label={canFork ? "创建分支" : "当前无法创建分支"}
          onClick={() => {
            onClose();
            onFork(menu);
          }}
        >
          创建分支
        </button>
        <button
          type="button"
          role="menuitem"
          disabled={!canShare}
          title={canShare ? "分享截至此提问的历史对话" : "当前无法分享"}
          aria-label={canShare ? "分享会话" : "当前无法分享"}
          onClick={() => {
            onClose();
            onShare(menu);
          }}
        >
          分享会话
        </button>
      </div>
    </>,
    document.body,
  );
}

export interface ActivityPaneProps {
  thread: ThreadState | null;
  loading: boolean;
  /** Opens the share dialog of the shown conversation, starting at a turn. */
  onRequestShare: (turnId: string) => void;
  /** Asks the conversation pane for its fork dialog, forking after `lastTurnId` (none: from the start). */
  onRequestFork: (request: { sourceItemId: string; lastTurnId: string | null }) => void;
}

export function ActivityPane({ thread, loading, onRequestShare, onRequestFork }: ActivityPaneProps) {
  const { page } = usePageContext();
  const inputRequests = usePage(page, (f) => f.inputRequests);
  const autoTurns = usePage(page, (f) => f.sessionAutoApproveTurnIds);
  const connection = usePage(page, (f) => f.connection);
  const defaultKind = usePage(page, (f) => f.settings.provider);
  const kind: AgentKind = thread && isAgentKind(thread.provider) ? thread.provider : defaultKind;
  const last = lastTurn(thread);
  const running = last?.status === "inProgress";
  const sessionAutoApprove = running && autoTurns.includes(last.id);
  const canFork = kind === "codex" && connection === "connected" && !loading && thread !== null;
  const canShare = thread !== null && !loading;

  const threadId = thread?.id ?? null;
  const [shownFor, setShownFor] = useState(threadId);
  const [allExpanded, setAllExpanded] = useState(false);
  const [overrides, setOverrides] = useState<Record<string, boolean>>({});
  const [menu, setMenu] = useState<MenuState | null>(null);
  if (shownFor !== threadId) {
    // Another conversation: the outline starts folded, without a menu.
    setShownFor(threadId);
    setAllExpanded(false);
    setOverrides({});
    setMenu(null);
  }

  // Read as the conversation changes at its ends: while an answer streams the groups stay the same list.
  const [outlineOf] = useState(() => incrementalActivityOutline<InputRequest>());
  const { groups, orphans } = useMemo(() => outlineOf(thread, inputRequests), [outlineOf, thread, inputRequests]);
  const expandable = useMemo(
    () => [
      ...groups.filter((g) => g.requests.length + g.activity.length > 0).map((g) => g.key),
      ...(orphans.length > 0 ? [ORPHAN_KEY] : []),
    ],
    [groups, orphans],
  );
  const isExpanded = (key: string) => overrides[key] ?? allExpanded;
  const allOpen = useMemo(
    () => expandable.length > 0 && expandable.every((key) => overrides[key] ?? allExpanded),
    [expandable, overrides, allExpanded],
  );

  const actions = useOutlineActions(page, setOverrides, setMenu);
  // The press belongs to a prompt of the conversation shown before.
  useLayoutEffect(() => actions.forgetPress(), [actions, threadId]);

  const outlineWindow = useOutlineWindow(threadId, groups, overrides, allExpanded);
  const { view, band, setScrollArea, setOutline, measureRow } = outlineWindow;

  if (loading) {
    return <ActivitySkeleton />;
  }

  const settings = thread?.runtimeSettings;

  return (
    <aside className="activity-panel" id="activity-panel" aria-label="提问">
      <header className="panel-header">
        <h2 className="panel-header-title">
          提问 <span>{groups.length}</span>
        </h2>
        {settings && (
          <RuntimeSettings
            settings={settings}
            autoApprove={sessionAutoApprove}
            running={running}
            onAutoApprove={(on) => last && void page.setSessionAutoApprove(last.id, on)}
          />
        )}
        <div className="panel-header-actions">
          <button
            type="button"
            className="panel-header-action"
            title={allOpen ? "折叠全部提问详情" : "展开全部提问详情"}
            aria-label={allOpen ? "折叠全部提问详情" : "展开全部提问详情"}
            disabled={expandable.length === 0}
            onClick={() => {
              setAllExpanded(!allOpen);
              setOverrides({});
            }}
          >
            {allOpen ? <ChevronsUp size={14} aria-hidden="true" /> : <ChevronsDown size={14} aria-hidden="true" />}
          </button>
        </div>
      </header>
      <div className="activity-scroll" id="activity-question-details" ref={setScrollArea}>
        {groups.length === 0 ? (
          <div className="empty-activity">
            <MessageCircleQuestion size={20} aria-hidden="true" />
            <span>暂无提问</span>
          </div>
        ) : (
          <div className="question-outline" ref={setOutline} style={{ counterReset: `question ${band.first}` }}>
            {view.spaceBetween(0, band.first) > 0 && (
              <div
                className="question-outline-space"
                style={{ height: view.spaceBetween(0, band.first) }}
                aria-hidden="true"
              />
            )}
            {groups.slice(band.first, band.last + 1).map((group) => (
              <OutlineRow
                key={group.key}
                group={group}
                open={isExpanded(group.key)}
                kind={kind}
                actions={actions}
                measure={measureRow}
              />
            ))}
            {view.spaceBetween(band.last + 1, groups.length) > 0 && (
              <div
                className="question-outline-space"
                style={{ height: view.spaceBetween(band.last + 1, groups.length) }}
                aria-hidden="true"
              />
            )}
          </div>
        )}
        {orphans.length > 0 && (
          <div className="question-outline-group question-outline-orphan">
            <span className="question-outline-label">当前待处理</span>
            <div className="question-outline-records" hidden={!isExpanded(ORPHAN_KEY)}>
              {orphans.map((request) => (
                <InputRequestCard
                  key={`${request.provider ?? ""}:${String(request.id)}`}
                  request={request}
                  provider={request.provider ?? kind}
                  onAnswer={actions.answer}
                />
              ))}
            </div>
          </div>
        )}
      </div>
      {menu && (
        <QuestionMenu
          menu={menu}
          canFork={canFork}
          canShare={canShare}
          onClose={() => setMenu(null)}
          onFork={(chosen) => {
            actions.holdClicks();
            onRequestFork({ sourceItemId: chosen.sourceItemId, lastTurnId: chosen.previousTurnId });
          }}
          onShare={(chosen) => onRequestShare(chosen.turnId)}
        />
      )}
    </aside>
  );
}
