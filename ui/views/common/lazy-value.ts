// A value that a chunk loaded on demand provides (a reader, a set of views):
// held once it is in, the views that wait for it woken then, and a failed
// load tried again by the next call.

export interface LazyValue<T> {
  /** The value, or null until its chunk is in. */
  current: () => T | null;
  /** Loads the chunk once; a failed load is tried again by the next call. */
  load: () => Promise<T>;
  /** Makes `value` the value at once unless one is held, and wakes who waits. */
  provide: (value: T) => void;
  /** For useSyncExternalStore: `wake` is called when the value comes. */
  subscribe: (wake: () => void) => () => void;
}

export function lazyValue<T>(importValue: () => Promise<T>): LazyValue<T> {
  let value: T | null = null;
  let loading: Promise<T> | null = null;
  const waiting = new Set<() => void>();
  const provide = (next: T) => {
    if (value !== null) return;
    value = next;
    for (const wake of [...waiting]) wake();
  };
  return {
    current: () => value,
    load: () => {
      loading ??= importValue().then(
        (loaded) => {
          provide(loaded);
          return value ?? loaded;
        },
        (failure: unknown) => {
          loading = null;
          throw failure;
        },
      );
      return loading;
    },
    provide,
    subscribe: (wake) => {
      waiting.add(wake);
      return () => waiting.delete(wake);
    },
  };
}
