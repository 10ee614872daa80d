// The right column's frame: its header "提问" and the empty state. The
// question outline, requests and activity records arrive with the activity
// work.

import { MessageCircleQuestion } from "lucide-react";

import type { ThreadState } from "../../lib/thread-model";

export function ActivityPane({ loading }: { thread: ThreadState | null; loading: boolean }) {
  return (
    <aside className="activity-panel" id="activity-panel" aria-label="提问" aria-busy={loading}>
      <header className="panel-header">
        <h2 className="panel-header-title">提问</h2>
      </header>
      <div className="empty-activity">
        <MessageCircleQuestion size={20} aria-hidden="true" />
        <span>暂无提问</span>
      </div>
    </aside>
  );
}
