// The conversation column's header: its title and folder, and on the phone
// the buttons that open the task list, a new conversation and the activity
// panel, each with its count of unread results.

import { PanelLeft, PanelRight, Plus } from "lucide-react";

import { threadTitle } from "../../lib/conversation-display";
import type { ThreadState } from "../../lib/thread-model";

const badgeText = (n: number) => (n > 99 ? "99+" : String(n));

export interface ConversationHeaderProps {
  thread: ThreadState | null;
  mobileTasksOpen: boolean;
  mobileActivityOpen: boolean;
  taskNoticeCount: number;
  activityNoticeCount: number;
  onToggleMobileTasks: () => void;
  onToggleMobileActivity: () => void;
  onRequestNewThread: () => void;
  onScrollToTop: () => void;
}

export function ConversationHeader(props: ConversationHeaderProps) {
  const { thread } = props;
  const cwd = thread?.cwd ?? "";
  const folder = thread && !thread.unassociatedProject && !thread.ephemeral && cwd.trim() ? cwd : undefined;
  const subtitle = folder ?? (thread ? "未关联项目的会话" : "新建会话后开始任务");
  const tasks = props.taskNoticeCount;
  const activityLabel = props.mobileActivityOpen ? "收起右侧边栏" : "展开右侧边栏";
  return (
    <header className="conversation-header">
      <button
        type="button"
        className="mobile-header-action"
        title={tasks > 0 ? `任务，${tasks} 个未读结果` : "任务"}
        aria-label={`${props.mobileTasksOpen ? "收起" : "展开"}任务侧边栏${tasks > 0 ? `，${tasks} 个未读结果` : ""}`}
        aria-controls="task-sidebar"
        onClick={props.onToggleMobileTasks}
      >
        <PanelLeft size={16} aria-hidden="true" />
        {tasks > 0 && <i>{badgeText(tasks)}</i>}
      </button>
      <div className="conversation-title" title="双击滚动到顶部" onDoubleClick={props.onScrollToTop}>
        <h1>{threadTitle(thread)}</h1>
        <p title={folder}>{subtitle}</p>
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
          title={activityLabel}
          aria-label={activityLabel}
          aria-controls="activity-panel"
          onClick={props.onToggleMobileActivity}
        >
          <PanelRight size={16} aria-hidden="true" />
          {props.activityNoticeCount > 0 && <i>{props.activityNoticeCount}</i>}
        </button>
      </div>
    </header>
  );
}
