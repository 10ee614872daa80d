// The menu of one conversation in the task pane: copy its id, share it,
// delete it (not offered for Cursor, whose agent cannot delete). It is drawn
// into the document's body: inside the task pane, a phone's drawer (moved by a
// transform) would hold the backdrop and the menu's fixed place to itself.

import { Copy, Link2, Trash } from "lucide-react";
import { createPortal } from "react-dom";

import { threadTitle } from "../../lib/conversation-display";
import type { AgentKind } from "../../lib/kinds";
import type { ThreadState } from "../../lib/thread-model";

export interface ThreadMenuPlace {
  thread: ThreadState;
  x: number;
  y: number;
}

export function ThreadContextMenu({
  menu,
  kind,
  shared,
  onCopyId,
  onShare,
  onDelete,
  onClose,
}: {
  menu: ThreadMenuPlace;
  kind: AgentKind;
  /** The conversation has share links already. */
  shared: boolean;
  onCopyId: (id: string) => void;
  onShare: (thread: ThreadState) => void;
  onDelete: (thread: ThreadState) => void;
  onClose: () => void;
}) {
  const choose = (action: () => void) => () => {
    onClose();
    action();
  };
  return createPortal(
    <>
      <div className="context-menu-backdrop" onPointerDown={onClose} />
      <div
        className="task-context-menu thread-context-menu"
        role="menu"
        aria-label={`${threadTitle(menu.thread, "会话")} 操作`}
        style={{ position: "fixed", left: menu.x, top: menu.y }}
        onKeyDown={(event) => {
          if (event.key === "Escape") onClose();
        }}
      >
        <button
          type="button"
          role="menuitem"
          className="thread-context-copy"
          onClick={choose(() => onCopyId(menu.thread.id))}
        >
          <Copy size={14} aria-hidden="true" />
          复制会话 ID
        </button>
        <button
          type="button"
          role="menuitem"
          className="thread-context-share"
          title={shared ? "管理这个会话的分享链接" : "在局域网内分享历史对话"}
          onClick={choose(() => onShare(menu.thread))}
        >
          <Link2 size={14} aria-hidden="true" />
          {shared ? "管理分享链接" : "分享会话"}
        </button>
        {kind === "cursor" ? (
          <button type="button" role="menuitem" disabled title="当前 Cursor Agent ACP 不提供会话删除接口">
            <Trash size={14} aria-hidden="true" />
            Cursor 暂不支持删除
          </button>
        ) : (
          <button type="button" role="menuitem" title="永久删除此会话" onClick={choose(() => onDelete(menu.thread))}>
            <Trash size={14} aria-hidden="true" />
            删除会话
          </button>
        )}
      </div>
    </>,
    document.body,
  );
}
