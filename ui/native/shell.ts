// The page's one way to the native side: named commands with a JSON argument
// object, and named events with a JSON payload. Everything else in the page
// (dialogs, opener, updater, the agent transports) is built on these two.
//
// The desktop shell's channel is a WebKit script message handler. It lives in
// a script world of its own, in the top frame only, so that no subframe can
// reach it: the page opens a private message channel to it once
// (`openBridgeChannel`) and every command crosses that under a number. The
// native side answers with one JSON text (an envelope holding either the
// result or the error text) so that every result, whatever its shape, crosses
// the boundary the same way. The answer comes in the batches of events, under
// the command's number, in the order the native side sent answers and events;
// the channel itself answers only a message that never reached the native
// side (a stand-in bridge, in a plain browser, answers every message there). A
// failed command rejects with an Error whose message is exactly the text the
// command produced (`errorText` reads it back from any rejection reason).

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;
export type UnlistenFn = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

/** What the page needs of a shell; the real bridge and FakeShell both offer it. */
export interface Shell {
  invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
}

/** The name under which the native side registers its message handler. */
export const MESSAGE_HANDLER = "quellmar";
/** The global through which the native side delivers events to the page. */
export const EVENT_ENTRY = "__quellmarDeliverEvent";
/**
 * The global through which the native side delivers events in batches: a JSON
 * array of [name, payload JSON text] pairs, and of [message number, answer
 * text] pairs for the answers to commands, in the order they were sent. It
 * returns a promise that settles once the page has handled the whole batch.
 */
export const EVENT_BATCH_ENTRY = "__quellmarDeliverEvents";

/** The message that opens the page's channel to the bridge (posted to its own window with one port). */
export const BRIDGE_CLAIM = "quellmar-bridge";
/** The attribute the bridge sets on the root element, telling the page it is there. */
export const BRIDGE_MARK = "data-quellmar-bridge";
/** The attribute in which the bridge states the platform (get_platform_info's answer, as JSON text) when it marks the page. */
export const PLATFORM_MARK = "data-quellmar-platform";
/** Under WebDriver only: posts one raw message to the bridge and resolves with its raw answer. */
export const AUTOMATION_ENTRY = "__quellmarPostMessage";
/** Under WebDriver only: listens to an event of the native side, like `listen`. */
export const AUTOMATION_LISTEN = "__quellmarListen";

export interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
  /** Settles the message numbered `id` with the native side's answer, if it still waits. */
  settle?(id: number, reply: string): void;
}

type ShellGlobal = typeof globalThis & {
  [EVENT_ENTRY]?: (name: string, payloadJson: string) => void;
  [EVENT_BATCH_ENTRY]?: (batchJson: string) => Promise<void>;
  [AUTOMATION_ENTRY]?: (message: unknown) => Promise<unknown>;
  [AUTOMATION_LISTEN]?: (event: string, handler: EventHandler) => Promise<UnlistenFn>;
};

/**
 * Opens the private channel to the bridge of `target` (the page's own window):
 * one end of a message channel goes to the bridge, which answers on it only
 * the first time and only when the top frame itself sent it. Each message
 * crosses as JSON text with a number; its answer comes back under that number,
 * through `settle` (the desktop shell's way) or on the channel.
 */
export function openBridgeChannel(target: Window): MessageHandler {
  const channel = new MessageChannel();
  const waiting = new Map<number, { resolve: (reply: unknown) => void; reject: (error: Error) => void }>();
  // Numbers start anywhere, so that an answer still on its way to the page
  // this one replaced cannot settle a message of this one.
  let next = Math.floor(Math.random() * 2 ** 32) * 2 ** 20;
  const settle = (id: unknown, ok: boolean, value: unknown) => {
    const entry = typeof id === "number" ? waiting.get(id) : undefined;
    if (!entry) return;
    waiting.delete(id as number);
    if (ok) entry.resolve(value);
    else entry.reject(new Error(String(value)));
  };
  channel.port1.onmessage = ({ data }: MessageEvent) => {
    if (!Array.isArray(data)) return;
    const [id, ok, value] = data as [unknown, unknown, unknown];
    settle(id, ok === true, value);
  };
  // The page's own window: the bridge checks the sender, not an origin.
  target.postMessage(BRIDGE_CLAIM, "*", [channel.port2]);
  return {
    postMessage(message: unknown): Promise<unknown> {
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        channel.port1.postMessage([id, JSON.stringify(message) ?? "null"]);
      });
    },
    settle(id: number, reply: string): void {
      settle(id, true, reply);
    },
  };
}

let bridge: MessageHandler | undefined;

function messageHandler(): MessageHandler | undefined {
  if (!bridge && hasNativeBridge()) bridge = openBridgeChannel(window);
  return bridge;
}

