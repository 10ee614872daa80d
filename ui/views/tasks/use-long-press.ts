// A touch held still for 500 ms: the task list opens a row's menu or a
// project's new-session form with it, and the tap that ends the press does
// nothing else.

import { useRef, type PointerEvent } from "react";

export const LONG_PRESS_MS = 500;
export const LONG_PRESS_SLOP_PX = 10;

export interface LongPress {
  onPointerDown: (event: PointerEvent) => void;
  onPointerMove: (event: PointerEvent) => void;
  onPointerUp: () => void;
  onPointerCancel: () => void;
  /** True once for the click that ends a long press; that click is to be ignored. */
  consumeClick: () => boolean;
}

export function useLongPress(onLongPress: (x: number, y: number) => void): LongPress {
  const pending = useRef<{ id: number; x: number; y: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const fired = useRef(false);
  const cancel = () => {
    if (pending.current) clearTimeout(pending.current.timer);
    pending.current = null;
  };
  return {
    onPointerDown: (event) => {
      if (event.pointerType !== "touch") return;
      cancel();
      fired.current = false;
      const { clientX: x, clientY: y, pointerId: id } = event;
      const timer = setTimeout(() => {
        pending.current = null;
        fired.current = true;
        onLongPress(x, y);
      }, LONG_PRESS_MS);
      pending.current = { id, x, y, timer };
    },
    onPointerMove: (event) => {
      const current = pending.current;
      if (!current || current.id !== event.pointerId) return;
      if (Math.hypot(event.clientX - current.x, event.clientY - current.y) > LONG_PRESS_SLOP_PX) cancel();
    },
    onPointerUp: cancel,
    onPointerCancel: cancel,
    consumeClick: () => {
      const was = fired.current;
      fired.current = false;
      return was;
    },
  };
}
