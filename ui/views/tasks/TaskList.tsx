// The left pane: every conversation of every connected agent, searchable,
// by recent activity or grouped by project, with its status, a menu per
// conversation, the new-session form and the connection summary.

import { ChevronDown, Folder, FolderClock } from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";

import { displayName, type AgentKind } from "../../lib/kinds";
import {
  placeWithin,
  projectGroups,
  taskStatusBadge,
  TEMPORARY_KEY,
  type ProjectGroup,
  threadKind,
} from "../../lib/task-list";
import type { AppSettings } from "../../lib/settings";
import type { ThreadState } from "../../lib/thread-model";
import type { PageState } from "../../state/page-state";
import { copyText } from "../../state/desktop";
import { later } from "../common/later";
import { usePageContext } from "../page-context";
import { usePage } from "../use-page";
import type { NewSessionTarget } from "./NewSessionForm";
import { TaskActions, type TaskListMode } from "./TaskActions";
import { TaskFooter } from "./TaskFooter";
import { TaskRow } from "./TaskRow";
import type { ThreadMenuPlace } from "./ThreadContextMenu";
import { useLongPress } from "./use-long-press";
import { useTaskFilters } from "./use-task-filters";

export interface NewThreadRequest {
  count: number;
  x: number;
  y: number;
}

const DeleteThreadDialog = later("DeleteThreadDialog");
const NewSessionForm = later("NewSessionForm");
const ThreadContextMenu = later("ThreadContextMenu");

const MODE_KEY = "quellmar.task-list-mode.v1";
const COLLAPSED_KEY = "quellmar.collapsed-projects.v1";
const FORM_WIDTH = 320;
const MENU_WIDTH = 168;