/** True when the page runs inside the desktop shell (the bridge is present). */
export function hasNativeBridge(): boolean {
  return typeof document !== "undefined" && document.documentElement.hasAttribute(BRIDGE_MARK);
}

// The same rule the native side applies to event names; a listener for a name
// that can never be emitted is a programming error worth failing loudly.
const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

export function isValidEventName(name: string): boolean {
  return EVENT_NAME.test(name);
}

/** Listeners by event name, in the order they were added. */
export class EventRegistry {
  private readonly listeners = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): UnlistenFn {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // A wrapper per registration, so the same handler added twice is called
    // twice and each unlisten removes exactly its own registration.
    const entry: EventHandler = (payload) => handler(payload);
    set.add(entry);
    return () => {
      const current = this.listeners.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.listeners.delete(event);
    };
  }

  /** Calls every listener of `event`; one that throws does not stop the others. */
  dispatch(event: string, payload: unknown): void {
    const set = this.listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (error) {
        // Surface it like any other uncaught error (the boot reports those)
        // without breaking delivery to the remaining listeners.
        setTimeout(() => {
          throw error;
        });
      }
    }
  }

  count(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }
}

/** The text of a rejection reason: an Error's message, anything else as text. */
export function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

const INVALID_REPLY = "invalid reply from the native side";

/** Turns the native side's answer into the result, or throws an Error carrying the command's text. */
export function decodeReply(reply: unknown): unknown {
  if (typeof reply !== "string") throw new Error(INVALID_REPLY);
  let envelope: unknown;
  try {
    envelope = JSON.parse(reply);
  } catch {
    throw new Error(INVALID_REPLY);
  }
  if (typeof envelope !== "object" || envelope === null) throw new Error(INVALID_REPLY);
  const { ok, value, error } = envelope as { ok?: unknown; value?: unknown; error?: unknown };
  if (ok === true) return value ?? null;
  throw new Error(typeof error === "string" ? error : INVALID_REPLY);
}

function isBytes(args: unknown): args is ArrayBuffer | ArrayBufferView {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

/**
 * The longest stretch of event handling, in milliseconds, between two frames
 * of the page: with the frame's own work it stays well within what a person
 * sees as smooth.
 */
export const EVENT_SLICE_MS = 4;
/** How long a slice waits for the frame it gives way to, when none comes (ms). */
export const FRAME_WAIT_MS = 50;

/** The clock and the frames by which the page paces the events it handles. */
export interface EventPacing {
  now(): number;
  /** Calls `callback` before the page's next frame is drawn; never if none is. */
  onFrame(callback: () => void): void;
  /** Calls `callback` in a task of its own after `ms` milliseconds. */
  later(callback: () => void, ms: number): void;
  /** Whether the page draws frames at all (a hidden window draws none). */
  drawing(): boolean;
}

export const browserPacing: EventPacing = {
  now: () => performance.now(),
  onFrame: (callback) => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  },
  later: (callback, ms) => {
    setTimeout(callback, ms);
  },
  drawing: () =>
    typeof requestAnimationFrame === "function" &&
    typeof document !== "undefined" &&
    document.visibilityState !== "hidden",
};

/** The shell over WebKit's script message handler. */
export class NativeShell implements Shell {
  readonly events = new EventRegistry();
  /** Batches not yet handled to their end, the first one under way. */
  private readonly backlog: { entries: unknown[]; next: number; done?: () => void }[] = [];
  /** When the slice of events under way began; none since the last frame. */
  private sliceStart: number | undefined;
  private slices = 0;

  constructor(
    private readonly handler: () => MessageHandler | undefined = messageHandler,
    private readonly pacing: EventPacing = browserPacing,
  ) {}

