// The rules of the side drawers' swipe gestures on narrow windows: where a
// touch may start one, when it counts as horizontal, where the drawer is
// while the finger moves, and whether it opens on release.

export type Drawer = "tasks" | "activity";
export type Pane = Drawer | "conversation";

export const EDGE_PX = 24;
export const DECIDE_PX = 8;
export const FLICK_PX_PER_MS = 0.45;
export const SPEED_WINDOW_MS = 100;

export const drawerWidth = (windowWidth: number) => Math.min(windowWidth * 0.88, 340);

export interface SwipeStart {
  drawer: Drawer;
  opening: boolean;
}

/** Which drawer a touch at `x` may move, or null when it may not start a swipe. */
export function swipeStart(pane: Pane, x: number, windowWidth: number): SwipeStart | null {
  if (pane !== "conversation") return { drawer: pane, opening: false };
  if (x <= EDGE_PX) return { drawer: "tasks", opening: true };
  if (x >= windowWidth - EDGE_PX) return { drawer: "activity", opening: true };
  return null;
}

/** "wait" until the finger moved 8 px; then horizontal when |dx| ≥ 1.25 |dy|, abandoned when vertical wins. */
export function swipeDirection(dx: number, dy: number): "wait" | "horizontal" | "abandon" {
  if (Math.max(Math.abs(dx), Math.abs(dy)) < DECIDE_PX) return "wait";
  if (Math.abs(dx) >= 1.25 * Math.abs(dy)) return "horizontal";
  if (Math.abs(dy) > Math.abs(dx)) return "abandon";
  return "wait";
}

/** The travel in the gesture's own direction, capped at the drawer's width. */
export function swipeTravel(start: SwipeStart, dx: number, width: number): number {
  const toRight = start.drawer === "tasks" ? start.opening : !start.opening;
  return Math.min(width, Math.max(0, toRight ? dx : -dx));
}

export interface DrawerPosition {
  offset: number;
  progress: number;
  contentX: number;
}

export function drawerPosition(start: SwipeStart, travel: number, width: number): DrawerPosition {
  const share = width > 0 ? travel / width : 0;
  const progress = start.opening ? share : 1 - share;
  let offset: number;
  if (start.drawer === "tasks") offset = start.opening ? travel - width : -travel;
  else offset = start.opening ? width - travel : travel;
  const contentX = (start.drawer === "tasks" ? 1 : -1) * width * progress;
  return { offset, progress, contentX };
}

/**
 * Whether the drawer ends open: a recent fast move in its opening direction
 * opens it, one against closes it, otherwise half way decides.
 */
export function drawerOpensOnRelease(
  drawer: Drawer,
  progress: number,
  velocityX: number,
  msSinceLastMove: number,
): boolean {
  const speed = msSinceLastMove <= SPEED_WINDOW_MS ? (drawer === "tasks" ? velocityX : -velocityX) : 0;
  if (speed > FLICK_PX_PER_MS) return true;
  if (speed < -FLICK_PX_PER_MS) return false;
  return progress >= 0.5;
}
