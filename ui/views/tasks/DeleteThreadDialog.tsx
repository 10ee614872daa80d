// The confirmation before a conversation is deleted on its agent.

import { Trash } from "lucide-react";
import { useRef, useState } from "react";

import { threadTitle } from "../../lib/conversation-display";
import type { ThreadState } from "../../lib/thread-model";
import { Modal } from "../common/Modal";

export interface DeleteThreadDialogProps {
  thread: ThreadState;
  onCancel: () => void;
  /** Null on success, else the text to show. */
  onConfirm: () => Promise<string | null>;
  onDone: () => void;
}

export function DeleteThreadDialog({ thread, onCancel, onConfirm, onDone }: DeleteThreadDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const cancel = useRef<HTMLButtonElement>(null);
  const title = threadTitle(thread, "未命名会话");
  return (
    <Modal
      backdropClassName="modal-backdrop thread-delete-backdrop"
      // Over the whole window, also when asked from a phone's drawer.
      portal
      className="delete-dialog"
      labelledBy="thread-delete-title"
      initialFocus={cancel}
      onDismiss={() => !busy && onCancel()}
      footer={
        <>
          <button type="button" className="button-secondary" ref={cancel} disabled={busy} onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            className="button-danger"
            disabled={busy}
            onClick={async () => {
              setBusy(true);
              setError("");
              const failure = await onConfirm();
              setBusy(false);
              if (failure === null) onDone();
              else setError(failure);
            }}
          >
            删除会话
          </button>
        </>
      }
    >
      <div className="delete-dialog-body">
        <span className="delete-dialog-symbol" aria-hidden="true">
          <Trash size={17} />
        </span>
        <div>
          <h2 id="thread-delete-title">永久删除会话？</h2>
          <p>{`“${title}” 将从对应 Provider 中永久删除，此操作无法撤销。`}</p>
          <code>{thread.id}</code>
          {error && <p className="thread-delete-error">{error}</p>}
        </div>
      </div>
    </Modal>
  );
}
