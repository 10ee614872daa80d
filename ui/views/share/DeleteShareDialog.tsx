// The question before a share link is deleted: the page behind it stops at once.

import { Trash2 } from "lucide-react";

import type { ThreadShare } from "../../state/records";
import { Modal } from "../common/Modal";

export function DeleteShareDialog({
  share,
  locked,
  onCancel,
  onConfirm,
}: {
  share: ThreadShare;
  locked: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Modal
      backdropClassName="modal-backdrop share-delete-backdrop"
      className="delete-dialog share-delete-dialog"
      role="alertdialog"
      labelledBy="share-delete-title"
      onDismiss={() => !locked && onCancel()}
      footer={
        <>
          <button type="button" className="button-secondary" disabled={locked} onClick={onCancel}>
            取消
          </button>
          <button type="button" className="button-danger" disabled={locked} onClick={onConfirm}>
            确认删除
          </button>
        </>
      }
    >
      <div className="delete-dialog-body">
        <span className="delete-dialog-symbol" aria-hidden="true">
          <Trash2 size={17} />
        </span>
        <div>
          <h3 id="share-delete-title">删除这个分享链接？</h3>
          <p>{`“${share.title?.trim() || "未命名分享"}” 删除后将立即无法访问，此操作无法撤销。`}</p>
          <code>{share.url}</code>
        </div>
      </div>
    </Modal>
  );
}
