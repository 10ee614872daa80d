// The page's stores, one per domain, and the one read-only snapshot of all
// their fields that the views read through React's external store hook.
// Actions (the neighbouring modules) take this object and change each field
// through the store that owns it; nothing else here is writable.

import type { AgentKind } from "../lib/kinds";
import { mergeProviderModels, type ModelEntry } from "../lib/provider-rules";
import type { AgentClient } from "./agent-client";
import { defaultEnvironment, type PageEnvironment } from "./environment";
import { loadSettings, readLastMobileConnection, readUnassociatedThreadIds } from "./settings-store";
import { BannerStore, type BannerFields } from "./stores/banner";
import { ConnectionStore, type ConnectionFields } from "./stores/connection";
import { GatewayStore, type GatewayFields } from "./stores/gateway";
import { PhoneStore, type PhoneFields } from "./stores/phone";
import { QueueStore, type QueueFields } from "./stores/queue";
import { RequestsStore, type RequestsFields } from "./stores/requests";
import { SettingsStore, type SettingsFields } from "./stores/settings";
import { SharesStore, type SharesFields } from "./stores/shares";
import { ThreadsStore, type ThreadsFields } from "./stores/threads";

/** What the views read. Replaced as a whole whenever a store changes. */
export type PageFields = SettingsFields &
  ConnectionFields &
  BannerFields &
  ThreadsFields &
  RequestsFields &
  QueueFields &
  SharesFields &
  GatewayFields &
  PhoneFields;

/** A reaction to a change of the snapshot (timers following the connection, the phone's presence…). */
export type Reaction = (page: Page, before: PageFields) => void;

export class Page {
  readonly env: PageEnvironment;
  readonly settings: SettingsStore;
  readonly connection = new ConnectionStore();
  readonly banner = new BannerStore();
  readonly threads: ThreadsStore;
  readonly requests = new RequestsStore();
  readonly queue = new QueueStore();
  readonly shares = new SharesStore();
  readonly gateway = new GatewayStore();
  readonly phone: PhoneStore;

  private fields: PageFields;
  private readonly listeners = new Set<() => void>();
  private readonly reactions: Reaction[] = [];

  constructor(env: Partial<PageEnvironment> = {}) {
    this.env = { ...defaultEnvironment(), ...env };
    const settings = loadSettings();
    this.settings = new SettingsStore(settings);
    this.threads = new ThreadsStore(readUnassociatedThreadIds());
    this.phone = new PhoneStore(readLastMobileConnection() !== "" || settings.remoteConnectionId !== "");
    this.fields = this.gather();
    for (const store of this.stores()) store.subscribe(() => this.changed());
  }

  private stores() {
    return [
      this.settings,
      this.connection,
      this.banner,
      this.threads,
      this.requests,
      this.queue,
      this.shares,
      this.gateway,
      this.phone,
    ] as const;
  }

  private gather(): PageFields {
    return Object.assign({}, ...this.stores().map((store) => store.state)) as PageFields;
  }

  private changed(): void {
    const before = this.fields;
    this.fields = this.gather();
    for (const listener of [...this.listeners]) listener();
    for (const reaction of this.reactions) reaction(this, before);
  }

  /** Runs `reaction` after every later change of the snapshot. */
  protected react(reaction: Reaction): void {
    this.reactions.push(reaction);
  }

  // -- The snapshot ----------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): PageFields => this.fields;

  get state(): PageFields {
    return this.fields;
  }

  // -- Reads every action needs ---------------------------------------------------

  /** True inside the desktop shell (the bridge is present). */
  get inShell(): boolean {
    return this.env.hasBridge();
  }

  get isMobile(): boolean {
    return this.connection.state.platform?.isMobile === true;
  }

  /** The error banner: the message of a failure. */
  showError(failure: unknown): void {
    this.banner.show(failure);
  }

  clearError(): void {
    this.banner.clear();
  }

  isCurrent(client: AgentClient | undefined): boolean {
    return this.connection.isCurrent(client);
  }

  /** The model list a picker shows for `kind`. */
  modelsFor(kind: AgentKind): ModelEntry[] {
    return mergeProviderModels(this.connection.state.models, this.settings.state.settings.providerConfigs, kind);
  }
}
