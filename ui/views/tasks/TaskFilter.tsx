// One filter of the task list: a trigger showing the selection and a menu of
// options with their counts; several options may be chosen.

import { Check, ChevronDown, Filter, FolderOpen } from "lucide-react";
import { useEffect, useRef } from "react";

import type { FilterOption } from "../../lib/task-list";

export interface TaskFilterProps {
  kind: "provider" | "project";
  options: readonly FilterOption[];
  selected: ReadonlySet<string>;
  open: boolean;
  onOpen: (open: boolean) => void;
  onChange: (selected: Set<string>) => void;
}

const TEXTS = {
  provider: { caption: "Provider", all: "全部 Provider", trigger: "筛选 Provider，当前为", menu: "Provider 筛选选项" },
  project: { caption: "项目", all: "全部项目", trigger: "筛选项目，当前为", menu: "项目筛选选项" },
};

export function TaskFilter({ kind, options, selected, open, onOpen, onChange }: TaskFilterProps) {
  const texts = TEXTS[kind];
  const root = useRef<HTMLDivElement>(null);
  const chosen = options.filter((o) => selected.has(o.key));
  const names = chosen.map((o) => o.name).join("、");
  const value = chosen.length === 0 ? texts.all : chosen.length === 1 ? chosen[0].name : `已选 ${chosen.length} 个`;
  useEffect(() => {
    if (!open) return;
    const close = (event: PointerEvent) => {
      if (!root.current?.contains(event.target as Node)) onOpen(false);
    };
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && onOpen(false);
    document.addEventListener("pointerdown", close);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", close);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, onOpen]);
  const Icon = kind === "provider" ? Filter : FolderOpen;
  return (
    <div className={`task-filter task-${kind}-filter ${open ? "is-open" : ""}`.trim()} ref={root}>
      <button
        type="button"
        className="task-filter-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={`${texts.trigger}${names || value}`}
        title={names || undefined}
        onClick={() => onOpen(!open)}
      >
        <Icon size={14} aria-hidden="true" />
        <span className="task-filter-copy">
          <small>{texts.caption}</small>
          <strong>{value}</strong>
        </span>
        <ChevronDown size={13} aria-hidden="true" />
      </button>
      {open && (
        <div className="task-filter-menu" role="menu" aria-label={texts.menu}>
          <div className="task-filter-menu-header">
            <span>{chosen.length === 0 ? texts.all : `已选 ${chosen.length} 个`}</span>
            <button type="button" disabled={chosen.length === 0} onClick={() => onChange(new Set())}>
              清空
            </button>
          </div>
          {options.map((option) => {
            const active = selected.has(option.key);
            return (
              <button
                type="button"
                role="menuitemcheckbox"
                aria-checked={active}
                key={option.key}
                className={active ? "is-active" : ""}
                title={option.path}
                onClick={() => {
                  const next = new Set(selected);
                  if (active) next.delete(option.key);
                  else next.add(option.key);
                  onChange(next);
                }}
              >
                <Check size={13} aria-hidden="true" />
                <span>{option.name}</span>
                <small>{option.count}</small>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
