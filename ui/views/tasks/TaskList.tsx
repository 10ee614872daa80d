// The left pane: every conversation of every connected agent, searchable,
// by recent activity or grouped by project, with its status, a menu per
// conversation, the new-session form and the connection summary.

import {
  BellOff,
  ChevronDown,
  Copy,
  Ellipsis,
  Folder,
  FolderClock,
  Link2,
  LogOut,
  Search,
  Settings,
  SlidersHorizontal,
  Trash,
  X,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { threadTitle } from "../../lib/conversation-display";
import { displayName, type AgentKind } from "../../lib/kinds";
import {
  filterThreads,
  placeWithin,
  projectOptions,
  providerOptions,
  projectGroups,
  taskStatusBadge,
  TEMPORARY_KEY,
  type ProjectGroup,
  threadKind,
  visibleThreads,
} from "../../lib/task-list";
import type { ThreadState } from "../../lib/thread-model";
import { copyText } from "../../state/desktop";
import { usePageContext } from "../page-context";
import { usePage } from "../use-page";
import { DeleteThreadDialog } from "./DeleteThreadDialog";
import { NewSessionForm, type NewSessionTarget } from "./NewSessionForm";
import { TaskFilter } from "./TaskFilter";
import { useLongPress } from "./use-long-press";
import { TaskRow } from "./TaskRow";

export interface NewThreadRequest {
  count: number;
  x: number;
  y: number;
}

const MODE_KEY = "quellmar.task-list-mode.v1";
const COLLAPSED_KEY = "quellmar.collapsed-projects.v1";
const FORM_WIDTH = 320;
const MENU_WIDTH = 168;

function readMode(): "updated" | "project" {
  try {
    return localStorage.getItem(MODE_KEY) === "project" ? "project" : "updated";
  } catch {
    return "updated";
  }
}

function readCollapsed(): Set<string> {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(COLLAPSED_KEY) ?? "[]");
    return new Set(Array.isArray(list) ? list.filter((v): v is string => typeof v === "string") : []);
  } catch {
    return new Set();
  }
}

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Not kept across restarts.
  }
}

