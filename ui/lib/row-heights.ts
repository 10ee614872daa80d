// The heights of a long list's rows, measured where a row has been drawn and
// estimated elsewhere, so that only the rows near the viewport need to be in
// the document. Heights are kept by row key: a row keeps its height when rows
// are added or removed around it. An unmeasured row is estimated from the
// average of the measured rows of its own sort, each as it was first drawn: a
// drawn row that grows (an answer streaming in) moves the rows after it, not
// the guesses for the rows never drawn.
//
// Rows come and go mostly at the ends: an answer streams in at the bottom,
// older turns are read in above. Both cost what they add: the rows sit in
// slots of a buffer with room at either end, a row's slot never changes while
// it stays, and the sums behind the offsets are kept apart for measured rows
// and for each sort's unmeasured rows, so that a new estimate moves no sum.

const DEFAULT_ESTIMATE = 120;
// Slots kept free at the buffer's ends when it is laid out again.
const MIN_ROOM = 64;

export class RowHeights {
  /** Heights by row key, also of rows no longer in the list. */
  private readonly measured = new Map<string, number>();
  /** Per sort: the first measurements' sum and count. */
  private readonly sortNames: string[] = [];
  private readonly sortOfName = new Map<string, number>();
  private readonly totals: { sum: number; count: number }[] = [];
  private keys: readonly string[] = [];
  private sorts: readonly string[] = [];
  /** Each row's slot; a slot s lies at s - base in the buffers. */
  private readonly slotOfKey = new Map<string, number>();
  private base = 0;
  /** The rows are the slots [first, first + count). */
  private first = 0;
  private rows = 0;
  private slotKeys: (string | undefined)[] = [];
  /** A row's measured height, NaN while unmeasured. */
  private heights = new Float64Array(0);
  private sortAt = new Int32Array(0);
  /**
   * Running sums over the buffer: measuredBefore[i] - measuredBefore[j] is
   * the height of the measured rows in [j, i); unmeasuredBefore[s] the same
   * for the count of sort s's unmeasured rows.
   */
  private measuredBefore = new Float64Array(1);
  private unmeasuredBefore: Int32Array[] = [];
  /** The running sums hold up to this buffer index. */
  private validTo = 0;

  constructor(private readonly defaults: Readonly<Record<string, number>> = {}) {}

  /** The rows in order: their keys and, for estimates, their sorts. */
  setRows(keys: readonly string[], sorts: readonly string[]): void {
    if (keys === this.keys && sorts === this.sorts) return;
    const was = this.keys;
    const n = keys.length;
    const m = was.length;
    let same = 0;
    const common = Math.min(n, m);
    while (same < common && keys[same] === was[same]) same += 1;
    // The rows that stay are [from, to) of the new rows, the first rows of the old.
    let from = 0;
    let to = 0;
    if (same === m) {
      this.append(keys, sorts, m);
      to = m;
    } else if (n > m && this.endsWith(keys, was)) {
      this.prepend(keys, sorts, n - m);
      [from, to] = [n - m, n];
    } else if (same > 0) {
      this.truncate(same);
      this.append(keys, sorts, same);
      to = same;
    } else {
      this.rebuild(keys, sorts);
    }
    const oldSorts = this.sorts;
    for (let i = from; i < to; i++) {
      if (sorts[i] !== oldSorts[i - from]) this.setSort(this.first + i - this.base, sorts[i]);
    }
    this.keys = keys;
    this.sorts = sorts;
  }

  get count(): number {
    return this.rows;
  }

  indexOf(key: string): number {
    const slot = this.slotOfKey.get(key);
    return slot === undefined ? -1 : slot - this.first;
  }

  keyAt(index: number): string | undefined {
    return index >= 0 && index < this.rows ? this.slotKeys[this.first + index - this.base] : undefined;
  }

