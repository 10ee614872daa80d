// Rules of the page's drop-down: where its floating list goes and which option
// the keys move to. Kept apart from the component so they can be checked
// without a layout engine.

/** Distance between the trigger and the list. */
export const MENU_GAP = 5;
/** Room kept free between the list and the window's edges. */
export const WINDOW_MARGIN = 8;
/** Below this much room under the trigger the list may open upwards. */
export const MIN_ROOM_BELOW = 160;
export const MENU_MIN_HEIGHT = 96;
export const MENU_MAX_HEIGHT = 280;
export const MENU_MIN_WIDTH = 160;

export interface TriggerRect {
  left: number;
  top: number;
  bottom: number;
  width: number;
}

/** Fixed-position box of the list: either `top` (opening downwards) or `bottom` (upwards). */
export interface MenuPosition {
  left: number;
  width: number;
  maxHeight: number;
  top?: number;
  bottom?: number;
}

export function placeMenu(trigger: TriggerRect, viewport: { width: number; height: number }): MenuPosition {
  const below = viewport.height - trigger.bottom - MENU_GAP - WINDOW_MARGIN;
  const above = trigger.top - MENU_GAP - WINDOW_MARGIN;
  const upwards = below < MIN_ROOM_BELOW && above > below;
  const maxHeight = Math.max(MENU_MIN_HEIGHT, Math.min(MENU_MAX_HEIGHT, upwards ? above : below));
  const width = Math.max(trigger.width, MENU_MIN_WIDTH);
  const left = Math.max(WINDOW_MARGIN, Math.min(trigger.left, viewport.width - width - WINDOW_MARGIN));
  return upwards
    ? { left, width, maxHeight, bottom: viewport.height - trigger.top + MENU_GAP }
    : { left, width, maxHeight, top: trigger.bottom + MENU_GAP };
}

/**
 * The first enabled option looking from `start` in direction `step` (+1 or -1),
 * wrapping around the list, at most one full pass; -1 when every option is disabled.
 */
export function enabledFrom(options: readonly { disabled?: boolean }[], start: number, step: 1 | -1): number {
  const count = options.length;
  for (let n = 0; n < count; n++) {
    const index = (((start + n * step) % count) + count) % count;
    if (!options[index].disabled) return index;
  }
  return -1;
}

/** The option highlighted after moving by `step` from `highlighted` (-1: none yet). */
export function moveHighlight(options: readonly { disabled?: boolean }[], highlighted: number, step: 1 | -1): number {
  if (options.length === 0) return -1;
  const start = highlighted < 0 ? (step === 1 ? 0 : options.length - 1) : highlighted + step;
  return enabledFrom(options, start, step);
}