function FooterMenu({
  unread,
  onSettings,
  onProviderSettings,
  onClearUnread,
  onLeave,
}: {
  unread: number;
  onSettings: () => void;
  onProviderSettings: () => void;
  onClearUnread: () => void;
  /** The phone's way back to the pairing screen. */
  onLeave?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("pointerdown", close);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", close);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const item = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <div className="sidebar-menu-wrap" ref={root}>
      <button
        type="button"
        className={`sidebar-menu-trigger ${open ? "is-active" : ""}`.trim()}
        title="更多操作"
        aria-label="更多操作"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Ellipsis size={16} aria-hidden="true" />
      </button>
      {open && (
        <div className="sidebar-menu" role="menu" aria-label="应用操作">
          <button type="button" role="menuitem" onClick={item(onSettings)}>
            <Settings size={14} aria-hidden="true" />
            设置
          </button>
          <button type="button" role="menuitem" onClick={item(onProviderSettings)}>
            <SlidersHorizontal size={14} aria-hidden="true" />
            Provider
          </button>
          <button type="button" role="menuitem" disabled={unread === 0} onClick={item(onClearUnread)}>
            <BellOff size={14} aria-hidden="true" />
            清除未读
          </button>
          {onLeave && (
            <button type="button" role="menuitem" className="sidebar-menu-exit" onClick={item(onLeave)}>
              <LogOut size={14} aria-hidden="true" />
              退出
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function ProjectHeading({
  group,
  collapsed,
  onToggle,
  onForm,
}: {
  group: ProjectGroup;
  collapsed: boolean;
  onToggle: () => void;
  onForm: (x: number, y: number) => void;
}) {
  // A long press opens the project's form, half the form's width to the left and 12 px below.
  const press = useLongPress((x, y) => onForm(x - 160, y + 12));
  return (
    <button
      type="button"
      className={`task-project-heading ${group.kind === "temporary" ? "is-temporary" : ""} ${collapsed ? "is-collapsed" : ""}`}
      aria-expanded={!collapsed}
      onPointerDown={press.onPointerDown}
      onPointerMove={press.onPointerMove}
      onPointerUp={press.onPointerUp}
      onPointerCancel={press.onPointerCancel}
      onClick={() => {
        if (!press.consumeClick()) onToggle();
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        onForm(event.clientX, event.clientY);
      }}
    >
      {group.kind === "temporary" ? (
        <FolderClock size={15} aria-hidden="true" />
      ) : (
        <Folder size={15} aria-hidden="true" />
      )}
      <span className="task-project-copy">
        <strong>{group.name}</strong>
        <small>{group.kind === "temporary" ? "未关联项目的会话" : group.path}</small>
      </span>
      <span className="task-project-tail">
        <span className="task-project-count">{group.threads.length}</span>
        <ChevronDown className="task-project-chevron" size={14} aria-hidden="true" />
      </span>
    </button>
  );
}

export interface TaskListProps {
  isMobile: boolean;
  shownKind: AgentKind;
  newThreadRequest: NewThreadRequest;
  onChooseThread: (id: string, kind: AgentKind) => void;
  onCreateThread: (path?: string, modelProvider?: string, kind?: AgentKind, model?: string) => void;
  onOpenSettings: () => void;
  onOpenProviderSettings: () => void;
  /** Opens the share dialog of a conversation. */
  onRequestShare: (thread: ThreadState) => void;
}

export function TaskList(props: TaskListProps) {
  const { isMobile, shownKind, newThreadRequest, onChooseThread, onCreateThread, onRequestShare } = props;
  const { page, toasts } = usePageContext();
  const threads = usePage(page, (f) => f.threads);
  const active = usePage(page, (f) => f.activeThread);
  const shares = usePage(page, (f) => f.threadShares);
  const shareCounts = useMemo(() => {
    const counts = new Map<string, number>();
    for (const share of shares) counts.set(share.threadId, (counts.get(share.threadId) ?? 0) + 1);
    return counts;
  }, [shares]);
  const settings = usePage(page, (f) => f.settings);
  const connection = usePage(page, (f) => f.connection);
  const connected = usePage(page, (f) => f.connectedProviders);
  const errors = usePage(page, (f) => f.providerConnectionErrors);
  const banner = usePage(page, (f) => f.error);
  const approvals = usePage(page, (f) => f.approvals);
  const inputRequests = usePage(page, (f) => f.inputRequests);
  const queued = usePage(page, (f) => f.queuedMessages);
  const unread = usePage(page, (f) => f.unreadThreadIds);
  const gateway = usePage(page, (f) => f.gateway);
  const phones = typeof gateway.connectedClients === "number" ? gateway.connectedClients : 0;
  const [search, setSearch] = useState("");
  const [mode, setMode] = useState(readMode);
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [menu, setMenu] = useState<{ thread: ThreadState; x: number; y: number } | null>(null);
  const [form, setForm] = useState<NewSessionTarget | null>(null);
  const [deleting, setDeleting] = useState<ThreadState | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [providerFilter, setProviderFilter] = useState<ReadonlySet<string>>(new Set());
  const [projectFilter, setProjectFilter] = useState<ReadonlySet<string>>(new Set());
  const [openFilter, setOpenFilter] = useState<"provider" | "project" | null>(null);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);

  const listedKinds: AgentKind[] =
    settings.connectedProviders.length > 0 ? settings.connectedProviders : [settings.provider];
  const clientKinds = [...new Set(connected.length > 0 ? connected : settings.connectedProviders)];

  // Each new-task request of the conversation pane opens the form where it asks.
  const [seenRequest, setSeenRequest] = useState(newThreadRequest.count);
  if (newThreadRequest.count !== seenRequest) {
    setSeenRequest(newThreadRequest.count);
    const place = placeWithin(
      newThreadRequest.x,
      newThreadRequest.y,
      FORM_WIDTH,
      452,
      window.innerWidth,
      window.innerHeight,
    );
    setForm({ path: "", name: "临时会话", withProjectChoice: true, ...place });
  }

  const severalKinds = listedKinds.length > 1 || new Set(threads.map((t) => threadKind(t, settings.provider))).size > 1;
  const supplierName = useCallback(
    (kind: AgentKind, id: string) => settings.providerConfigs[kind]?.find((c) => c.id === id)?.name,
    [settings.providerConfigs],
  );
  const providerChoices = useMemo(
    () => providerOptions(threads, settings.provider, supplierName, severalKinds),
    [threads, settings.provider, supplierName, severalKinds],
  );
  const projectChoices = useMemo(() => projectOptions(threads), [threads]);
  // Selections that no longer match an option are dropped.
  const liveProviders = useMemo(
    () => new Set([...providerFilter].filter((key) => providerChoices.some((o) => o.key === key))),
    [providerFilter, providerChoices],
  );
  const liveProjects = useMemo(
    () => new Set([...projectFilter].filter((key) => projectChoices.some((o) => o.key === key))),
    [projectFilter, projectChoices],
  );
  const filtered = useMemo(
    () => filterThreads(threads, settings.provider, liveProviders, liveProjects),
    [threads, settings.provider, liveProviders, liveProjects],
  );
  const visible = useMemo(
    () => visibleThreads(filtered, search, settings.provider),
    [filtered, search, settings.provider],
  );
  const groups = useMemo(() => projectGroups(visible), [visible]);
  const filtering = search.trim() !== "" || liveProviders.size > 0 || liveProjects.size > 0;
  const projects = useMemo(
    () =>
      projectGroups(threads)
        .filter((g) => g.kind === "project")
        .map((g) => ({ path: g.path, name: g.name })),
    [threads],
  );
  const tagOf = (thread: ThreadState, kind: AgentKind) => {
    const id = (thread.modelProvider ?? "").trim();
    if (!id) return displayName(kind);
    const config = settings.providerConfigs[kind]?.find((c) => c.id === id);
    const name = config?.name.trim() || id;
    return severalKinds ? `${displayName(kind)} · ${name}` : name;
  };
  const badgeOf = (thread: ThreadState, withUnread = true) =>
    taskStatusBadge(active?.id === thread.id ? active : thread, {
      queued: queued.some((m) => m.threadId === thread.id),
      approval: approvals.some((a) => a.threadId === thread.id),
      inputRequest: inputRequests.some((r) => r.threadId === thread.id),
      unread: withUnread && unread.includes(thread.id),
    });
  const inProgress = filtered.filter((t) => {
    const badge = badgeOf(t, false);
    return badge?.kind === "running" || badge?.kind === "waiting";
  }).length;

  const openMenu = useCallback((thread: ThreadState, x: number, y: number) => {
    setMenu({ thread, ...placeWithin(x, y, MENU_WIDTH, 116, window.innerWidth, window.innerHeight) });
  }, []);
  const openProjectForm = (path: string, name: string, x: number, y: number) =>
    setForm({
      path,
      name,
      withProjectChoice: false,
      ...placeWithin(x, y, FORM_WIDTH, 394, window.innerWidth, window.innerHeight),
    });

  const row = (thread: ThreadState) => {
    const kind = threadKind(thread, settings.provider);
    return (
      <TaskRow
        key={thread.id}
        thread={thread}
        kind={kind}
        tag={tagOf(thread, kind)}
        badge={badgeOf(thread)}
        active={active?.id === thread.id}
        now={now}
        shareCount={shareCounts.get(thread.id) ?? 0}
        onChoose={onChooseThread}
        onMenu={openMenu}
        onShare={onRequestShare}
      />
    );
  };

  const footerState = (kind: AgentKind) =>
    connection === "connecting"
      ? "连接中"
      : connected.includes(kind)
        ? "已连接"
        : errors[kind] || (connection === "disconnected" && banner)
          ? "连接失败"
          : "未连接";
  const connectedCount = listedKinds.filter((k) => connected.includes(k)).length;
  const dot =
    connection === "connecting"
      ? "connecting"
      : connectedCount === listedKinds.length
        ? "connected"
        : connectedCount > 0
          ? "partial"
          : "disconnected";
  const failures = listedKinds.filter((k) => errors[k]);

  return (
    <aside className="task-sidebar" id="task-sidebar" aria-label="任务">
      <div className="task-actions">
        <label className="search-field">
          <Search size={14} aria-hidden="true" />
          <input value={search} placeholder="搜索任务" onChange={(event) => setSearch(event.target.value)} />
          {search && (
            <button
              type="button"
              className="search-clear-button"
              title="清空搜索"
              aria-label="清空搜索"
              onClick={() => setSearch("")}
            >
              <X size={13} aria-hidden="true" />
            </button>
          )}
        </label>
        <span
          className={`task-running-tag ${inProgress === 0 ? "is-empty" : ""}`.trim()}
          aria-label={`进行中的任务：${inProgress}`}
        >
          <span aria-hidden="true" />
          <b>进行中</b>
          <small>{inProgress}</small>
        </span>
        <div className="task-filter-row">
          <TaskFilter
            kind="provider"
            options={providerChoices}
            selected={liveProviders}
            open={openFilter === "provider"}
            onOpen={(open) => setOpenFilter(open ? "provider" : null)}
            onChange={setProviderFilter}
          />
          <TaskFilter
            kind="project"
            options={projectChoices}
            selected={liveProjects}
            open={openFilter === "project"}
            onOpen={(open) => setOpenFilter(open ? "project" : null)}
            onChange={setProjectFilter}
          />
        </div>
        <div className="task-view-toggle" role="group" aria-label="历史任务查看方式">
          {(
            [
              ["updated", "最近活动", "按任务最近活动排序"],
              ["project", "项目分组", "按项目分组"],
            ] as const
          ).map(([value, label, title]) => (
            <button
              key={value}
              type="button"
              title={title}
              aria-pressed={mode === value}
              className={mode === value ? "is-active" : ""}
              onClick={() => {
                setMode(value);
                store(MODE_KEY, value);
              }}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      <div className={`task-list ${mode === "project" ? "is-project-grouped" : ""}`.trim()}>
        {visible.length === 0 && filtering && <p className="empty-activity">没有匹配的任务</p>}
        {mode === "updated"
          ? visible.map(row)
          : groups.map((group) => {
              const isCollapsed = collapsed.has(group.key);
              const toggle = () => {
                const next = new Set(collapsed);
                if (isCollapsed) next.delete(group.key);
                else next.add(group.key);
                setCollapsed(next);
                store(COLLAPSED_KEY, JSON.stringify([...next]));
              };
              return (
                <section className="task-project-group" key={group.key}>
                  <ProjectHeading
                    group={group}
                    collapsed={isCollapsed}
                    onToggle={toggle}
                    onForm={(x, y) => {
                      if (group.key !== TEMPORARY_KEY) openProjectForm(group.path, group.name, x, y);
                    }}
                  />
                  {!isCollapsed && group.threads.map(row)}
                </section>
              );
            })}
      </div>
      <footer className="sidebar-footer">
        <span className={`connection-dot connection-${dot}`} aria-hidden="true" />
        <span className={`sidebar-connection-copy ${failures.length > 0 ? "is-failed" : ""}`.trim()}>
          <span>{listedKinds.map((k) => `${displayName(k)} ${footerState(k)}`).join(" · ")}</span>
          {failures.map((k) => (
            <small key={k}>{`${displayName(k)} ${errors[k]}`}</small>
          ))}
          {!isMobile && connection === "connected" && phones > 0 && <small>{`${phones} 台手机已连接`}</small>}
        </span>
        <FooterMenu
          unread={unread.length}
          onSettings={props.onOpenSettings}
          onProviderSettings={props.onOpenProviderSettings}
          onClearUnread={() => void page.clearUnreadThreads()}
          onLeave={isMobile ? () => void page.showPairing() : undefined}
        />
      </footer>
      {menu && (
        <>
          <div className="context-menu-backdrop" onPointerDown={() => setMenu(null)} />
          <div
            className="task-context-menu thread-context-menu"
            role="menu"
            aria-label={`${threadTitle(menu.thread, "会话")} 操作`}
            style={{ position: "fixed", left: menu.x, top: menu.y }}
            onKeyDown={(event) => {
              if (event.key === "Escape") setMenu(null);
            }}
          >
            <button
              type="button"
              role="menuitem"
              className="thread-context-copy"
              onClick={() => {
                const id = menu.thread.id;
                setMenu(null);
                copyText(id).then(
                  () => toasts.success("会话 ID 已复制"),
                  (failure) => console.error("复制会话 ID 失败", failure),
                );
              }}
            >
              <Copy size={14} aria-hidden="true" />
              复制会话 ID
            </button>
            <button
              type="button"
              role="menuitem"
              className="thread-context-share"
              title={shareCounts.has(menu.thread.id) ? "管理这个会话的分享链接" : "在局域网内分享历史对话"}
              onClick={() => {
                const thread = menu.thread;
                setMenu(null);
                onRequestShare(thread);
              }}
            >
              <Link2 size={14} aria-hidden="true" />
              {shareCounts.has(menu.thread.id) ? "管理分享链接" : "分享会话"}
            </button>
            {threadKind(menu.thread, settings.provider) === "cursor" ? (
              <button type="button" role="menuitem" disabled title="当前 Cursor Agent ACP 不提供会话删除接口">
                <Trash size={14} aria-hidden="true" />
                Cursor 暂不支持删除
              </button>
            ) : (
              <button
                type="button"
                role="menuitem"
                title="永久删除此会话"
                onClick={() => {
                  setDeleting(menu.thread);
                  setMenu(null);
                }}
              >
                <Trash size={14} aria-hidden="true" />
                删除会话
              </button>
            )}
          </div>
        </>
      )}
      {form && (
        <NewSessionForm
          target={form}
          settings={settings}
          kinds={clientKinds.length > 0 ? clientKinds : [settings.provider]}
          shownKind={shownKind}
          projects={projects}
          isMobile={isMobile}
          inShell={page.inShell}
          modelsFor={(kind) => page.modelsFor(kind)}
          onSubmit={(path, service, kind, model) => onCreateThread(path, service, kind, model)}
          onClose={() => setForm(null)}
        />
      )}
      {deleting && (
        <DeleteThreadDialog
          thread={deleting}
          onCancel={() => setDeleting(null)}
          onConfirm={() => page.deleteThread(deleting.id, threadKind(deleting, settings.provider))}
          onDone={() => setDeleting(null)}
        />
      )}
    </aside>
  );
}