  /** Records a row's drawn height; the height it had before (measured or estimated). */
  measure(key: string, height: number): number {
    const before = this.measured.get(key);
    const index = this.indexOf(key);
    const at = this.first + index - this.base;
    const previous = before ?? (index >= 0 ? this.estimate(this.sortAt[at]) : height);
    if (before === height) return previous;
    this.measured.set(key, height);
    if (index < 0) return previous;
    if (before === undefined) {
      // A first measurement moves the estimate of its sort, and with it every unmeasured row.
      const total = this.totals[this.sortAt[at]];
      total.count += 1;
      total.sum += height;
    }
    this.heights[at] = height;
    this.validTo = Math.min(this.validTo, at);
    return previous;
  }

  isMeasured(key: string): boolean {
    return this.measured.has(key);
  }

  /** The height of row `index`, measured or estimated. */
  heightAt(index: number): number {
    const at = this.first + index - this.base;
    const height = this.heights[at];
    return Number.isNaN(height) ? this.estimate(this.sortAt[at]) : height;
  }

  /** The top of row `index` (the height of all rows for `index` = count). */
  offsetOf(index: number): number {
    const from = this.first - this.base;
    const to = from + Math.max(0, Math.min(index, this.rows));
    this.refresh(to);
    let offset = this.measuredBefore[to] - this.measuredBefore[from];
    for (let s = 0; s < this.unmeasuredBefore.length; s++) {
      const count = this.unmeasuredBefore[s][to] - this.unmeasuredBefore[s][from];
      if (count !== 0) offset += count * this.estimate(s);
    }
    return offset;
  }

  get total(): number {
    return this.offsetOf(this.rows);
  }

