// One conversation in the task list. Memoised: a row re-renders only when its
// own entry, badge or activity changes.

import { Link2, LoaderCircle } from "lucide-react";
import { memo, type MouseEvent } from "react";

import { displayName, type AgentKind } from "../../lib/kinds";
import { projectName, relativeTime, type TaskStatusBadge } from "../../lib/task-list";
import { recencyOf, type ThreadState } from "../../lib/thread-model";
import { threadTitle } from "../../lib/conversation-display";
import { useLongPress } from "./use-long-press";

export interface TaskRowProps {
  thread: ThreadState;
  kind: AgentKind;
  tag: string;
  badge: TaskStatusBadge | null;
  active: boolean;
  now: number;
  /** How many share links the conversation has; a button to manage them shows when above 0. */
  shareCount: number;
  onChoose: (id: string, kind: AgentKind) => void;
  onMenu: (thread: ThreadState, x: number, y: number) => void;
  onShare: (thread: ThreadState) => void;
}

export const TaskRow = memo(function TaskRow({
  thread,
  kind,
  tag,
  badge,
  active,
  now,
  shareCount,
  onChoose,
  onMenu,
  onShare,
}: TaskRowProps) {
  const recency = recencyOf(thread);
  // A long press opens the menu at the touch point, half its width to the left and 12 px below.
  const press = useLongPress((x, y) => onMenu(thread, x - 84, y + 12));
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    onMenu(thread, event.clientX, event.clientY);
  };
  return (
    <div
      className={["task-item", active ? "is-active" : "", shareCount > 0 ? "has-share" : ""].filter(Boolean).join(" ")}
      data-thread-id={thread.id}
      onContextMenu={onContextMenu}
    >
      <button
        type="button"
        className="task-item-main"
        onPointerDown={press.onPointerDown}
        onPointerMove={press.onPointerMove}
        onPointerUp={press.onPointerUp}
        onPointerCancel={press.onPointerCancel}
        onClick={() => {
          if (!press.consumeClick()) onChoose(thread.id, kind);
        }}
      >
        <div className="task-item-title">{threadTitle(thread)}</div>
        <div className="task-item-meta">
          {badge && (
            <span
              className={`task-status is-${badge.kind} ${badge.dotOnly ? "is-dot-only" : ""}`.trim()}
              title={`任务状态：${badge.label}`}
              aria-label={`任务状态：${badge.label}`}
            >
              {badge.loading ? (
                <LoaderCircle className="task-status-spinner" size={12} aria-hidden="true" />
              ) : (
                <span className="task-status-dot" aria-hidden="true" />
              )}
              {!badge.dotOnly && <span>{badge.label}</span>}
            </span>
          )}
          <span className="task-provider-tag" title={`应用：${displayName(kind)}`}>
            {tag}
          </span>
          <span className="task-project-name">{projectName(thread)}</span>
          {recency > 0 && <time dateTime={new Date(recency * 1000).toISOString()}>{relativeTime(recency, now)}</time>}
        </div>
      </button>
      {shareCount > 0 && (
        <button
          type="button"
          className="task-shared-button"
          title={`已分享 ${shareCount} 个链接，点击管理`}
          aria-label={`已分享 ${shareCount} 个链接，管理分享`}
          onClick={() => onShare(thread)}
        >
          <Link2 size={12} aria-hidden="true" />
          {shareCount > 1 && <small>{shareCount}</small>}
        </button>
      )}
    </div>
  );
});
