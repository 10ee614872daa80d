// jsdom has no ResizeObserver; views that measure themselves get one that
// never reports, so they keep their first layout.

export function stubResizeObserver(): void {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}
