// The links already made for a conversation: each with its title (edited in
// place), its address, when it was made, and buttons to copy or delete it.

import { Copy, Pencil, Save, Trash2 } from "lucide-react";
import type { KeyboardEvent } from "react";

import { formatDateTime } from "../../lib/conversation-display";
import type { ThreadShare } from "../../state/records";

export interface TitleEdit {
  id: string;
  title: string;
}

export interface ShareLinksProps {
  links: readonly ThreadShare[];
  editing: TitleEdit | null;
  /** Every button waits while the dialog works. */
  locked: boolean;
  onEdit: (edit: TitleEdit | null) => void;
  onSaveTitle: () => void;
  onCopy: (share: ThreadShare) => void;
  onDelete: (share: ThreadShare) => void;
}

export function ShareLinks({ links, editing, locked, onEdit, onSaveTitle, onCopy, onDelete }: ShareLinksProps) {
  const titleKeys = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      onSaveTitle();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onEdit(null);
    }
  };
  return (
    <section className="share-existing">
      <div className="share-existing-heading">
        <strong>已分享链接</strong>
        <span>{`${links.length} 个`}</span>
      </div>
      <div className="share-existing-list">
        {links.map((share) => {
          const isEditing = editing?.id === share.id;
          return (
            <div className="share-existing-item" key={share.id}>
              <div className="share-existing-copy">
                {isEditing ? (
                  <input
                    className="share-title-input"
                    aria-label="分享链接展示标题"
                    placeholder="输入展示标题"
                    maxLength={80}
                    autoFocus
                    disabled={locked}
                    value={editing.title}
                    onChange={(event) => onEdit({ id: share.id, title: event.target.value })}
                    onKeyDown={titleKeys}
                  />
                ) : (
                  <strong>{share.title?.trim() || "未命名分享"}</strong>
                )}
                <span>{share.url}</span>
                <small>{formatDateTime(share.createdAt)}</small>
              </div>
              <button
                type="button"
                title={isEditing ? "保存展示标题" : "编辑展示标题"}
                aria-label={isEditing ? "保存展示标题" : "编辑展示标题"}
                disabled={locked}
                onClick={() => (isEditing ? onSaveTitle() : onEdit({ id: share.id, title: share.title ?? "" }))}
              >
                {isEditing ? <Save size={14} aria-hidden="true" /> : <Pencil size={14} aria-hidden="true" />}
              </button>
              <button
                type="button"
                title="复制分享地址"
                aria-label="复制分享地址"
                disabled={locked}
                onClick={() => onCopy(share)}
              >
                <Copy size={14} aria-hidden="true" />
              </button>
              <button
                type="button"
                className="share-close-button"
                title="删除分享链接"
                aria-label="删除分享链接"
                disabled={locked}
                onClick={() => onDelete(share)}
              >
                <Trash2 size={14} aria-hidden="true" />
              </button>
            </div>
          );
        })}
      </div>
    </section>
  );
}
