// The window of a long list onto its scroll area: which rows are drawn, their
// measured heights, and the reader's place, kept while rows above it are
// measured, grow or shrink. The reader is either stuck to the bottom (the list
// follows what is added there) or anchored to the row at the viewport's top;
// a list that starts at its top sticks to its bottom only when it is shown
// from there, until the reader scrolls it.
//
// The reader's place is put back once the browser has laid the list out (from
// the resize observers of the list and its rows), never by asking for a
// layout while the list is being drawn: drawing an answer that streams in, or
// rows that come in above, costs no layout beyond the one the frame makes.
//
// A scroll is reported a frame after it was made, and rows may have come in
// or grown meanwhile: only what the reader scrolled since the list last saw
// or set its place moves that place. Rows coming in under a viewport that
// stood still neither unstick the list from its bottom nor move its anchor.

import { flushSync } from "react-dom";

import { RowHeights } from "../../lib/row-heights";

// Rows drawn beyond the viewport, above and below, in px.
const OVERSCAN = 900;
// Rows not drawn before that one drawing adds beyond the viewport: a screenful
// scrolled into view at once is drawn a few rows a frame ahead of the reader,
// not all in one frame.
const NEW_ROWS = 3;

export interface Band {
  first: number;
  last: number;
}

export class ListWindow {
  readonly heights: RowHeights;
  private area: HTMLElement | null = null;
  private list: HTMLElement | null = null;
  private readonly rows = new Map<string, HTMLElement>();
  private stuck: boolean;
  private anchorKey: string | null = null;
  /** The anchor row's top minus the viewport's top, in px. */
  private anchorDelta = 0;
  /** The viewport's top in the rows' own coordinates, its height, and the first row's top in the scroll area. */
  private top = 0;
  private height = 0;
  private rowsTop = 0;
  /** The scroll position, and the height of what scrolls, as the list last saw or set them. */
  private seenTop = 0;
  private seenHeight = 0;
  /** The list shown (see `shows`). */
  private shown: string | null | undefined = undefined;
  /** The keys of the first and last rows drawn, which find them again when rows come in above. */
  private drawnKeys: [string, string] | null = null;
  /** The next frame, asked for while rows of the band wait to be drawn. */
  private more = 0;
  private mayFollow: () => boolean = () => true;
  private readonly observer: ResizeObserver;
  private readonly resized: ResizeObserver;

  constructor(
    estimates: Readonly<Record<string, number>>,
    private readonly redraw: () => void,
    private readonly fromBottom = true,
  ) {
    this.stuck = fromBottom;
    this.heights = new RowHeights(estimates);
    this.observer = new ResizeObserver((records) => this.measured(records));
    // The scroll area or the list as a whole changed size (rows came in above,
    // the spaces of rows not drawn changed): laid out by now.
    this.resized = new ResizeObserver(() => {
      if (!this.area) return;
      this.height = this.area.clientHeight;
      this.restore();
      this.seeScroll();
    });
  }

  attach(area: HTMLElement, list: HTMLElement): () => void {
    this.area = area;
    this.list = list;
    this.height = area.clientHeight;
    this.seenTop = area.scrollTop;
    this.seenHeight = area.scrollHeight;
    const scrolled = () => this.seeScroll();
    // Ahead of the area's other scroll listeners, which then see the reader's place as put back.
    area.addEventListener("scroll", scrolled, { passive: true, capture: true });
    this.resized.observe(area);
    this.resized.observe(list);
    this.redraw();
    return () => {
      area.removeEventListener("scroll", scrolled, { capture: true });
      this.resized.disconnect();
      this.area = this.list = null;
    };
  }

  dispose(): void {
    if (this.more) cancelAnimationFrame(this.more);
    this.observer.disconnect();
    this.resized.disconnect();
  }

  follows(rule: () => boolean): void {
    this.mayFollow = rule;
  }

  /**
   * The list now holds the rows of `list`: another list than before is shown
   * from its last rows. A list that does not follow its bottom keeps to it
   * until the reader scrolls it (however its rows come in above or are
   * measured below meanwhile), and does not come back to it; the reader's
   * place is kept from there.
   */
  shows(list: string | null): void {
    if (list === this.shown) return;
    this.shown = list;
    this.stuck = true;
    this.anchorKey = null;
  }

  /**
   * The rows to draw for the viewport: at the bottom while stuck there, else
   * around the reader's row, wherever rows added above have moved it. The
   * rows in view are all drawn; beyond them, the rows drawn before and a few
   * more, the rest in the frames that follow.
   */
  band(): Band {
    const { band, whole } = this.plan();
    this.drawnKeys = band.last >= band.first ? [this.heights.keyAt(band.first)!, this.heights.keyAt(band.last)!] : null;
    if (!whole && !this.more)
      this.more = requestAnimationFrame(() => {
        this.more = 0;
        this.redraw();
      });
    return band;
  }

