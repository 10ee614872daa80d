// A page state for tests: the fake shell bridge answering the desktop's
// commands, a FakeTransport for every connection attempt, animation frames
// run by hand, and window events fired by the test.

import { FakeShell } from "../../native/fake";
import { setShell } from "../../native/shell";
import type { TransportChoice } from "../environment";
import { PageState } from "../page-state";
import { FakeTransport } from "./fake-transport";

/** Animation frames that run only when the test says so. */
export class FakeFrames {
  private next = 1;
  private readonly callbacks = new Map<number, () => void>();
  requested = 0;

  request = (callback: () => void): number => {
    this.requested += 1;
    const handle = this.next++;
    this.callbacks.set(handle, callback);
    return handle;
  };

  cancel = (handle: number): void => {
    this.callbacks.delete(handle);
  };

  get pending(): number {
    return this.callbacks.size;
  }

  /** Runs every frame requested so far. */
  run(): void {
    const due = [...this.callbacks.values()];
    this.callbacks.clear();
    for (const callback of due) callback();
  }
}

export const DESKTOP_PLATFORM = { os: "linux", family: "unix", isMobile: false, version: "1.1.0" };

/**
 * The shell bridge with the answers of a desktop whose agents and gateway
 * work; tests replace single commands with `handle`. Installed as the page's
 * shell until `setShell(undefined)`.
 */
export function fakeBridge(): FakeShell {
  const bridge = new FakeShell()
    .handle("get_platform_info", () => DESKTOP_PLATFORM)
    .handle("get_provider_catalog", () => {
      throw new Error("catalogue not available");
    })
    .handle("provider_config_read", () => null)
    .handle("provider_config_write", () => null)
    .handle("provider_apply_env", () => null)
    .handle("provider_stop", () => null)
    .handle("configure_app_push", () => null)
    .handle("get_gateway_status", () => ({ running: false }))
    .handle("start_gateway", () => ({ running: true }))
    .handle("list_thread_shares", () => []);
  setShell(bridge);
  return bridge;
}

/** Supplier configurations that make every kind usable. */
export const USABLE_CONFIGS = {
  codex: [{ id: "openai", name: "OpenAI", credentialMode: "env" }],
  cursor: [{ id: "cursor-main", name: "Cursor" }],
  grok: [{ id: "xai", name: "xAI", token: "xai-test" }],
};

export interface FakePage {
  page: PageState;
  bridge: FakeShell;
  frames: FakeFrames;
  transports: FakeTransport[];
  /** The transport of the newest connection attempt. */
  readonly transport: FakeTransport;
  windowTarget: EventTarget;
  documentTarget: EventTarget;
  setVisible(visible: boolean): void;
  /** The browser's online state; `event` also fires "online" or "offline" on the window. */
  setOnline(online: boolean, event?: boolean): void;
}

export interface FakePageOptions {
  /** Scripts each new transport before the page connects it. */
  setup?: (transport: FakeTransport, choice: TransportChoice) => void;
  /** Stored settings (written to local storage before the page reads them). */
  settings?: Record<string, unknown>;
  /** The stored supplier configurations; usable ones by default. */
  providerConfigs?: unknown;
  inShell?: boolean;
}

export function fakePage(options: FakePageOptions = {}): FakePage {
  const bridge = fakeBridge();
  const configs = options.providerConfigs === undefined ? USABLE_CONFIGS : options.providerConfigs;
  bridge.handle("provider_config_read", () => (configs === null ? null : JSON.stringify(configs)));
  if (options.settings) localStorage.setItem("quellmar.settings.v1", JSON.stringify(options.settings));
  const frames = new FakeFrames();
  const transports: FakeTransport[] = [];
  const windowTarget = new EventTarget();
  const documentTarget = new EventTarget();
  let visible = true;
  let online = true;
  const page = new PageState({
    hasBridge: () => options.inShell ?? true,
    createTransport: (choice) => {
      const transport = new FakeTransport(choice);
      options.setup?.(transport, choice);
      transports.push(transport);
      return transport;
    },
    requestFrame: frames.request,
    cancelFrame: frames.cancel,
    now: () => Date.now(),
    userAgent: () => "test",
    isVisible: () => visible,
    isOnline: () => online,
    windowTarget,
    documentTarget,
  });
  return {
    page,
    bridge,
    frames,
    transports,
    get transport() {
      return transports[transports.length - 1];
    },
    windowTarget,
    documentTarget,
    setVisible(value: boolean) {
      visible = value;
      documentTarget.dispatchEvent(new Event("visibilitychange"));
    },
    setOnline(value: boolean, event = true) {
      online = value;
      if (event) windowTarget.dispatchEvent(new Event(value ? "online" : "offline"));
    },
  };
}

/** Lets pending promise callbacks run (several rounds, for chains of awaits). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
