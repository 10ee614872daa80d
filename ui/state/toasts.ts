// The page's toast notices: one ordered list shared by every view, each
// notice with its own dismissal timer. The list is replaced on every change.

export type ToastType = "info" | "success" | "warning" | "error";

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
}

export interface ToastOptions {
  /** A given id replaces the toast with that id in its place. */
  id?: string;
  /** Milliseconds until it goes (3,000 by default); 0 or a non-finite value keeps it. */
  duration?: number;
}

export const DEFAULT_TOAST_MS = 3000;

export class Toasts {
  private list: Toast[] = [];
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly listeners = new Set<() => void>();
  private counter = 0;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): readonly Toast[] => this.list;

  private replace(next: Toast[]): void {
    this.list = next;
    for (const listener of [...this.listeners]) listener();
  }

  private clearTimer(id: string): void {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
  }

  show(message: string, options: ToastOptions = {}, type: ToastType = "info"): string {
    const id = options.id ?? `toast-${++this.counter}`;
    const toast = { id, message, type };
    const at = this.list.findIndex((t) => t.id === id);
    this.replace(at < 0 ? [...this.list, toast] : this.list.map((t, i) => (i === at ? toast : t)));
    this.clearTimer(id);
    const duration = options.duration ?? DEFAULT_TOAST_MS;
    if (Number.isFinite(duration) && duration > 0) {
      this.timers.set(
        id,
        setTimeout(() => this.dismiss(id), duration),
      );
    }
    return id;
  }

  info = (message: string, options?: ToastOptions) => this.show(message, options, "info");
  success = (message: string, options?: ToastOptions) => this.show(message, options, "success");
  warning = (message: string, options?: ToastOptions) => this.show(message, options, "warning");
  error = (message: string, options?: ToastOptions) => this.show(message, options, "error");

  dismiss = (id: string): void => {
    this.clearTimer(id);
    if (this.list.some((t) => t.id === id)) this.replace(this.list.filter((t) => t.id !== id));
  };

  clear = (): void => {
    for (const id of [...this.timers.keys()]) this.clearTimer(id);
    if (this.list.length > 0) this.replace([]);
  };
}

/** The page's one toast list. */
export const toasts = new Toasts();
