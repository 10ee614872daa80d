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
import { useCallback, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from "react";

import {
  activityOutline,
  activityStatusLabel,
  changeKindLabel,
  diffLineClass,
  ORPHAN_KEY,
  policyLabel,
  sandboxLabel,
} from "../../lib/activity-outline";
import { isObject, isText } from "../../lib/json";
import { isAgentKind, type AgentKind } from "../../lib/kinds";
import { lastTurn, type ThreadItem, type ThreadState } from "../../lib/thread-model";
import { visibleUserText } from "../../lib/user-message";
import type { InputRequest } from "../../state/approvals";
import { CustomSelect } from "../common/CustomSelect";
import { InputRequestCard } from "../composer/ApprovalCards";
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
  const press = useRef<{ pointerId: number; x: number; y: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const swallowClick = useRef(false);
  if (shownFor !== threadId) {
    // Another conversation: the outline starts folded, without a menu.
    setShownFor(threadId);
    setAllExpanded(false);
    setOverrides({});
    setMenu(null);
  }

  const { groups, orphans } = useMemo(
    () => activityOutline<InputRequest>(thread, inputRequests),
    [thread, inputRequests],
  );
  const expandable = [
    ...groups.filter((g) => g.requests.length + g.activity.length > 0).map((g) => g.key),
    ...(orphans.length > 0 ? [ORPHAN_KEY] : []),
  ];
  const isExpanded = (key: string) => overrides[key] ?? allExpanded;
  const allOpen = expandable.length > 0 && expandable.every(isExpanded);

  const select = useCallback((itemId: string) => {
    requestAnimationFrame(() => revealThreadItem(itemId));
  }, []);

  const cancelPress = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };

  const answer = (request: InputRequest, answers: Record<string, string[]>) =>
    void page.answerInputRequest(request, answers);

  if (loading) {
    return (
      <aside className="activity-panel is-loading" id="activity-panel" aria-label="提问" aria-busy="true">
        <header className="panel-header">
          <h2 className="panel-header-title">提问</h2>
          <span className="activity-skeleton-header-action" />
        </header>
        <div className="activity-panel-skeleton" role="status" aria-label="正在加载提问和活动记录">
          {[0, 1, 2, 3].map((i) => (
            <div className="activity-skeleton-row" key={i}>
              <span className="activity-skeleton-number" />
              <span className="activity-skeleton-copy" />
              <span className="activity-skeleton-action" />
            </div>
          ))}
        </div>
      </aside>
    );
  }

  const settings = thread?.runtimeSettings;
  const configuredLabel = policyLabel(settings?.approvalPolicy);
  const approvalValue = sessionAutoApprove ? "session-auto-approve" : "configured-policy";
  const approvalOptions = [
    { value: "configured-policy", label: configuredLabel },
    { value: "session-auto-approve", label: "本次会话自动允许" },
  ];

  return (
    <aside className="activity-panel" id="activity-panel" aria-label="提问">
      <header className="panel-header">
        <h2 className="panel-header-title">
          提问 <small>{groups.length}</small>
        </h2>
        {settings && (
          <div className="activity-runtime-settings" aria-label="当前会话权限配置">
            <CustomSelect
              className={`activity-runtime-select ${sessionAutoApprove ? "is-active" : ""}`.trim()}
              menuClassName="activity-runtime-select-menu"
              prefix="审批"
              ariaLabel={`审批方式，当前${sessionAutoApprove ? "本次会话自动允许" : configuredLabel}`}
              options={approvalOptions}
              value={approvalValue}
              disabled={!running}
              onChange={(value) => {
                if (value === approvalValue || !last) return;
                void page.setSessionAutoApprove(last.id, value === "session-auto-approve");
              }}
            />
            <span className="activity-runtime-setting" title={`权限：${settings.sandbox || "默认"}`}>
              <strong>权限</strong>
              <span>{sandboxLabel(settings.sandbox)}</span>
            </span>
          </div>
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
      <div className="activity-scroll" id="activity-question-details">
        {groups.length === 0 ? (
          <div className="empty-activity">
            <MessageCircleQuestion size={20} aria-hidden="true" />
            <span>暂无提问</span>
          </div>
        ) : (
          <div className="question-outline">
            {groups.map((group, index) => {
              const records = group.requests.length + group.activity.length;
              const open = records > 0 && isExpanded(group.key);
              const visible = visibleUserText(group.item);
              return (
                <div className="question-outline-group" key={group.key}>
                  <div className="question-outline-header">
                    <button
                      type="button"
                      className="question-outline-button"
                      aria-controls={itemElementId(group.item.id)}
                      onClick={() => {
                        if (swallowClick.current) {
                          swallowClick.current = false;
                          return;
                        }
                        select(group.item.id);
                      }}
                      onContextMenu={(event: MouseEvent) => {
                        event.preventDefault();
                        setMenu({
                          ...clampMenu(event.clientX, event.clientY),
                          sourceItemId: group.item.id,
                          previousTurnId: group.previousTurnId,
                          turnId: group.turnId,
                        });
                      }}
                      onPointerDown={(event: PointerEvent) => {
                        if (event.pointerType !== "touch") return;
                        cancelPress();
                        const { clientX: x, clientY: y, pointerId } = event;
                        const timer = setTimeout(() => {
                          press.current = null;
                          swallowClick.current = true;
                          setMenu({
                            ...clampMenu(x - MENU_WIDTH / 2, y + 12),
                            sourceItemId: group.item.id,
                            previousTurnId: group.previousTurnId,
                            turnId: group.turnId,
                          });
                        }, LONG_PRESS_MS);
                        press.current = { pointerId, x, y, timer };
                      }}
                      onPointerMove={(event: PointerEvent) => {
                        const current = press.current;
                        if (!current || current.pointerId !== event.pointerId) return;
                        if (Math.hypot(event.clientX - current.x, event.clientY - current.y) > 10) cancelPress();
                      }}
                      onPointerUp={cancelPress}
                      onPointerCancel={cancelPress}
                      onPointerLeave={cancelPress}
                    >
                      <span className="question-outline-number">{index + 1}</span>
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
                        aria-controls={`activity-question-records-${index}`}
                        onClick={() => setOverrides({ ...overrides, [group.key]: !open })}
                      >
                        <ChevronDown size={13} aria-hidden="true" />
                      </button>
                    )}
                  </div>
                  {records > 0 && (
                    <div className="question-outline-records" id={`activity-question-records-${index}`} hidden={!open}>
                      {group.requests.map((request) => (
                        <InputRequestCard
                          key={`${request.provider ?? ""}:${String(request.id)}`}
                          request={request}
                          provider={request.provider ?? kind}
                          onAnswer={answer}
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
            })}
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
                  onAnswer={answer}
                />
              ))}
            </div>
          </div>
        )}
      </div>
      {menu && (
        <>
          <div
            className="context-menu-backdrop"
            onPointerDown={() => setMenu(null)}
            onContextMenu={(event) => {
              event.preventDefault();
              setMenu(null);
            }}
          />
          <div
            className="task-context-menu thread-context-menu question-context-menu"
            role="menu"
            aria-label="提问操作"
            style={{ left: menu.x, top: menu.y }}
          >
            <button
              type="button"
              role="menuitem"
              disabled={!canFork}
              title={canFork ? "从此提问创建会话分支" : "当前无法创建分支"}
              aria-label={canFork ? "创建分支" : "当前无法创建分支"}
              onClick={() => {
                const chosen = menu;
                setMenu(null);
                swallowClick.current = true;
                setTimeout(() => (swallowClick.current = false), 400);
                onRequestFork({ sourceItemId: chosen.sourceItemId, lastTurnId: chosen.previousTurnId });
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
                const chosen = menu;
                setMenu(null);
                onRequestShare(chosen.turnId);
              }}
            >
              分享会话
            </button>
          </div>
        </>
      )}
    </aside>
  );
}