  /** Where the rows drawn last lie now. */
  private drawnNow(): Band {
    if (!this.drawnKeys) return { first: 0, last: -1 };
    const first = this.heights.indexOf(this.drawnKeys[0]);
    const last = this.heights.indexOf(this.drawnKeys[1]);
    return first >= 0 && last >= first ? { first, last } : { first: 0, last: -1 };
  }

  /** Whether drawing now would draw other rows than those drawn. */
  private moved(): boolean {
    const now = this.drawnNow();
    const { band } = this.plan();
    return band.first !== now.first || band.last !== now.last;
  }

  private plan(): { band: Band; whole: boolean } {
    if (!this.stuck && this.heights.count > 0) {
      let anchor = this.anchorKey === null ? -1 : this.heights.indexOf(this.anchorKey);
      if (anchor < 0) {
        // A list read from its top, or whose row there went: the row there now is kept when rows come in above it.
        anchor = this.heights.indexAt(this.top);
        this.anchorKey = this.heights.keyAt(anchor) ?? null;
        this.anchorDelta = this.heights.offsetOf(anchor) - this.top;
      }
      this.top = this.heights.offsetOf(anchor) - this.anchorDelta;
    }
    const top = this.stuck ? this.heights.total - this.height : this.top;
    const wanted = this.heights.rangeFor(top - OVERSCAN, top + this.height + OVERSCAN);
    // A list not laid out yet has no view to draw first.
    if (this.height <= 0 || wanted.last < wanted.first) return { band: wanted, whole: true };
    const seen = this.heights.rangeFor(top, top + this.height);
    const before = this.drawnNow();
    const drawnBefore = (index: number) => index >= before.first && index <= before.last;
    let { first, last } = seen;
    let budget = NEW_ROWS;
    // Out from the view, below and above in turn: the rows drawn before, and while the budget lasts, new ones.
    for (let grew = true; grew;) {
      grew = false;
      if (last < wanted.last && (drawnBefore(last + 1) || budget > 0)) {
        if (!drawnBefore(last + 1)) budget -= 1;
        last += 1;
        grew = true;
      }
      if (first > wanted.first && (drawnBefore(first - 1) || budget > 0)) {
        if (!drawnBefore(first - 1)) budget -= 1;
        first -= 1;
        grew = true;
      }
    }
    return { band: { first, last }, whole: first === wanted.first && last === wanted.last };
  }

  /** The height of the rows [from, to) together, measured or estimated. */
  spaceBetween(from: number, to: number): number {
    return this.heights.offsetOf(to) - this.heights.offsetOf(from);
  }

  /** Ref callback of a drawn row (carrying `data-row-key`): measured while it is in the document. */
  observe = (element: HTMLElement | null): (() => void) | undefined => {
    if (!element) return undefined;
    const key = element.dataset.rowKey ?? "";
    this.rows.set(key, element);
    this.observer.observe(element);
    return () => {
      this.observer.unobserve(element);
      if (this.rows.get(key) === element) this.rows.delete(key);
    };
  };

  /** Puts the reader back where they were: at the bottom, or their row's top at the same distance from the viewport's top. */
  restore(): void {
    const area = this.area;
    if (!area) return;
    if (this.stuck) {
      if (this.mayFollow()) {
        const bottom = area.scrollHeight - area.clientHeight;
        if (Math.abs(area.scrollTop - bottom) >= 1) area.scrollTop = bottom;
      }
    } else {
      const row = this.anchorKey ? this.rows.get(this.anchorKey) : undefined;
      if (row) {
        const shift = row.getBoundingClientRect().top - area.getBoundingClientRect().top - this.anchorDelta;
        if (Math.abs(shift) >= 1) area.scrollTop += shift;
      }
    }
    this.seenTop = area.scrollTop;
    this.seenHeight = area.scrollHeight;
  }

  /** Brings row `index` to the viewport's top (less `margin`), drawing the rows there first. */
  jumpTo(index: number, margin: number): void {
    const key = this.heights.keyAt(index);
    if (!key) return;
    this.stuck = false;
    this.anchorKey = key;
    this.anchorDelta = margin;
    this.top = this.heights.offsetOf(index) - margin;
    flushSync(this.redraw);
    this.restore();
  }

