// The footer of the conversation: the queued-prompt edit banner, the approval
// cards of this conversation, its queued prompts, the notices, the input form
// and the meta line (project, Git branch, agent and model service).

import { Bot, CircleAlert, GitBranch as BranchIcon, Pencil, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { flushSync } from "react-dom";

import { displayName, isAgentKind } from "../../lib/kinds";
import { noticeParts } from "../../lib/provider-rules";
import type { ThreadState } from "../../lib/thread-model";
import type { GitBranch, QueuedMessageRecord } from "../../state/records";
import { QueuedMessageList } from "./QueuedMessageList";
import { useKeyboardInset } from "./use-keyboard-inset";

export interface ComposerDockProps {
  children: ReactNode;
  centerAction?: ReactNode;
  connectionNotice?: string;
  errorNotice?: string;
  /** Buttons in the error notice that lead to where its problems are fixed. */
  errorActions?: readonly { label: string; run: () => void }[];
  thread: ThreadState | null;
  sessionKind: string;
  supplierName: string;
  queuedMessages: readonly QueuedMessageRecord[];
  pendingApprovals?: ReactNode;
  disabled: boolean;
  isQuestioning: boolean;
  isRunning: boolean;
  editingMessageId: string | null;
  onRemoveQueued: (id: string) => Promise<boolean>;
  onEditQueued: (message: QueuedMessageRecord) => void;
  onCancelEditQueued: () => void;
  onReorderQueued: (threadId: string, ids: string[]) => Promise<boolean>;
  onSendQueuedNow: (id: string) => Promise<boolean>;
  onListGitBranches: (cwd: string) => Promise<GitBranch[]>;
  onSwitchGitBranch: (cwd: string, name: string) => Promise<boolean>;
}

const agentName = (kind: unknown) => (isAgentKind(kind) ? displayName(kind) : "Codex");

export function hasProject(thread: ThreadState | null): boolean {
  return (
    !!thread && thread.unassociatedProject !== true && thread.ephemeral !== true && (thread.cwd ?? "").trim() !== ""
  );
}

export function projectLabel(cwd: string): string {
  const parts = cwd.split(/[/\\]/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? cwd;
}

function BranchControl({
  cwd,
  branch,
  blocked,
  list,
  switchTo,
}: {
  cwd: string;
  branch: string;
  blocked: boolean;
  list: (cwd: string) => Promise<GitBranch[]>;
  switchTo: (cwd: string, name: string) => Promise<boolean>;
}) {
  const [open, setOpen] = useState(false);
  const [branches, setBranches] = useState<GitBranch[]>([]);
  const [loading, setLoading] = useState(false);
  const [switching, setSwitching] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const listing = useRef(false);
  const own = useRef<HTMLSpanElement>(null);
  // The control is keyed by conversation and folder: a change starts it afresh (menu closed, list empty).

  useEffect(() => {
    if (!open) return;
    const down = (event: PointerEvent) => {
      if (!own.current?.contains(event.target as Node)) setOpen(false);
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", down);
      document.removeEventListener("keydown", key);
    };
  }, [open]);

  const toggle = async () => {
    if (!cwd || blocked) return;
    const opening = !open;
    setOpen(opening);
    if (!opening || listing.current) return;
    listing.current = true;
    setError(null);
    setLoading(true);
    try {
      setBranches(await list(cwd));
    } catch (failure) {
      // The branches of an earlier opening are not this folder's state any more.
      setBranches([]);
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      listing.current = false;
      setLoading(false);
    }
  };

  const choose = async (name: string) => {
    if (!cwd || blocked || switching !== null || branches.find((b) => b.name === name)?.current) return;
    setSwitching(name);
    setError(null);
    try {
      if (await switchTo(cwd, name)) {
        setBranches(branches.map((b) => ({ ...b, current: b.name === name })));
        setOpen(false);
      } else {
        setError("切换分支失败");
      }
    } finally {
      setSwitching(null);
    }
  };

  return (
    <span className="composer-meta-branch" ref={own}>
      <button
        type="button"
        className="composer-meta-branch-button"
        title="切换 Git 分支"
        aria-label={`当前分支：${branch}，点击切换`}
        aria-expanded={open}
        disabled={blocked}
        onPointerDown={(event) => event.stopPropagation()}
        onClick={() => void toggle()}
      >
        <BranchIcon size={12} aria-hidden="true" />
        {branch}
      </button>
      {open && (
        <div className="composer-branch-menu" role="menu" aria-label="Git 分支">
          {loading && <span className="composer-branch-menu-status">加载分支...</span>}
          {!loading && branches.length === 0 && !error && (
            <span className="composer-branch-menu-status">没有本地分支</span>
          )}
          {branches.map((b) => (
            <button
              type="button"
              key={b.name}
              role="menuitemradio"
              aria-checked={b.current}
              className={b.current ? "is-active" : undefined}
              disabled={b.current || switching !== null}
              onPointerDown={(event) => event.stopPropagation()}
              onClick={() => void choose(b.name)}
            >
              <BranchIcon size={12} aria-hidden="true" />
              <span>{b.name}</span>
              {switching === b.name && <small>切换中</small>}
            </button>
          ))}
          {error && <span className="composer-branch-menu-error">{error}</span>}
        </div>
      )}
    </span>
  );
}

/**
 * Whether the text of `body` takes more than one line: wrapped, several lines,
 * or its fold open. Observed from the commit on, it is measured when first laid
 * out and on every change of its size, each time before that frame is painted.
 */
function useMultiline(body: RefObject<HTMLElement | null>): boolean {
  const [multiline, setMultiline] = useState(false);
  useLayoutEffect(() => {
    const element = body.current;
    if (!element) return;
    const measure = () =>
      element.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(element).lineHeight);
    const observer = new ResizeObserver(() => flushSync(() => setMultiline(measure())));
    observer.observe(element);
    return () => observer.disconnect();
  }, [body]);
  return multiline;
}

/**
 * Whether `element` (the lead, the fold) holds more lines than its view,
 * measured when its text changes and when its size does (the fold opening),
 * before that frame is painted.
 */
function useScrollable(element: RefObject<HTMLElement | null>, text: string): boolean {
  const [scrollable, setScrollable] = useState(false);
  useLayoutEffect(() => {
    const lead = element.current;
    if (!lead) return;
    const measure = () => setScrollable(lead.scrollHeight > lead.clientHeight + 1);
    measure();
    const observer = new ResizeObserver(() => flushSync(measure));
    observer.observe(lead);
    return () => observer.disconnect();
  }, [element, text]);
  return scrollable;
}

/**
 * The error notice: what to mend and the buttons that lead there come first;
 * a long text (the places an agent was looked for, the system's answers)
 * follows folded, and scrolls inside its fold. A pill while it holds one
 * line, it takes a card's corners once it grows, so that every line and
 * button stays inside its edge.
 */
function ErrorNotice({ text, actions }: { text: string; actions: NonNullable<ComposerDockProps["errorActions"]> }) {
  const { lead, details } = noticeParts(text);
  const body = useRef<HTMLDivElement>(null);
  const leadRef = useRef<HTMLSpanElement>(null);
  const foldRef = useRef<HTMLPreElement>(null);
  const multiline = useMultiline(body);
  const leadScrolls = useScrollable(leadRef, lead);
  const foldScrolls = useScrollable(foldRef, details);
  // The notice stays while its text changes, and with it where its lead and
  // its fold were scrolled to: a new text is read from its top.
  useLayoutEffect(() => {
    for (const scroller of body.current?.querySelectorAll(".composer-error-lead, .composer-error-details pre") ?? [])
      scroller.scrollTop = 0;
  }, [text]);
  return (
    <div
      className={multiline ? "composer-error-notice is-multiline" : "composer-error-notice"}
      role="alert"
      aria-live="assertive"
    >
      <CircleAlert size={14} aria-hidden="true" />
      <div className="composer-error-body" ref={body}>
        <span className={leadScrolls ? "composer-error-lead is-scrollable" : "composer-error-lead"} ref={leadRef}>
          {lead}
        </span>
        {details && (
          <details className="composer-error-details">
            <summary>详情</summary>
            <pre className={foldScrolls ? "is-scrollable" : undefined} ref={foldRef}>
              {details}
            </pre>
          </details>
        )}
      </div>
      {actions.map((action) => (
        <button key={action.label} type="button" className="composer-error-action" onClick={action.run}>
          {action.label}
        </button>
      ))}
    </div>
  );
}

export function ComposerDock(props: ComposerDockProps) {
  const { thread } = props;
  const project = hasProject(thread);
  const cwd = thread?.cwd ?? "";
  const git = thread?.gitInfo as { branch?: unknown } | undefined;
  const branch = typeof git?.branch === "string" ? git.branch : "";
  const position = Math.max(1, props.queuedMessages.findIndex((m) => m.id === props.editingMessageId) + 1);
  const notice = props.connectionNotice || props.errorNotice;
  const footer = useRef<HTMLElement>(null);
  const keyboardOpen = useKeyboardInset(footer);
  return (
    <footer className={keyboardOpen ? "composer-wrap is-mobile-keyboard-open" : "composer-wrap"} ref={footer}>
      {props.editingMessageId && (
        <div className="composer-editing-queue" role="status">
          <Pencil size={13} aria-hidden="true" />
          <span>正在编辑队列第 {position} 项</span>
          <button
            type="button"
            title="取消编辑队列任务"
            aria-label="取消编辑队列任务"
            onClick={props.onCancelEditQueued}
          >
            <X size={13} aria-hidden="true" />
          </button>
        </div>
      )}
      {props.pendingApprovals && (
        <div className="composer-pending-approvals" role="dialog" aria-label="待审核">
          {props.pendingApprovals}
        </div>
      )}
      {props.queuedMessages.length > 0 && (
        <QueuedMessageList
          messages={props.queuedMessages}
          disabled={props.disabled}
          isQuestioning={props.isQuestioning}
          isRunning={props.isRunning}
          editingMessageId={props.editingMessageId}
          onRemove={props.onRemoveQueued}
          onReorder={props.onReorderQueued}
          onSendNow={props.onSendQueuedNow}
          onEdit={props.onEditQueued}
        />
      )}
      <div className="composer-input-area">
        {notice && (
          <div className="composer-notice-stack">
            {props.connectionNotice ? (
              <div className="composer-connection-notice" role="status" aria-live="polite">
                {props.connectionNotice}
              </div>
            ) : (
              <ErrorNotice text={props.errorNotice ?? ""} actions={props.errorActions ?? []} />
            )}
          </div>
        )}
        {props.children}
      </div>
      <div className="composer-meta">
        <span className="composer-meta-context">
          <span className="composer-meta-project" title={project ? cwd : undefined}>
            {project ? projectLabel(cwd) : "临时会话"}
          </span>
          {project && branch && (
            <BranchControl
              key={`${thread?.id ?? ""}\u0000${cwd}`}
              cwd={cwd}
              branch={branch}
              blocked={props.disabled || props.isRunning}
              list={props.onListGitBranches}
              switchTo={props.onSwitchGitBranch}
            />
          )}
        </span>
        {props.centerAction && <span className="composer-meta-center">{props.centerAction}</span>}
        <span className="composer-meta-runtime" aria-label="当前运行环境">
          <span className="composer-meta-runtime-client" title="当前会话客户端">
            <Bot size={12} aria-hidden="true" />
            {agentName(thread?.provider ?? props.sessionKind)}
          </span>
          <span className="composer-meta-runtime-provider" title="当前会话 Provider">
            {props.supplierName}
          </span>
        </span>
      </div>
    </footer>
  );
}
