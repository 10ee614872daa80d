// The heights of a long list's rows, measured where a row has been drawn and
// estimated elsewhere, so that only the rows near the viewport need to be in
// the document. Heights are kept by row key: a row keeps its height when rows
// are added or removed around it. An unmeasured row is estimated from the
// average of the measured rows of its own sort, each as it was first drawn: a
// drawn row that grows (an answer streaming in) moves the rows after it, not
// the guesses for the rows never drawn.

const DEFAULT_ESTIMATE = 120;

export class RowHeights {
  private readonly measured = new Map<string, number>();
  private readonly totals = new Map<string, { sum: number; count: number }>();
  private keys: readonly string[] = [];
  private sorts: readonly string[] = [];
  private indexOfKey = new Map<string, number>();
  /** offsets[i] is the top of row i; offsets[n] the height of all rows. */
  private offsets = new Float64Array(1);
  /** Offsets from this row on need recounting. */
  private staleFrom = 0;

  constructor(private readonly defaults: Readonly<Record<string, number>> = {}) {}

  /** The rows in order: their keys and, for estimates, their sorts. */
  setRows(keys: readonly string[], sorts: readonly string[]): void {
    if (keys === this.keys && sorts === this.sorts) return;
    // Most changes keep the rows there were and add some at the end (an
    // answer streaming in): only what follows the common part is recounted.
    let same = 0;
    const common = Math.min(keys.length, this.keys.length);
    while (same < common && keys[same] === this.keys[same] && sorts[same] === this.sorts[same]) same += 1;
    if (same < this.keys.length) {
      this.indexOfKey = new Map(keys.map((key, i) => [key, i]));
    } else {
      for (let i = same; i < keys.length; i++) this.indexOfKey.set(keys[i], i);
    }
    this.keys = keys;
    this.sorts = sorts;
    this.staleFrom = Math.min(this.staleFrom, same);
  }

  get count(): number {
    return this.keys.length;
  }

  indexOf(key: string): number {
    return this.indexOfKey.get(key) ?? -1;
  }

  keyAt(index: number): string | undefined {
    return this.keys[index];
  }

  /** Records a row's drawn height; the height it had before (measured or estimated). */
  measure(key: string, height: number): number {
    const before = this.measured.get(key);
    const index = this.indexOf(key);
    const sort = index >= 0 ? this.sorts[index] : "";
    const previous = before ?? (index >= 0 ? this.estimate(sort) : height);
    if (before === height) return previous;
    this.measured.set(key, height);
    if (before === undefined) {
      // A first measurement moves the estimate of its sort, and with it every unmeasured row.
      const total = this.totals.get(sort) ?? { sum: 0, count: 0 };
      total.count += 1;
      total.sum += height;
      this.totals.set(sort, total);
      this.staleFrom = 0;
    } else {
      this.staleFrom = Math.min(this.staleFrom, Math.max(0, index));
    }
    return previous;
  }

  isMeasured(key: string): boolean {
    return this.measured.has(key);
  }

  /** The height of row `index`, measured or estimated. */
  heightAt(index: number): number {
    return this.measured.get(this.keys[index]) ?? this.estimate(this.sorts[index]);
  }

  /** The top of row `index` (the height of all rows for `index` = count). */
  offsetOf(index: number): number {
    this.refresh();
    return this.offsets[Math.max(0, Math.min(index, this.keys.length))];
  }

  get total(): number {
    return this.offsetOf(this.keys.length);
  }

  /** The row at `offset`: the first whose bottom lies below it (clamped to the rows there are). */
  indexAt(offset: number): number {
    this.refresh();
    const n = this.keys.length;
    if (n === 0) return 0;
    let low = 0;
    let high = n - 1;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (this.offsets[mid + 1] > offset) high = mid;
      else low = mid + 1;
    }
    return low;
  }

  /** The rows [first, last] that meet the band [top, bottom). */
  rangeFor(top: number, bottom: number): { first: number; last: number } {
    const n = this.keys.length;
    if (n === 0) return { first: 0, last: -1 };
    return { first: this.indexAt(top), last: Math.max(this.indexAt(top), this.indexAt(bottom)) };
  }

  private estimate(sort: string): number {
    const total = this.totals.get(sort);
    if (total && total.count > 0) return total.sum / total.count;
    return this.defaults[sort] ?? DEFAULT_ESTIMATE;
  }

  private refresh(): void {
    const n = this.keys.length;
    if (this.staleFrom > n) return;
    if (this.offsets.length !== n + 1) {
      const grown = new Float64Array(n + 1);
      grown.set(this.offsets.subarray(0, Math.min(this.offsets.length, n + 1)));
      this.offsets = grown;
    }
    let offset = this.offsets[this.staleFrom];
    for (let i = this.staleFrom; i < n; i++) {
      this.offsets[i] = offset;
      offset += this.measured.get(this.keys[i]) ?? this.estimate(this.sorts[i]);
    }
    this.offsets[n] = offset;
    this.staleFrom = Infinity;
  }
}
