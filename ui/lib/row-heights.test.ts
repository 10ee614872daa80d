import { describe, expect, it } from "vitest";

import { RowHeights } from "./row-heights";

describe("row heights", () => {
  it("estimates unmeasured rows from the measured rows of their sort, and finds rows by offset", () => {
    const heights = new RowHeights({ user: 50, agent: 300 });
    heights.setRows(["u1", "a1", "u2", "a2"], ["user", "agent", "user", "agent"]);
    expect([heights.offsetOf(2), heights.total]).toEqual([350, 700]);
    heights.measure("a1", 500);
    // The other answer is now guessed at 500 too.
    expect(heights.total).toBe(1100);
    expect(heights.measure("u1", 40)).toBe(50);
    expect([heights.indexAt(0), heights.indexAt(39.9), heights.indexAt(40), heights.indexAt(10_000)]).toEqual([
      0, 0, 1, 3,
    ]);
    expect(heights.rangeFor(100, 560)).toEqual({ first: 1, last: 2 });
  });

  it("keeps measured heights by key when rows are added, removed or reordered", () => {
    const heights = new RowHeights({ row: 10 });
    heights.setRows(["a", "b", "c"], ["row", "row", "row"]);
    heights.measure("b", 30);
    heights.measure("c", 30);
    expect(heights.total).toBe(90);
    heights.setRows(["a", "b", "c", "d"], ["row", "row", "row", "row"]);
    expect([heights.offsetOf(3), heights.total]).toEqual([90, 120]);
    heights.setRows(["c", "d"], ["row", "row"]);
    expect([heights.indexOf("c"), heights.indexOf("b"), heights.heightAt(0), heights.total]).toEqual([0, -1, 30, 60]);
  });

  it("guesses the rows never drawn from the heights rows had when first drawn, not from a drawn row that grows", () => {
    const heights = new RowHeights({ agent: 100 });
    heights.setRows(["a1", "a2", "a3", "a4"], ["agent", "agent", "agent", "agent"]);
    heights.measure("a4", 200);
    expect(heights.total).toBe(800);
    // The last answer streams on: only what follows it moves.
    expect(heights.measure("a4", 900)).toBe(200);
    expect([heights.offsetOf(3), heights.total]).toEqual([600, 1500]);
  });
});
