import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { Toasts } from "./toasts";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("toasts", () => {
  it("numbers toasts, replaces one with the same id in its place and restarts its timer", () => {
    const toasts = new Toasts();
    expect(toasts.info("one")).toBe("toast-1");
    toasts.warning("saving", { id: "save" });
    toasts.success("two");
    vi.advanceTimersByTime(2000);
    const before = toasts.getSnapshot();
    toasts.success("saved", { id: "save" });
    expect(toasts.getSnapshot()).not.toBe(before);
    expect(toasts.getSnapshot().map((t) => [t.id, t.message, t.type])).toEqual([
      ["toast-1", "one", "info"],
      ["save", "saved", "success"],
      ["toast-2", "two", "success"],
    ]);
    vi.advanceTimersByTime(1000);
    expect(toasts.getSnapshot().map((t) => t.id)).toEqual(["save"]);
    vi.advanceTimersByTime(2000);
    expect(toasts.getSnapshot()).toEqual([]);
  });

  it.each([0, Number.POSITIVE_INFINITY, Number.NaN])("a duration of %s keeps the toast until dismissed", (duration) => {
    const toasts = new Toasts();
    const id = toasts.error("stays", { duration });
    vi.advanceTimersByTime(60_000);
    expect(toasts.getSnapshot().map((t) => t.id)).toEqual([id]);
    toasts.dismiss(id);
    expect(toasts.getSnapshot()).toEqual([]);
  });

  it("clear removes every toast and timer; listeners hear each change once", () => {
    const toasts = new Toasts();
    const heard = vi.fn();
    toasts.subscribe(heard);
    toasts.info("a");
    toasts.info("b", { duration: 0 });
    toasts.clear();
    expect(heard).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(5000);
    expect(heard).toHaveBeenCalledTimes(3);
  });
});
