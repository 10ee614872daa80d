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

/** The heights as the list means them, summed row by row. */
class PlainHeights {
  keys: string[] = [];
  sorts: string[] = [];
  readonly measured = new Map<string, number>();
  readonly firsts = new Map<string, number[]>();
  constructor(private readonly defaults: Record<string, number>) {}
  estimate(sort: string) {
    const firsts = this.firsts.get(sort) ?? [];
    return firsts.length > 0 ? firsts.reduce((a, b) => a + b, 0) / firsts.length : (this.defaults[sort] ?? 120);
  }
  measure(key: string, height: number) {
    const index = this.keys.indexOf(key);
    if (index < 0) return;
    if (!this.measured.has(key))
      this.firsts.set(this.sorts[index], [...(this.firsts.get(this.sorts[index]) ?? []), height]);
    this.measured.set(key, height);
  }
  offsetOf(index: number) {
    let offset = 0;
    for (let i = 0; i < index; i++) offset += this.measured.get(this.keys[i]) ?? this.estimate(this.sorts[i]);
    return offset;
  }
}

describe("row heights as rows come and go", () => {
  it.each(Array.from({ length: 30 }, (_, seed) => [seed]))(
    "sequence %i: rows added below and above, cut, replaced and re-sorted, measured, read as summed row by row",
    (seed) => {
      let state = seed * 7919 + 1;
      const random = (n: number) => {
        state = (state * 48271) % 2147483647;
        return state % n;
      };
      const SORTS = ["user", "agent", "process", "other"];
      const defaults = { user: 50, agent: 300, process: 60 };
      const heights = new RowHeights(defaults);
      const plain = new PlainHeights(defaults);
      let next = 0;
      const fresh = (count: number) => Array.from({ length: count }, () => `k${next++}`);
      const sortOf = () => SORTS[random(SORTS.length)];
      for (let step = 0; step < 120; step++) {
        let keys = plain.keys;
        let sorts = plain.sorts;
        const n = keys.length;
        switch (random(7)) {
          case 0: {
            // Added below.
            const added = fresh(1 + random(30));
            keys = [...keys, ...added];
            sorts = [...sorts, ...added.map(sortOf)];
            break;
          }
          case 1: {
            // Read in above.
            const added = fresh(1 + random(200));
            keys = [...added, ...keys];
            sorts = [...added.map(sortOf), ...sorts];
            break;
          }
          case 2: {
            // The last rows cut or replaced (an answer's rows regrouped).
            const cut = random(n + 1);
            const added = fresh(random(4));
            keys = [...keys.slice(0, cut), ...added];
            sorts = [...sorts.slice(0, cut), ...added.map(sortOf)];
            break;
          }
          case 3:
            // Some rows change sort (a block grows, a prompt is opened).
            sorts = sorts.map((sort) => (random(10) === 0 ? sortOf() : sort));
            break;
          case 4:
            // Another list altogether, which may take up rows seen before.
            if (random(4) === 0) {
              keys = [...keys.slice(random(n + 1)), ...fresh(random(5))];
              sorts = keys.map(sortOf);
            }
            break;
          default:
            // Rows drawn and measured, again as they grow.
            for (let i = 0; i < 1 + random(6) && n > 0; i++) {
              const key = keys[random(n)];
              heights.measure(key, 20 + random(600));
              plain.measure(key, heights.heightAt(heights.indexOf(key)));
            }
        }
        plain.keys = keys;
        plain.sorts = sorts;
        heights.setRows(keys, sorts);
        const count = keys.length;
        expect(heights.count).toBe(count);
        const probes = [0, count, random(count + 1), random(count + 1), count - 1].filter((i) => i >= 0);
        for (const i of probes) {
          expect(heights.offsetOf(i)).toBeCloseTo(plain.offsetOf(i), 6);
          if (i < count) {
            expect([heights.keyAt(i), heights.indexOf(keys[i])]).toEqual([keys[i], i]);
            expect(heights.indexAt(plain.offsetOf(i) + 0.5)).toBe(i);
          }
        }
      }
    },
  );
});
