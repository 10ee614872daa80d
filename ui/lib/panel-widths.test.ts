import { describe, expect, it } from "vitest";

import { readPanelWidths, sideMaximum } from "./panel-widths";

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
