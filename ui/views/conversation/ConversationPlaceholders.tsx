// What the conversation column shows when it has no rows to draw: the
// loading skeleton while a conversation opens, and the empty state with its
// suggested prompts.

import { Sparkles } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";

export const SUGGESTIONS = ["检查项目并修复问题", "实现当前需求", "审查最近的代码改动"];

/** Placeholder rows that fill the visible height: 3 to 32. */
export function skeletonRowCount(available: number, rowHeight: number, gap: number): number {
  const count = Math.ceil((Math.max(0, available) + gap) / (rowHeight + gap));
  return Math.min(32, Math.max(3, Number.isFinite(count) ? count : 3));
}

export function ConversationSkeleton({ scrollArea }: { scrollArea: HTMLDivElement | null }) {
  const [rows, setRows] = useState(3);
  const own = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const skeleton = own.current;
    if (!scrollArea || !skeleton) return;
    const measure = () => {
      const style = getComputedStyle(skeleton);
      const padding = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
      const gap = parseFloat(style.rowGap) || 0;
      const present = [...skeleton.children] as HTMLElement[];
      const height = present.length > 0 ? present.reduce((s, r) => s + r.offsetHeight, 0) / present.length : 52;
      setRows(skeletonRowCount((scrollArea.clientHeight - padding) * 0.85, height || 52, gap));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(scrollArea);
    observer.observe(skeleton);
    return () => observer.disconnect();
  }, [scrollArea]);
  return (
    <div className="conversation-skeleton" role="status" aria-label="正在加载会话详情" ref={own}>
      {Array.from({ length: rows }, (_, i) => {
        const user = i % 3 === 1;
        const lines = user ? 2 : i % 3 === 2 ? 4 : 3;
        return (
          <div className={`conversation-skeleton-message ${user ? "is-user" : ""}`.trim()} key={i}>
            {!user && <span className="conversation-skeleton-avatar" />}
            <div className="conversation-skeleton-lines">
              {Array.from({ length: lines }, (_, j) => (
                <i key={j} />
              ))}
            </div>
          </div>
        );
      })}
    </div>
  );
}

export function EmptyConversation({ onSuggest }: { onSuggest: (text: string) => void }) {
  return (
    <div className="empty-conversation">
      <span className="empty-mark">
        <Sparkles size={22} aria-hidden="true" />
      </span>
      <h2>交给 Quellmar</h2>
      <div className="prompt-suggestions">
        {SUGGESTIONS.map((text) => (
          <button type="button" key={text} onClick={() => onSuggest(text)}>
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}
