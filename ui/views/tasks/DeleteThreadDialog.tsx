// The confirmation before a conversation is deleted on its agent.

import { Trash } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { threadTitle } from "../../lib/conversation-display";
import type { ThreadState } from "../../lib/thread-model";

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
  useEffect(() => cancel.current?.focus(), []);
  const title = threadTitle(thread, "未命名会话");
  return (
    <div
      className="modal-backdrop thread-delete-backdrop"
      onPointerDown={(e) => e.target === e.currentTarget && !busy && onCancel()}
    >
      <div className="delete-dialog" role="dialog" aria-modal="true" aria-labelledby="thread-delete-title">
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
        <div className="dialog-footer">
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
        </div>
      </div>
    </div>
  );
}
