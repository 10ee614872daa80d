// A small store: plain fields replaced as a whole on every change, and the
// listeners that hear of it. Each domain of the page owns one.

export class Store<T extends object> {
  private fields: T;
  private readonly listeners = new Set<() => void>();

  constructor(initial: T) {
    this.fields = initial;
  }

  get state(): T {
    return this.fields;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Replaces some fields; listeners hear of it once. Unchanged values keep their identity. */
  set(patch: Partial<T>): void {
    const entries = Object.entries(patch) as [keyof T, unknown][];
    if (entries.every(([key, value]) => this.fields[key] === value)) return;
    this.fields = this.derive({ ...this.fields, ...patch }, patch);
    for (const listener of [...this.listeners]) listener();
  }

  /** Fields computed from others; a store with none keeps the default. */
  protected derive(next: T, _patch: Partial<T>): T {
    return next;
  }
}
