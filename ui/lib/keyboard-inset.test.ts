import { describe, expect, it } from "vitest";

import { initialBaseline, measureKeyboard } from "./keyboard-inset";

const visual = (height: number, offsetTop = 0) => ({ innerHeight: 800, visual: { height, offsetTop } });

describe("the on-screen keyboard", () => {
  it.each([
    ["a shrink of 119 px is no keyboard", 800, visual(681), true, { open: false, inset: 0, baseline: 800 }],
    ["a shrink of 120 px is one", 800, visual(680), true, { open: true, inset: 120, baseline: 800 }],
    [
      "the inset is the window below the visual viewport",
      800,
      visual(500, 40),
      true,
      { open: true, inset: 260, baseline: 800 },
    ],
    [
      "a negative offset (overscroll) counts as none",
      800,
      visual(500, -30),
      true,
      { open: true, inset: 300, baseline: 800 },
    ],
    ["without focus in the dock nothing is open", 800, visual(500), false, { open: false, inset: 0, baseline: 800 }],
    // The window itself shrank with the keyboard (the content is resized): the
    // baseline still remembers the full height; the inset is then 0.
    [
      "a window resized by the keyboard",
      800,
      { innerHeight: 500, visual: { height: 500, offsetTop: 0 } },
      true,
      { open: true, inset: 0, baseline: 800 },
    ],
    [
      "a window that grows while closed raises the baseline",
      700,
      visual(800),
      true,
      { open: false, inset: 0, baseline: 800 },
    ],
    [
      "without a visual viewport only the baseline tells",
      800,
      { innerHeight: 600, visual: null },
      true,
      { open: true, inset: 0, baseline: 800 },
    ],
  ] as const)("%s", (_name, baseline, size, typing, expected) => {
    expect(measureKeyboard(baseline, size, typing)).toEqual(expected);
  });

  it("starts from the taller of the visual viewport and the window", () => {
    expect(initialBaseline(visual(700))).toBe(800);
    expect(initialBaseline({ innerHeight: 600, visual: { height: 640, offsetTop: 0 } })).toBe(640);
    expect(initialBaseline({ innerHeight: 600, visual: null })).toBe(600);
  });
});
