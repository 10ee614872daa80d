import { describe, expect, it } from "vitest";

import { popoverPlacement } from "./SelectionPopover";

describe("the selection bar's place", () => {
  it.each([
    {
      name: "centred above a selection with room above",
      rect: [200, 220, 400, 100],
      fork: true,
      want: [450, 192, "above"],
    },
    {
      name: "under a selection near the window's top",
      rect: [40, 60, 400, 100],
      fork: false,
      want: [450, 68, "below"],
    },
    { name: "exactly 54 px down still goes above", rect: [54, 70, 400, 100], fork: false, want: [450, 46, "above"] },
    {
      name: "kept 8 px from the left edge (with fork)",
      rect: [200, 220, 0, 40],
      fork: true,
      want: [120, 192, "above"],
    },
    { name: "kept 8 px from the left edge (without)", rect: [200, 220, 0, 40], fork: false, want: [84, 192, "above"] },
    { name: "kept 8 px from the right edge", rect: [200, 220, 950, 50], fork: false, want: [1000 - 84, 192, "above"] },
  ])("$name", ({ rect: [top, bottom, left, width], fork, want: [x, y, side] }) => {
    expect(popoverPlacement({ top, bottom, left, width } as never, fork, 1000)).toEqual({ left: x, top: y, side });
  });
});
