// The side drawers follow one finger on narrow windows: the shell gets the
// swipe classes and the drawer offsets as stylesheet variables while the
// finger moves (no re-render per move), and the pane on release.

import { useEffect, type RefObject } from "react";

import {
  DECIDE_PX,
  drawerOpensOnRelease,
  drawerPosition,
  drawerWidth,
  swipeDirection,
  swipeStart,
  swipeTravel,
  type Pane,
  type SwipeStart,
} from "../../lib/swipe";

const BLOCKING =
  'input, textarea, select, a, [contenteditable=""], [contenteditable="true"], dialog, [role="dialog"], .modal-backdrop, .context-menu-backdrop';
const VARIABLES = [
  "--mobile-drawer-progress",
  "--mobile-task-drawer-x",
  "--mobile-activity-drawer-x",
  "--mobile-content-x",
];

function insideHorizontalScroller(target: Element, root: Element): boolean {
  for (let node: Element | null = target; node && node !== root; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowX;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollWidth > node.clientWidth + 1) return true;
  }
  return false;
}

export function useDrawerSwipe(
  shell: RefObject<HTMLDivElement | null>,
  pane: Pane,
  enabled: boolean,
  setPane: (pane: Pane) => void,
): void {
  useEffect(() => {
    const root = shell.current;
    if (!root || !enabled) return;
    let gesture:
      | {
          start: SwipeStart;
          x: number;
          y: number;
          state: "wait" | "horizontal";
          width: number;
          progress: number;
          travel: number;
          velocity: number;
          lastX: number;
          lastAt: number;
        }
      | undefined;
    let swallowUntil = 0;

    const clear = () => {
      root.classList.remove("mobile-swipe-active", "mobile-swipe-tasks", "mobile-swipe-activity");
      for (const name of VARIABLES) root.style.removeProperty(name);
    };
    const onStart = (event: TouchEvent) => {
      gesture = undefined;
      if (event.touches.length !== 1 || window.innerWidth > 820) return;
      const target = event.target instanceof Element ? event.target : null;
      if (!target || target.closest(BLOCKING) || insideHorizontalScroller(target, root)) return;
      if ((window.getSelection()?.toString() ?? "") !== "") return;
      const touch = event.touches[0];
      const start = swipeStart(pane, touch.clientX, window.innerWidth);
      if (!start) return;
      gesture = {
        start,
        x: touch.clientX,
        y: touch.clientY,
        state: "wait",
        width: drawerWidth(window.innerWidth),
        progress: start.opening ? 0 : 1,
        travel: 0,
        velocity: 0,
        lastX: touch.clientX,
        lastAt: event.timeStamp,
      };
    };
    const onMove = (event: TouchEvent) => {
      if (!gesture || event.touches.length !== 1) return;
      const touch = event.touches[0];
      const dx = touch.clientX - gesture.x;
      if (gesture.state === "wait") {
        const direction = swipeDirection(dx, touch.clientY - gesture.y);
        if (direction === "abandon") {
          gesture = undefined;
          return;
        }
        if (direction === "wait") return;
        gesture.state = "horizontal";
        root.classList.add("mobile-swipe-active", `mobile-swipe-${gesture.start.drawer}`);
      }
      event.preventDefault();
      const elapsed = event.timeStamp - gesture.lastAt;
      if (elapsed >= 1) {
        gesture.velocity = (touch.clientX - gesture.lastX) / elapsed;
        gesture.lastX = touch.clientX;
        gesture.lastAt = event.timeStamp;
      }
      gesture.travel = swipeTravel(gesture.start, dx, gesture.width);
      const position = drawerPosition(gesture.start, gesture.travel, gesture.width);
      gesture.progress = position.progress;
      root.style.setProperty("--mobile-drawer-progress", String(position.progress));
      const variable = gesture.start.drawer === "tasks" ? "--mobile-task-drawer-x" : "--mobile-activity-drawer-x";
      root.style.setProperty(variable, `${position.offset}px`);
      root.style.setProperty("--mobile-content-x", `${position.contentX}px`);
    };
    const onEnd = (event: TouchEvent) => {
      const done = gesture;
      gesture = undefined;
      clear();
      if (!done || done.state !== "horizontal") return;
      const open = drawerOpensOnRelease(done.start.drawer, done.progress, done.velocity, event.timeStamp - done.lastAt);
      setPane(open ? done.start.drawer : "conversation");
      if (done.travel >= DECIDE_PX) swallowUntil = event.timeStamp + 400;
    };
    const onClick = (event: MouseEvent) => {
      if (event.timeStamp <= swallowUntil) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    root.addEventListener("touchstart", onStart, { passive: true });
    root.addEventListener("touchmove", onMove, { passive: false });
    root.addEventListener("touchend", onEnd);
    root.addEventListener("touchcancel", onEnd);
    root.addEventListener("click", onClick, true);
    return () => {
      clear();
      root.removeEventListener("touchstart", onStart);
      root.removeEventListener("touchmove", onMove);
      root.removeEventListener("touchend", onEnd);
      root.removeEventListener("touchcancel", onEnd);
      root.removeEventListener("click", onClick, true);
    };
  }, [shell, pane, enabled, setPane]);
}