  /** After a scroll: stuck to the bottom or not, the row at the viewport's top, the rows to draw. */
  private seeScroll(): void {
    const area = this.area;
    const list = this.list;
    if (!area || !list) return;
    const areaTop = area.getBoundingClientRect().top;
    // A scroll seen as the viewport changed height (the dock under it grew or
    // shrank) is the browser's: a taller viewport pulls the scroll position up
    // with it, and WebKit moves it up as the viewport gets shorter. It is no
    // scroll of the reader's and leaves the list at its bottom.
    const resized = area.clientHeight !== this.height;
    this.height = area.clientHeight;
    // What the reader scrolled since the list last saw its place; whatever
    // else moved under the viewport meanwhile is undone first.
    const scrolled = area.scrollTop - this.seenTop;
    const stayed = this.stuck && (scrolled > -1 || resized);
    // Where the anchor row is meant to stand now, if it is drawn.
    let meant: number | null = null;
    if (stayed) {
      this.restore();
    } else if (this.stuck) {
      // The reader scrolled up from the bottom. Rows that came in since the
      // list was last put there, and that it has not yet put under the
      // viewport, moved that bottom away from the viewport: they are put
      // under it first, so that the scroll counts from the bottom the reader
      // saw, not from within the rows that came in.
      const grown = area.scrollHeight - this.seenHeight;
      if (grown >= 1 && this.mayFollow()) area.scrollTop += grown;
    } else {
      const row = this.anchorKey ? this.rows.get(this.anchorKey) : undefined;
      if (row) {
        meant = this.anchorDelta - scrolled;
        const shift = row.getBoundingClientRect().top - areaTop - meant;
        if (Math.abs(shift) >= 1) area.scrollTop += shift;
      }
    }
    const scrollTop = area.scrollTop;
    this.seenTop = scrollTop;
    this.seenHeight = area.scrollHeight;
    const first = list.querySelector<HTMLElement>("[data-row-key]");
    // A list that does not follow its bottom keeps to it only until the reader scrolls away: a scroll the
    // list made itself, or one that rows measured below it made, is no reason to leave it there.
    this.stuck = this.fromBottom ? stayed || area.scrollHeight - scrollTop - this.height <= 2 : stayed;
    if (first) {
      const key = first.dataset.rowKey ?? "";
      this.rowsTop =
        first.getBoundingClientRect().top - areaTop + scrollTop - this.heights.offsetOf(this.heights.indexOf(key));
    }
    this.top = scrollTop - this.rowsTop;
    const index = this.heights.indexAt(this.top);
    const key = this.heights.keyAt(index);
    if (key) {
      // A row not drawn yet (a jump far away) will be drawn where its space was.
      const row = this.rows.get(key);
      const drawnAt = row ? row.getBoundingClientRect().top - areaTop : null;
      // The scroll position is in whole pixels and the rows' heights are not,
      // so the anchor row stands up to a pixel from where it is meant to be.
      // The row still the anchor keeps the place it is meant to have: read
      // back instead, that pixel would add up, page after page of older rows
      // coming in above, into a drift the reader sees.
      this.anchorDelta =
        drawnAt === null
          ? this.heights.offsetOf(index) - this.top
          : key === this.anchorKey && meant !== null && Math.abs(drawnAt - meant) < 1
            ? meant
            : drawnAt;
      this.anchorKey = key;
    }
    if (this.moved()) this.redraw();
  }

  private measured(records: ResizeObserverEntry[]): void {
    // Where the model puts the reader's row: the rows above it in the
    // document already stand at their drawn heights, the spaces of the rows
    // not drawn at the model's.
    const anchor = this.stuck || this.anchorKey === null ? -1 : this.heights.indexOf(this.anchorKey);
    const anchorTop = anchor >= 0 ? this.heights.offsetOf(anchor) : 0;
    // The drawn rows' heights, each against what the model held before any of them was measured.
    const sizes: { key: string; height: number; above: boolean; was: number }[] = [];
    for (const record of records) {
      const element = record.target as HTMLElement;
      const key = element.dataset.rowKey;
      if (!key || !element.isConnected) continue;
      const index = this.heights.indexOf(key);
      sizes.push({
        key,
        height: record.borderBoxSize?.[0]?.blockSize ?? element.getBoundingClientRect().height,
        above: index >= 0 && index < anchor,
        was: index >= 0 ? this.heights.heightAt(index) : 0,
      });
    }
    let drawnAbove = 0;
    let changed = false;
    let guesses = false;
    for (const { key, height, above, was } of sizes) {
      const first = !this.heights.isMeasured(key);
      if (this.heights.measure(key, height) === height) continue;
      changed = true;
      if (first) guesses = true;
      if (above) drawnAbove += height - was;
    }
    if (!changed) return;
    // The rows first drawn moved the guesses for the rows not drawn. While
    // the list keeps to its bottom, or where spaces above the reader's row
    // change with them, the spaces are redrawn at once, before the frame is
    // painted (and before the scroll it makes is seen); where only spaces
    // below the reader change (scrolling down), the list is laid out as it
    // is and they follow with the next drawing.
    const spaceAboveMoved = anchor < 0 || Math.abs(this.heights.offsetOf(anchor) - anchorTop - drawnAbove) >= 0.5;
    if (guesses && spaceAboveMoved) {
      flushSync(this.redraw);
      this.restore();
      return;
    }
    this.restore();
    if (guesses || this.moved()) this.redraw();
  }
}
