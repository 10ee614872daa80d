import { describe, expect, it } from "vitest";

import { enabledFrom, moveHighlight, placeMenu } from "./select-menu";

const WINDOW = { width: 1280, height: 900 };

describe("placing a select's list", () => {
  it.each([
    {
      name: "40 px above the bottom: upwards, bottom edge 5 above the trigger, at most 280 high",
      trigger: { left: 600, top: 822, bottom: 860, width: 278 },
      want: { left: 600, width: 278, maxHeight: 280, bottom: 900 - 822 + 5 },
    },
    {
      name: "room below: downwards, 5 under the trigger",
      trigger: { left: 100, top: 100, bottom: 138, width: 278 },
      want: { left: 100, width: 278, maxHeight: 280, top: 143 },
    },
    {
      name: "little room either way, more below: downwards, never lower than 96",
      trigger: { left: 100, top: 40, bottom: 78, width: 200 },
      window: { width: 1280, height: 150 },
      want: { left: 100, width: 200, maxHeight: 96, top: 83 },
    },
    {
      name: "a narrow trigger gets the minimum width",
      trigger: { left: 100, top: 100, bottom: 132, width: 80 },
      want: { left: 100, width: 160, maxHeight: 280, top: 137 },
    },
    {
      name: "at the right edge the list moves left to keep the margin",
      trigger: { left: 1240, top: 100, bottom: 132, width: 30 },
      want: { left: 1280 - 160 - 8, width: 160, maxHeight: 280, top: 137 },
    },
    {
      name: "wider than the window: pinned to the left margin",
      trigger: { left: -20, top: 100, bottom: 132, width: 400 },
      window: { width: 300, height: 900 },
      want: { left: 8, width: 400, maxHeight: 280, top: 137 },
    },
  ])("$name", ({ trigger, window, want }) => {
    expect(placeMenu(trigger, window ?? WINDOW)).toEqual(want);
  });
});

describe("moving through the options", () => {
  const o = (...disabled: boolean[]) => disabled.map((d) => ({ disabled: d }));

  it("skips disabled options, wraps around and gives -1 when none is enabled", () => {
    expect(enabledFrom(o(true, false, true), 0, 1)).toBe(1);
    expect(enabledFrom(o(false, true, true), 1, 1)).toBe(0);
    expect(enabledFrom(o(false, true, true), 2, -1)).toBe(0);
    expect(enabledFrom(o(true, true), 0, 1)).toBe(-1);
    expect(enabledFrom([], 0, 1)).toBe(-1);
  });

  it.each([
    { name: "down from the middle", options: o(false, false, false), from: 1, step: 1 as const, want: 2 },
    { name: "down past the end wraps", options: o(false, false, false), from: 2, step: 1 as const, want: 0 },
    { name: "up past the start wraps", options: o(false, false, false), from: 0, step: -1 as const, want: 2 },
    { name: "nothing highlighted, down", options: o(true, false, false), from: -1, step: 1 as const, want: 1 },
    { name: "nothing highlighted, up", options: o(false, false, true), from: -1, step: -1 as const, want: 1 },
    { name: "over a disabled option", options: o(false, true, false), from: 0, step: 1 as const, want: 2 },
  ])("$name", ({ options, from, step, want }) => {
    expect(moveHighlight(options, from, step)).toBe(want);
  });
});