  async invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
    const handler = this.handler();
    if (!handler) throw new Error(`Command ${cmd} not available outside the desktop shell`);
    // Raw bytes are not JSON; the native side is told so and the command
    // refuses them with its own text.
    const message = isBytes(args) ? { cmd, bytes: true } : { cmd, args };
    let reply: unknown;
    try {
      reply = await handler.postMessage(message);
    } catch (error) {
      // WebKit itself failed the message (for example the page is going
      // away); reject with a plain Error like every other failure.
      throw new Error(errorText(error), { cause: error });
    }
    return decodeReply(reply) as T;
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    if (!isValidEventName(event)) throw new Error(`invalid event name ${JSON.stringify(event)}`);
    return this.events.add(event, handler as EventHandler);
  }

  /** Entry for the native side: the payload arrives as JSON text. */
  deliver(name: string, payloadJson: string): void {
    let payload: unknown;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      return;
    }
    this.events.dispatch(name, payload);
  }

  /**
   * Entry for a batch: each event in order, as if delivered one by one, and
   * each answer to a command settled in its place. A payload that does not
   * parse is skipped without losing the others. Settles once the whole batch
   * has been handled: the native side sends the next one only then.
   *
   * What follows an answer waits for a task of its own: the code awaiting the
   * answer (through any chain of promises) runs first, as it would had the
   * answer come alone. Batches that arrive meanwhile wait behind it.
   *
   * The events are handled in slices of a few milliseconds, each slice ended
   * by a frame the page draws: a flood of events, in one batch or in many
   * that follow each other, never keeps the page from drawing.
   */
  deliverBatch(batchJson: string): Promise<void> {
    let batch: unknown;
    try {
      batch = JSON.parse(batchJson);
    } catch {
      return Promise.resolve();
    }
    if (!Array.isArray(batch) || batch.length === 0) return Promise.resolve();
    return new Promise((done) => {
      this.backlog.push({ entries: batch as unknown[], next: 0, done });
      if (this.backlog.length === 1) this.drainBacklog();
    });
  }

  private drainBacklog(): void {
    while (this.backlog.length > 0) {
      const batch = this.backlog[0];
      while (batch.next < batch.entries.length) {
        if (this.sliceSpent()) {
          this.afterFrame(() => this.drainBacklog());
          return;
        }
        const entry = batch.entries[batch.next++];
        let answer = false;
        try {
          answer = this.handleEntry(entry);
        } catch (error) {
          // Reported like any uncaught error; the entries after it still go.
          setTimeout(() => {
            throw error;
          });
        }
        if (!answer) continue;
        // An answer, settled: the rest goes on in a later task.
        if (batch.next === batch.entries.length) this.finishBatch();
        if (this.backlog.length > 0) this.pacing.later(() => this.drainBacklog(), 0);
        return;
      }
      this.finishBatch();
    }
  }

  private finishBatch(): void {
    this.backlog.shift()?.done?.();
  }

  /**
   * Whether the events handled since the page last drew have had their
   * time. The first call after a frame starts a slice, which the next frame
   * ends, whichever batch it was in; a page that draws nothing (a hidden
   * window) is not held back.
   */
  private sliceSpent(): boolean {
    const now = this.pacing.now();
    if (this.sliceStart === undefined) {
      this.sliceStart = now;
      const slice = ++this.slices;
      this.pacing.onFrame(() => {
        if (this.slices === slice) this.sliceStart = undefined;
      });
      return false;
    }
    return now - this.sliceStart >= EVENT_SLICE_MS && this.pacing.drawing();
  }

  /** Runs `next` once the page has drawn its next frame (or has waited long enough for it). */
  private afterFrame(next: () => void): void {
    let gone = false;
    const go = () => {
      if (gone) return;
      gone = true;
      this.sliceStart = undefined;
      next();
    };
    // The frame's drawing follows its callbacks in the same turn; the next
    // slice comes in a task after it.
    this.pacing.onFrame(() => this.pacing.later(go, 0));
    this.pacing.later(go, FRAME_WAIT_MS);
  }

  /** Handles one entry of a batch; true when it was the answer to a command. */
  private handleEntry(entry: unknown): boolean {
    if (!Array.isArray(entry)) return false;
    const [head, text] = entry as unknown[];
    if (typeof text !== "string") return false;
    if (typeof head === "string") {
      this.deliver(head, text);
      return false;
    }
    if (typeof head !== "number") return false;
    this.handler()?.settle?.(head, text);
    return true;
  }

  /** Makes this shell the receiver of the native side's events. */
  attach(): void {
    const global = globalThis as ShellGlobal;
    global[EVENT_ENTRY] = (name, payloadJson) => {
      // Behind the batches still under way, if any.
      if (this.backlog.length > 0) this.backlog.push({ entries: [[name, payloadJson]], next: 0 });
      else this.deliver(name, payloadJson);
    };
    global[EVENT_BATCH_ENTRY] = (batchJson) => this.deliverBatch(batchJson);
    // The window tests post raw messages, refused ones included, and watch
    // events.
    if (typeof navigator !== "undefined" && navigator.webdriver) {
      global[AUTOMATION_ENTRY] = async (message) => {
        const handler = this.handler();
        if (!handler) throw new Error("no bridge");
        return handler.postMessage(message);
      };
      global[AUTOMATION_LISTEN] = (event, handler) => this.listen(event, handler);
    }
  }
}

let current: Shell | undefined;

/** The shell the page talks to: the native one, created on first use. */
export function shell(): Shell {
  if (!current) {
    const native = new NativeShell();
    native.attach();
    current = native;
  }
  return current;
}

/** Replaces the shell, e.g. with a FakeShell in tests of page code. */
export function setShell(replacement: Shell | undefined): void {
  current = replacement;
}

export function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  return shell().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return shell().listen<T>(event, handler);
}
