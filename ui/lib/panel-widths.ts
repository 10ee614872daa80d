// The widths of the two side panes: their ranges, defaults per window width,
// what stored values mean, and the limit that keeps the conversation usable.

export type PanelSide = "tasks" | "activity";
export type PanelWidths = Record<PanelSide, number>;

export const PANEL_WIDTHS_KEY = "quellmar.panel-widths.v1";
export const MIN_CONVERSATION_WIDTH = 460;
export const KEY_STEP = 12;

export const PANEL_RANGE: Record<PanelSide, { min: number; max: number }> = {
  tasks: { min: 200, max: 480 },
  activity: { min: 240, max: 520 },
};

export function defaultWidth(side: PanelSide, windowWidth: number): number {
  const wide = windowWidth > 1120;
  if (side === "tasks") return wide ? 276 : 238;
  return wide ? 344 : 290;
}

export const clampWidth = (side: PanelSide, width: number, max = PANEL_RANGE[side].max) =>
  Math.round(Math.min(Math.max(width, PANEL_RANGE[side].min), Math.max(max, PANEL_RANGE[side].min)));

/** Stored widths: non-numbers take the default, numbers are clamped, unreadable text gives the defaults. */
export function readPanelWidths(stored: string | null, windowWidth: number): PanelWidths {
  let value: unknown;
  try {
    value = stored === null ? undefined : JSON.parse(stored);
  } catch {
    value = undefined;
  }
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const pick = (side: PanelSide) => {
    const raw = record[side];
    return typeof raw === "number" && Number.isFinite(raw) ? clampWidth(side, raw) : defaultWidth(side, windowWidth);
  };
  return { tasks: pick("tasks"), activity: pick("activity") };
}

/** The widest a side may be while the other keeps its width and the conversation 460 px. */
export function sideMaximum(
  side: PanelSide,
  widths: PanelWidths,
  shellWidth: number,
  activityCollapsed: boolean,
): number {
  const other = side === "tasks" ? (activityCollapsed ? 0 : widths.activity) : widths.tasks;
  const room = shellWidth - other - MIN_CONVERSATION_WIDTH;
  return Math.max(PANEL_RANGE[side].min, Math.min(PANEL_RANGE[side].max, room));
}

/**
 * The widths the panes take in a shell of `shellWidth` px: the stored widths,
 * narrowed so the conversation keeps its 460 px. The activity pane gives way
 * first, then the task list; neither goes below its minimum. The stored widths
 * stay as they are, so a window that grows again gets them back.
 */
export function fitPanelWidths(widths: PanelWidths, shellWidth: number, activityCollapsed: boolean): PanelWidths {
  const room = shellWidth - MIN_CONVERSATION_WIDTH;
  const activity = activityCollapsed
    ? widths.activity
    : clampWidth("activity", Math.min(widths.activity, room - widths.tasks));
  const tasks = clampWidth("tasks", Math.min(widths.tasks, room - (activityCollapsed ? 0 : activity)));
  return { tasks, activity };
}