  /** The row at `offset`: the first whose bottom lies below it (clamped to the rows there are). */
  indexAt(offset: number): number {
    const n = this.rows;
    if (n === 0) return 0;
    let low = 0;
    let high = n - 1;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (this.offsetOf(mid + 1) > offset) high = mid;
      else low = mid + 1;
    }
    return low;
  }

  /** The rows [first, last] that meet the band [top, bottom). */
  rangeFor(top: number, bottom: number): { first: number; last: number } {
    if (this.rows === 0) return { first: 0, last: -1 };
    const first = this.indexAt(top);
    return { first, last: Math.max(first, this.indexAt(bottom)) };
  }

  private estimate(sort: number): number {
    const total = this.totals[sort];
    if (total.count > 0) return total.sum / total.count;
    return this.defaults[this.sortNames[sort]] ?? DEFAULT_ESTIMATE;
  }

  private sortIndex(name: string): number {
    let sort = this.sortOfName.get(name);
    if (sort === undefined) {
      sort = this.sortNames.length;
      this.sortNames.push(name);
      this.sortOfName.set(name, sort);
      this.totals.push({ sum: 0, count: 0 });
      // No row has the new sort yet: its running count is 0 throughout.
      this.unmeasuredBefore.push(new Int32Array(this.measuredBefore.length));
    }
    return sort;
  }

  private endsWith(keys: readonly string[], tail: readonly string[]): boolean {
    const shift = keys.length - tail.length;
    for (let i = 0; i < tail.length; i++) if (keys[shift + i] !== tail[i]) return false;
    return true;
  }

  /** Puts row `key` into buffer index `at`. */
  private place(at: number, key: string, sort: string): void {
    this.slotKeys[at] = key;
    this.slotOfKey.set(key, at + this.base);
    this.heights[at] = this.measured.get(key) ?? NaN;
    this.sortAt[at] = this.sortIndex(sort);
  }

  /** What row `at` adds to the running sums of the measured heights and of its sort. */
  private addTo(at: number, sign: 1 | -1, into: number): void {
    const height = this.heights[at];
    this.measuredBefore[into] += sign * (Number.isNaN(height) ? 0 : height);
    if (Number.isNaN(height)) this.unmeasuredBefore[this.sortAt[at]][into] += sign;
  }

  private append(keys: readonly string[], sorts: readonly string[], from: number): void {
    const added = keys.length - from;
    if (added === 0) return;
    this.makeRoom(0, added);
    const start = this.first + this.rows - this.base;
    for (let i = 0; i < added; i++) this.place(start + i, keys[from + i], sorts[from + i]);
    this.rows += added;
    this.validTo = Math.min(this.validTo, start);
  }

  /** Rows added above: the running sums are carried back from the first row kept, through the new rows only. */
  private prepend(keys: readonly string[], sorts: readonly string[], added: number): void {
    this.makeRoom(added, 0);
    const start = this.first - this.base;
    for (let i = added - 1; i >= 0; i--) {
      const at = start - added + i;
      this.place(at, keys[i], sorts[i]);
      this.measuredBefore[at] = this.measuredBefore[at + 1];
      for (const counts of this.unmeasuredBefore) counts[at] = counts[at + 1];
      this.addTo(at, -1, at);
    }
    this.first -= added;
    this.rows += added;
  }

  /** Keeps the first `rows` rows. */
  private truncate(rows: number): void {
    for (let i = rows; i < this.rows; i++) {
      const at = this.first + i - this.base;
      const key = this.slotKeys[at]!;
      if (this.slotOfKey.get(key) === at + this.base) this.slotOfKey.delete(key);
      this.slotKeys[at] = undefined;
    }
    this.rows = rows;
    this.validTo = Math.min(this.validTo, this.first + rows - this.base);
  }

  private rebuild(keys: readonly string[], sorts: readonly string[]): void {
    this.slotOfKey.clear();
    this.slotKeys = [];
    this.rows = 0;
    this.heights = new Float64Array(0);
    this.sortAt = new Int32Array(0);
    this.measuredBefore = new Float64Array(1);
    this.unmeasuredBefore = this.unmeasuredBefore.map(() => new Int32Array(1));
    this.base = this.first = 0;
    this.validTo = 0;
    this.append(keys, sorts, 0);
  }

  private setSort(at: number, sort: string): void {
    this.sortAt[at] = this.sortIndex(sort);
    this.validTo = Math.min(this.validTo, at);
  }

  /** Makes the buffer hold `before` more slots before the rows and `after` more after them. */
  private makeRoom(before: number, after: number): void {
    const start = this.first - this.base;
    const end = start + this.rows;
    const size = this.heights.length;
    if (start >= before && end + after <= size) return;
    // Laid out again with as much room again as it holds, half at either end.
    const rows = this.rows + before + after;
    const room = Math.max(MIN_ROOM, rows);
    const capacity = rows + 2 * room;
    const at = room + before;
    this.refresh(end);
    const heights = new Float64Array(capacity).fill(NaN);
    heights.set(this.heights.subarray(start, end), at);
    const sortAt = new Int32Array(capacity);
    sortAt.set(this.sortAt.subarray(start, end), at);
    const slotKeys: (string | undefined)[] = new Array<string | undefined>(capacity);
    for (let i = 0; i < this.rows; i++) slotKeys[at + i] = this.slotKeys[start + i];
    const measuredBefore = new Float64Array(capacity + 1);
    measuredBefore.set(this.measuredBefore.subarray(start, end + 1), at);
    this.unmeasuredBefore = this.unmeasuredBefore.map((counts) => {
      const moved = new Int32Array(capacity + 1);
      moved.set(counts.subarray(start, end + 1), at);
      return moved;
    });
    this.heights = heights;
    this.sortAt = sortAt;
    this.slotKeys = slotKeys;
    this.measuredBefore = measuredBefore;
    // Slots keep their numbers: only where slot 0 lies changes.
    this.base = this.first - at;
    this.validTo = at + this.rows;
  }

  /** Brings the running sums up to date up to buffer index `to`. */
  private refresh(to: number): void {
    const from = Math.max(this.validTo, this.first - this.base);
    if (to <= from) return;
    const measured = this.measuredBefore;
    for (let at = from; at < to; at++) {
      measured[at + 1] = measured[at];
      for (const counts of this.unmeasuredBefore) counts[at + 1] = counts[at];
      this.addTo(at, 1, at + 1);
    }
    this.validTo = to;
  }
}
