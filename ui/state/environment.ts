// What the page state takes from its surroundings: the shell bridge, the
// transports, animation frames, the clock and the window's events. Tests
// replace any of them.

import type { AgentKind } from "../lib/kinds";
import type { ThreadState } from "../lib/thread-model";
import { hasNativeBridge } from "../native/shell";
import { RemoteDesktopTransport } from "./command-transport";
import { DemoTransport } from "./demo-transport";
import { MultiAgentTransport } from "./multi-agent-transport";
import type { AgentTransport } from "./transport";

export type TransportChoice =
  | {
      mode: "desktop";
      codexBinary: string;
      providers: AgentKind[];
      provider: AgentKind;
      providerEnv: Record<string, string>;
    }
  | { mode: "mobile"; remoteConnectionId: string; provider: AgentKind }
  | { mode: "demo" };

/**
 * Renders a share page; the renderer is a script of its own, loaded on first
 * use. It may read a conversation's answers ahead, so that its render later
 * is quick.
 */
export type ShareRenderer = ((thread: ThreadState) => string) & {
  readAhead?: (thread: ThreadState) => Promise<void>;
};
export type LoadShareRenderer = () => Promise<ShareRenderer>;

export interface PageEnvironment {
  hasBridge: () => boolean;
  createTransport: (choice: TransportChoice) => AgentTransport;
  requestFrame: (callback: () => void) => number;
  cancelFrame: (handle: number) => void;
  now: () => number;
  userAgent: () => string;
  isVisible: () => boolean;
  /** The browser's own idea of the network; true when it does not say. */
  isOnline: () => boolean;
  /** Where "focus" and "online" are heard (the window). */
  windowTarget: EventTarget | undefined;
  /** Where "visibilitychange" is heard (the document). */
  documentTarget: EventTarget | undefined;
  /** The share-page renderer; the application's root hands in the real one. */
  loadShareRenderer: LoadShareRenderer;
}

export function createTransport(choice: TransportChoice): AgentTransport {
  switch (choice.mode) {
    case "desktop":
      return new MultiAgentTransport(choice.codexBinary, choice.providers, choice.provider, choice.providerEnv);
    case "mobile":
      return new RemoteDesktopTransport(choice.remoteConnectionId, choice.provider);
    case "demo":
      return new DemoTransport();
  }
}

export function defaultEnvironment(): PageEnvironment {
  const frames = typeof requestAnimationFrame === "function";
  return {
    hasBridge: hasNativeBridge,
    createTransport,
    requestFrame: (callback) =>
      frames ? requestAnimationFrame(() => callback()) : (setTimeout(callback, 16) as unknown as number),
    cancelFrame: (handle) => (frames ? cancelAnimationFrame(handle) : clearTimeout(handle)),
    now: () => Date.now(),
    userAgent: () => (typeof navigator === "undefined" ? "" : navigator.userAgent),
    isVisible: () => typeof document === "undefined" || document.visibilityState !== "hidden",
    isOnline: () => typeof navigator === "undefined" || navigator.onLine !== false,
    windowTarget: typeof window === "undefined" ? undefined : window,
    documentTarget: typeof document === "undefined" ? undefined : document,
    loadShareRenderer: () => Promise.reject(new Error("分享页面渲染器不可用")),
  };
}
