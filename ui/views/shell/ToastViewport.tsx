// The toast area: absent while there is nothing to show.

import { CircleCheck, CircleX, Info, TriangleExclamationPoint, X } from "lucide-react";
import { useSyncExternalStore } from "react";

import type { Toasts, ToastType } from "../../state/toasts";

const ICONS: Record<ToastType, typeof Info> = {
  info: Info,
  success: CircleCheck,
  warning: TriangleExclamationPoint,
  error: CircleX,
};

export function ToastViewport({ toasts }: { toasts: Toasts }) {
  const list = useSyncExternalStore(toasts.subscribe, toasts.getSnapshot);
  if (list.length === 0) return null;
  return (
    <div className="toast-viewport" aria-live="polite" aria-relevant="additions text">
      {list.map((toast) => {
        const Icon = ICONS[toast.type];
        return (
          <div
            key={toast.id}
            className={`toast-item is-${toast.type}`}
            role={toast.type === "error" ? "alert" : "status"}
          >
            <Icon className="toast-icon" size={16} aria-hidden="true" />
            <span className="toast-message">{toast.message}</span>
            <button type="button" aria-label="关闭提示" onClick={() => toasts.dismiss(toast.id)}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
