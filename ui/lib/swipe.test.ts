import { describe, expect, it } from "vitest";

import { drawerOpensOnRelease, drawerPosition, drawerWidth, swipeDirection, swipeStart, swipeTravel } from "./swipe";

describe("where a swipe may start", () => {
  it.each([
    ["conversation", 10, { drawer: "tasks", opening: true }],
    ["conversation", 24, { drawer: "tasks", opening: true }],
    ["conversation", 200, null],
    ["conversation", 376, { drawer: "activity", opening: true }],
    ["tasks", 200, { drawer: "tasks", opening: false }],
    ["activity", 20, { drawer: "activity", opening: false }],
  ] as const)("in the %s pane at x = %i", (pane, x, expected) => {
    expect(swipeStart(pane, x, 400)).toEqual(expected);
  });

  it("the drawer is 88 % of a narrow window, at most 340 px", () => {
    expect(drawerWidth(300)).toBe(264);
    expect(drawerWidth(820)).toBe(340);
  });
});

describe("direction", () => {
  it.each([
    [5, 2, "wait"],
    [10, 8, "horizontal"],
    [10, 9, "wait"],
    [8, 12, "abandon"],
    [-30, 4, "horizontal"],
  ] as const)("dx %i, dy %i: %s", (dx, dy, expected) => {
    expect(swipeDirection(dx, dy)).toBe(expected);
  });
});

describe("the drawer follows the finger", () => {
  it.each([
    ["opening tasks", { drawer: "tasks", opening: true }, 100, { offset: -200, progress: 1 / 3, contentX: 100 }],
    ["opening activity", { drawer: "activity", opening: true }, -100, { offset: 200, progress: 1 / 3, contentX: -100 }],
    ["closing tasks", { drawer: "tasks", opening: false }, -60, { offset: -60, progress: 0.8, contentX: 240 }],
    ["closing activity", { drawer: "activity", opening: false }, 60, { offset: 60, progress: 0.8, contentX: -240 }],
    ["past the width", { drawer: "tasks", opening: true }, 500, { offset: 0, progress: 1, contentX: 300 }],
    ["the wrong way", { drawer: "tasks", opening: true }, -40, { offset: -300, progress: 0, contentX: 0 }],
  ] as const)("%s", (_name, start, dx, expected) => {
    const position = drawerPosition(start, swipeTravel(start, dx, 300), 300);
    expect(position.offset).toBeCloseTo(expected.offset);
    expect(position.progress).toBeCloseTo(expected.progress);
    expect(position.contentX).toBeCloseTo(expected.contentX);
  });
});

describe("release", () => {
  it.each([
    ["a fast flick of 30 px opens the tasks drawer though below half way", "tasks", 0.09, 0.9, 16, true],
    ["a slow drag of 30 px does not", "tasks", 0.09, 0.1, 16, false],
    ["a flick whose last move is older than 100 ms counts as slow", "tasks", 0.09, 0.9, 150, false],
    ["a fast move back closes though past half way", "tasks", 0.8, -0.6, 10, false],
    ["the activity drawer opens by moving left", "activity", 0.1, -0.6, 10, true],
    ["past half way opens", "activity", 0.5, 0, 10, true],
  ] as const)("%s", (_name, drawer, progress, velocity, ago, expected) => {
    expect(drawerOpensOnRelease(drawer, progress, velocity, ago)).toBe(expected);
  });
});
