// Whether the phone's on-screen keyboard covers the bottom of the window, and
// by how much: the composer dock is raised by that inset while the user types.
// Only a visual viewport that shrinks says so; elsewhere nothing ever opens.

/** The least shrink of the viewport that counts as a keyboard (smaller ones are toolbars and the like). */
export const KEYBOARD_MIN_SHRINK = 120;

export interface ViewportSize {
  innerHeight: number;
  /** The visual viewport, when the browser has one. */
  visual: { height: number; offsetTop: number } | null;
}

export interface KeyboardState {
  open: boolean;
  /** Pixels of the window below the visual viewport (0 while closed). */
  inset: number;
  /** The tallest viewport seen while the keyboard was closed. */
  baseline: number;
}

/** The first baseline: the taller of the visual viewport and the window. */
export function initialBaseline(size: ViewportSize): number {
  return Math.max(size.visual?.height ?? size.innerHeight, size.innerHeight);
}

/**
 * One measurement. `typing` says whether the focus is in a text field of the
 * dock; without it the keyboard, if any, is not the dock's concern.
 */
export function measureKeyboard(baseline: number, size: ViewportSize, typing: boolean): KeyboardState {
  const height = size.visual?.height ?? size.innerHeight;
  const closed = { open: false, inset: 0, baseline: Math.max(height, size.innerHeight) };
  if (!typing) return closed;
  const shrink = Math.max(baseline - height, size.visual ? size.innerHeight - height : 0);
  if (shrink < KEYBOARD_MIN_SHRINK) return closed;
  const top = Math.max(0, size.visual?.offsetTop ?? 0);
  return { open: true, inset: Math.max(0, size.innerHeight - (height + top)), baseline };
}