function readMode(): TaskListMode {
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

/** The minute the list's "x minutes ago" texts count from. */
function useMinuteClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

/** How many share links each conversation has. */
function useShareCounts(page: PageState): Map<string, number> {
  const shares = usePage(page, (f) => f.threadShares);
  return useMemo(() => {
    const counts = new Map<string, number>();
    for (const share of shares) counts.set(share.threadId, (counts.get(share.threadId) ?? 0) + 1);
    return counts;
  }, [shares]);
}

/** A row's status badge: running, waiting on the user, queued, unread. */
function useBadges(page: PageState, active: ThreadState | null) {
  const approvals = usePage(page, (f) => f.approvals);
  const inputRequests = usePage(page, (f) => f.inputRequests);
  const queued = usePage(page, (f) => f.queuedMessages);
  const unread = usePage(page, (f) => f.unreadThreadIds);
  const stopping = usePage(page, (f) => f.stoppingTurns);
  return (thread: ThreadState, withUnread = true) =>
    taskStatusBadge(active?.id === thread.id ? active : thread, {
      stoppingTurnId: stopping[thread.id],
      queued: queued.some((m) => m.threadId === thread.id),
      approval: approvals.some((a) => a.threadId === thread.id),
      inputRequest: inputRequests.some((r) => r.threadId === thread.id),
      unread: withUnread && unread.includes(thread.id),
    });
}

/** A row's tag: the model supplier's name, after the agent's when the list mixes agents. */
function taskTag(thread: ThreadState, kind: AgentKind, settings: AppSettings, severalKinds: boolean): string {
  const id = (thread.modelProvider ?? "").trim();
  if (!id) return displayName(kind);
  const config = settings.providerConfigs[kind]?.find((c) => c.id === id);
  const name = config?.name.trim() || id;
  return severalKinds ? `${displayName(kind)} · ${name}` : name;
}

/** The folded project groups, remembered across starts. */
function useCollapsedProjects() {
  const [collapsed, setCollapsed] = useState(readCollapsed);
  return {
    has: (key: string) => collapsed.has(key),
    toggle: (key: string) => {
      const next = new Set(collapsed);
      if (collapsed.has(key)) next.delete(key);
      else next.add(key);
      setCollapsed(next);
      store(COLLAPSED_KEY, JSON.stringify([...next]));
    },
  };
}

interface ProjectSectionProps {
  group: Parameters<typeof ProjectHeading>[0]["group"];
  collapsed: boolean;
  onToggle: () => void;
  /** Opens the new-task form for the project (the temporary group has none). */
  onForm: (x: number, y: number) => void;
  children: ReactNode;
}

function ProjectSection({ group, collapsed, onToggle, onForm, children }: ProjectSectionProps) {
  return (
    <section className="task-project-group">
      <ProjectHeading
        group={group}
        collapsed={collapsed}
        onToggle={onToggle}
        onForm={(x, y) => {
          if (group.key !== TEMPORARY_KEY) onForm(x, y);
        }}
      />
      {!collapsed && children}
    </section>
  );
}

interface TaskListFooterProps {
  page: PageState;
  listedKinds: AgentKind[];
  isMobile: boolean;
  onSettings: () => void;
  onProviderSettings: () => void;
}

/** The projects a new task can be started in. */
function projectChoices(threads: readonly ThreadState[]) {
  return projectGroups(threads)
    .filter((g) => g.kind === "project")
    .map((g) => ({ path: g.path, name: g.name }));
}

const isBusy = (badge: ReturnType<typeof taskStatusBadge>) => badge?.kind === "running" || badge?.kind === "waiting";

/** The footer over the page's connection, its phones and the unread count. */
function TaskListFooter({ page, listedKinds, isMobile, onSettings, onProviderSettings }: TaskListFooterProps) {
  const connection = usePage(page, (f) => f.connection);
  const connected = usePage(page, (f) => f.connectedKinds);
  const errors = usePage(page, (f) => f.connectionErrorsByKind);
  const banner = usePage(page, (f) => f.error);
  const unread = usePage(page, (f) => f.unreadThreadIds);
  const gateway = usePage(page, (f) => f.gateway);
  const phones = typeof gateway.connectedClients === "number" ? gateway.connectedClients : 0;
  return (
    <TaskFooter
      listedKinds={listedKinds}
      connection={connection}
      connected={connected}
      errors={errors}
      banner={banner}
      phones={phones}
      isMobile={isMobile}
      unread={unread.length}
      onSettings={onSettings}
      onProviderSettings={onProviderSettings}
      onClearUnread={() => void page.clearUnreadThreads()}
      onLeave={isMobile ? () => void page.showPairing() : undefined}
    />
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
  const shareCounts = useShareCounts(page);
  const settings = usePage(page, (f) => f.settings);
  const connected = usePage(page, (f) => f.connectedKinds);
  const [mode, setMode] = useState(readMode);
  const collapsed = useCollapsedProjects();
  const [menu, setMenu] = useState<ThreadMenuPlace | null>(null);
  const [form, setForm] = useState<NewSessionTarget | null>(null);
  const [deleting, setDeleting] = useState<ThreadState | null>(null);
  const now = useMinuteClock();

  const listedKinds: AgentKind[] =
    settings.connectedProviders.length > 0 ? settings.connectedProviders : [settings.provider];
  const clientKinds = [...new Set(connected.length > 0 ? connected : settings.connectedProviders)];

  // Each new-task request of the conversation pane opens the form where it asks.
  const [seenRequest, setSeenRequest] = useState(newThreadRequest.count);
  if (newThreadRequest.count !== seenRequest) {
    setSeenRequest(newThreadRequest.count);
    const { x, y } = newThreadRequest;
    setForm({
      path: "",
      name: "临时会话",
      withProjectChoice: true,
      ...placeWithin(x, y, FORM_WIDTH, 452, window.innerWidth, window.innerHeight),
    });
  }

  const severalKinds = listedKinds.length > 1 || new Set(threads.map((t) => threadKind(t, settings.provider))).size > 1;
  const { controls, filtered, visible, groups, filtering } = useTaskFilters(threads, settings, severalKinds);
  const projects = useMemo(() => projectChoices(threads), [threads]);
  const tagOf = (thread: ThreadState, kind: AgentKind) => taskTag(thread, kind, settings, severalKinds);
  const badgeOf = useBadges(page, active);
  const inProgress = filtered.filter((t) => isBusy(badgeOf(t, false))).length;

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

  return (
    <aside className="task-sidebar" id="task-sidebar" aria-label="任务">
      <TaskActions
        {...controls}
        inProgress={inProgress}
        mode={mode}
        onMode={(value) => {
          setMode(value);
          store(MODE_KEY, value);
        }}
      />
      <div className={`task-list ${mode === "project" ? "is-project-grouped" : ""}`.trim()}>
        {visible.length === 0 && filtering && <p className="empty-activity">没有匹配的任务</p>}
        {mode === "updated"
          ? visible.map(row)
          : groups.map((group) => (
              <ProjectSection
                key={group.key}
                group={group}
                collapsed={collapsed.has(group.key)}
                onToggle={() => collapsed.toggle(group.key)}
                onForm={(x, y) => openProjectForm(group.path, group.name, x, y)}
              >
                {group.threads.map(row)}
              </ProjectSection>
            ))}
      </div>
      <TaskListFooter
        page={page}
        listedKinds={listedKinds}
        isMobile={isMobile}
        onSettings={props.onOpenSettings}
        onProviderSettings={props.onOpenProviderSettings}
      />
      {menu && (
        <ThreadContextMenu
          menu={menu}
          kind={threadKind(menu.thread, settings.provider)}
          shared={shareCounts.has(menu.thread.id)}
          onCopyId={(id) =>
            copyText(id).then(
              () => toasts.success("会话 ID 已复制"),
              (failure) => console.error("复制会话 ID 失败", failure),
            )
          }
          onShare={onRequestShare}
          onDelete={setDeleting}
          onClose={() => setMenu(null)}
        />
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
