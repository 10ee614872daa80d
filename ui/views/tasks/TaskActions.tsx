// The head of the task pane: the search field, the count of running tasks,
// the agent and project filters and the choice between recent activity and
// project groups.

import { Search, X } from "lucide-react";

import type { FilterOption } from "../../lib/task-list";
import { TaskFilter } from "./TaskFilter";

export type TaskListMode = "updated" | "project";
export type OpenFilter = "provider" | "project" | null;

const MODES = [
  ["updated", "最近活动", "按任务最近活动排序"],
  ["project", "项目分组", "按项目分组"],
] as const;

export interface TaskActionsProps {
  search: string;
  onSearch: (text: string) => void;
  inProgress: number;
  kindChoices: FilterOption[];
  kindsChosen: ReadonlySet<string>;
  onKindsChosen: (chosen: ReadonlySet<string>) => void;
  projectChoices: FilterOption[];
  projectsChosen: ReadonlySet<string>;
  onProjectsChosen: (chosen: ReadonlySet<string>) => void;
  openFilter: OpenFilter;
  onOpenFilter: (filter: OpenFilter) => void;
  mode: TaskListMode;
  onMode: (mode: TaskListMode) => void;
}

export function TaskActions(props: TaskActionsProps) {
  const { search, onSearch, inProgress, openFilter, onOpenFilter, mode } = props;
  return (
    <div className="task-actions">
      <label className="search-field">
        <Search size={14} aria-hidden="true" />
        <input value={search} placeholder="搜索任务" onChange={(event) => onSearch(event.target.value)} />
        {search && (
          <button
            type="button"
            className="search-clear-button"
            title="清空搜索"
            aria-label="清空搜索"
            onClick={() => onSearch("")}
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
          options={props.kindChoices}
          selected={props.kindsChosen}
          open={openFilter === "provider"}
          onOpen={(open) => onOpenFilter(open ? "provider" : null)}
          onChange={props.onKindsChosen}
        />
        <TaskFilter
          kind="project"
          options={props.projectChoices}
          selected={props.projectsChosen}
          open={openFilter === "project"}
          onOpen={(open) => onOpenFilter(open ? "project" : null)}
          onChange={props.onProjectsChosen}
        />
      </div>
      <div className="task-view-toggle" role="group" aria-label="历史任务查看方式">
        {MODES.map(([value, label, title]) => (
          <button
            key={value}
            type="button"
            title={title}
            aria-pressed={mode === value}
            className={mode === value ? "is-active" : ""}
            onClick={() => props.onMode(value)}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}
