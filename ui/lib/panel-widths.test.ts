import { describe, expect, it } from "vitest";

import { fitPanelWidths, readPanelWidths, sideMaximum } from "./panel-widths";

describe("stored pane widths", () => {
  it.each([
    ['{"tasks":900,"activity":"wide"}', 1280, { tasks: 480, activity: 344 }],
    ['{"tasks":100,"activity":300}', 1280, { tasks: 200, activity: 300 }],
    ["not json", 1000, { tasks: 238, activity: 290 }],
    [null, 1121, { tasks: 276, activity: 344 }],
    ['{"tasks":null}', 1120, { tasks: 238, activity: 290 }],
    ['{"tasks":250.6}', 1280, { tasks: 251, activity: 344 }],
  ])("%s in a %i px window reads %o", (stored, width, expected) => {
    expect(readPanelWidths(stored, width)).toEqual(expected);
  });
});

describe("the conversation keeps 460 px", () => {
  it.each([
    ["tasks beside a 344 px activity pane in 1,200 px", "tasks", 1200, false, 396],
    ["tasks with the activity pane collapsed", "tasks", 1200, true, 480],
    ["activity beside 276 px of tasks in 1,000 px", "activity", 1000, false, 264],
    ["never below the minimum", "activity", 800, false, 240],
  ] as const)("%s", (_name, side, shell, collapsed, expected) => {
    expect(sideMaximum(side, { tasks: 276, activity: 344 }, shell, collapsed)).toBe(expected);
  });
});

describe("the panes in the room the window has", () => {
  it.each([
    // shell width, collapsed, stored, shown
    ["wide enough: unchanged", 1280, false, { tasks: 276, activity: 344 }, { tasks: 276, activity: 344 }],
    [
      "the minimum window: activity gives way first, then tasks",
      920,
      false,
      { tasks: 276, activity: 344 },
      { tasks: 220, activity: 240 },
    ],
    [
      "activity alone gives way when that is enough",
      1000,
      false,
      { tasks: 276, activity: 344 },
      { tasks: 276, activity: 264 },
    ],
    [
      "both at their minimums when even that does not fit",
      880,
      false,
      { tasks: 480, activity: 520 },
      { tasks: 200, activity: 240 },
    ],
    [
      "a collapsed activity pane keeps its width and leaves the room to tasks",
      920,
      true,
      { tasks: 480, activity: 520 },
      { tasks: 460, activity: 520 },
    ],
  ] as const)("%s", (_name, shell, collapsed, stored, expected) => {
    expect(fitPanelWidths(stored, shell, collapsed)).toEqual(expected);
  });
});
