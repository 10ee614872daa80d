// The in-app browser drawer's height: a peek or the full screen, following the
// viewport, dragged by its handle and let go to the nearest mode (or closed);
// a tap on the handle switches between the two.

import { useEffect, useRef, useState, type PointerEvent } from "react";

import { clampDrawer, drawerHeight, drawerRelease, type DrawerMode } from "../../lib/in-app-browser";

export const viewportHeight = () => window.visualViewport?.height ?? window.innerHeight;

interface Drag {
  startY: number;
  startHeight: number;
  lastY: number;
  lastAt: number;
  speed: number;
  moved: boolean;
}

export function useBrowserDrawer(onClose: () => void) {
  const [mode, setMode] = useState<DrawerMode>("peek");
  const [height, setHeight] = useState(() => drawerHeight("peek", viewportHeight()));
  const [dragging, setDragging] = useState(false);
  const drag = useRef<Drag | null>(null);

  // The height follows the viewport for its mode (not while dragged).
  useEffect(() => {
    if (dragging) return;
    const fit = () => setHeight(drawerHeight(mode, viewportHeight()));
    fit();
    window.addEventListener("resize", fit);
    window.visualViewport?.addEventListener("resize", fit);
    return () => {
      window.removeEventListener("resize", fit);
      window.visualViewport?.removeEventListener("resize", fit);
    };
  }, [mode, dragging]);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (!event.isPrimary || event.button !== 0) return;
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = {
      startY: event.clientY,
      startHeight: height,
      lastY: event.clientY,
      lastAt: event.timeStamp,
      speed: 0,
      moved: false,
    };
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    if (!state) return;
    const elapsed = event.timeStamp - state.lastAt;
    if (elapsed > 0) state.speed = (event.clientY - state.lastY) / elapsed;
    state.lastY = event.clientY;
    state.lastAt = event.timeStamp;
    if (!state.moved && Math.abs(event.clientY - state.startY) <= 3) return;
    if (!state.moved) {
      state.moved = true;
      setDragging(true);
    }
    setHeight(clampDrawer(state.startHeight - (event.clientY - state.startY), viewportHeight()));
  };
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    const state = drag.current;
    drag.current = null;
    if (!state) return;
    if (!state.moved) {
      const next = mode === "full" ? "peek" : "full";
      setMode(next);
      setHeight(drawerHeight(next, viewportHeight()));
      return;
    }
    setDragging(false);
    const viewport = viewportHeight();
    const released = clampDrawer(state.startHeight - (event.clientY - state.startY), viewport);
    const outcome = drawerRelease(released, viewport, state.speed);
    if (outcome === "close") {
      onClose();
      return;
    }
    setMode(outcome);
    setHeight(drawerHeight(outcome, viewport));
  };
  const onPointerCancel = () => {
    drag.current = null;
    setDragging(false);
  };

  return { mode, height, dragging, handle: { onPointerDown, onPointerMove, onPointerUp, onPointerCancel } };
}
