// The page's one state object. Views read an immutable snapshot of its
// fields (`getSnapshot`, replaced on every change) through React's external
// store hook and call its operations; nothing here knows React or the DOM
// beyond the few window events it listens to.
//
// The operations live in the neighbouring modules (connection, threads,
// queue, agent messages, provider settings) as functions over this object;
// the class holds the fields, the shared bookkeeping and the public face.

import { errorText, type JsonObject } from "../lib/json";
import type { ProviderKind } from "../lib/kinds";
import { mergeProviderModels, type ModelEntry } from "../lib/provider-rules";
import type { AppSettings, ProviderConfigs } from "../lib/settings";
import type { ShareSelection } from "../lib/share-thread";
import type { StreamDelta, ThreadState } from "../lib/thread-model";
import type { SkillRef } from "../lib/turn-input";
import {
  configureAppPush,
  type ConnectionStatus,
  type GatewayStatus,
  type PlatformInfo,
  type ProviderDescriptor,
  type QueuedMessageRecord,
  type SavedConnectionSummary,
  type ThreadShare,
} from "../native/commands";
import { hasNativeBridge } from "../native/shell";
import * as messages from "./agent-messages";
import * as mobile from "./mobile";
import type { Approval, InputRequest } from "./agent-messages";
import * as connection from "./connection";
import { defaultEnvironment, type PageEnvironment } from "./environment";
import type { PairingRequest } from "./pairing";
import type { ProviderClient } from "./provider-client";
import * as providerSettings from "./provider-settings";
import * as queue from "./queue";
import { loadSettings, readLastMobileConnection, readUnassociatedThreadIds, saveSettings } from "./settings-store";
import * as sending from "./sending";
import type { AttachmentSource, SendOptions } from "./sending";
import * as shares from "./shares";
import type { LoadShareRenderer, ShareResult } from "./shares";
import * as operations from "./thread-operations";
import type { ForkOptions, Shortcut } from "./thread-operations";
import * as threads from "./threads";
import type { PendingCreation } from "./threads";

export type { Approval, InputRequest } from "./agent-messages";

export interface Skill {
  name: string;
  path: string;
  description: string;
  scope: unknown;
  displayName?: string;
  shortDescription?: string;
  defaultPrompt?: string;
}

export type RuntimeSettingsView = Omit<AppSettings, "providerConfigs">;

/** What the views read. Replaced as a whole on every change. */
export interface PageFields {
  settings: AppSettings;
  runtimeSettings: RuntimeSettingsView;
  platform: PlatformInfo | null;
  connection: ConnectionStatus;
  connectedProviders: ProviderKind[];
  providerConnectionErrors: Partial<Record<ProviderKind, string>>;
  error: string;
  threads: ThreadState[];
  activeThread: ThreadState | null;
  newThreadDraft: ThreadState | null;
  selectingThreadId: string | null;
  models: ModelEntry[];
  providers: ProviderDescriptor[];
  skills: Skill[];
  approvals: Approval[];
  sessionAutoApproveTurnIds: string[];
  inputRequests: InputRequest[];
  queuedMessages: QueuedMessageRecord[];
  unreadThreadIds: string[];
  gateway: GatewayStatus;
  threadShares: ThreadShare[];
  gatewayPairingRequest: JsonObject | null;
  /** Phones waiting for the user's answer, oldest first. */
  gatewayPairingRequests: PairingRequest[];
  savedConnections: SavedConnectionSummary[];
  hasRestorableConnection: boolean;
}

const allCapabilities = {
  threads: true,
  models: true,
  skills: true,
  approvals: true,
  userInput: true,
  steering: true,
  review: true,
  compact: true,
};
const acpCapabilities = {
  ...allCapabilities,
  models: false,
  skills: false,
  steering: false,
  review: false,
  compact: false,
};

/** The agent catalogue used until the native one answers, and when it fails. */
export const BUILT_IN_CATALOG: ProviderDescriptor[] = [
  { id: "codex", name: "Codex", available: true, capabilities: allCapabilities },
  { id: "cursor", name: "Cursor", available: true, capabilities: acpCapabilities },
  { id: "grok", name: "Grok", available: true, capabilities: acpCapabilities },
];

function runtimeView(settings: AppSettings): RuntimeSettingsView {
  const { providerConfigs: _omitted, ...rest } = settings;
  return rest;
}

export class PageState {
  private fields: PageFields;
  private readonly listeners = new Set<() => void>();
  readonly env: PageEnvironment;

  // Shared bookkeeping of the operations (not shown to the views).
  currentClient: ProviderClient | undefined;
  connectionGeneration = 0;
  /** The generation whose attempt reached "connected"; status reports of others wait for it. */
  connectedGeneration = -1;
  activeVersion = 0;
  selectionGeneration = 0;
  readonly threadReads = new Map<string, Promise<ThreadState | null>>();
  listRefresh: Promise<void> | undefined;
  readonly localThreadIds = new Set<string>();
  unassociatedThreadIds: Set<string>;
  pendingCreation: PendingCreation | undefined;
  deltaBuffer: StreamDelta[] = [];
  pendingFrame: number | undefined;
  readonly liveTurnIds = new Set<string>();
  queueMirror: QueuedMessageRecord[] = [];
  lastQueueRevision = -1;
  readonly sendingThreadIds = new Set<string>();
  readonly claimRetryTimers = new Map<string, ReturnType<typeof setTimeout>>();
  readonly turnCache = new Map<string, ThreadState["turns"]>();
  readonly autoApproveTurnIds = new Set<string>();
  unexpectedDrop = false;
  reconnectAttempts = 0;
  nextReconnectAt = 0;
  /** Removes the current transport's queue subscription. */
  queueUnsubscribe: (() => void) | undefined;
  /** Timers, window listeners and the pending reconnect wait; owned by the connection module. */
  readonly background = new connection.Background();
  /** The phone run mode's restore loop, device listeners and notification actions. */
  readonly mobile = new mobile.MobileState();
  tornDown = false;
  /** Stops following the desktop's share changes. */
  private stopWatchingShares: (() => void) | undefined;

  constructor(env: Partial<PageEnvironment> = {}) {
    this.env = { ...defaultEnvironment(), ...env };
    const settings = loadSettings();
    this.unassociatedThreadIds = readUnassociatedThreadIds();
    this.fields = {
      settings,
      runtimeSettings: runtimeView(settings),
      platform: null,
      connection: "disconnected",
      connectedProviders: [],
      providerConnectionErrors: {},
      error: "",
      threads: [],
      activeThread: null,
      newThreadDraft: null,
      selectingThreadId: null,
      models: [],
      providers: BUILT_IN_CATALOG,
      skills: [],
      approvals: [],
      sessionAutoApproveTurnIds: [],
      inputRequests: [],
      queuedMessages: [],
      unreadThreadIds: [],
      gateway: { running: false },
      threadShares: [],
      gatewayPairingRequest: null,
      gatewayPairingRequests: [],
      savedConnections: [],
      hasRestorableConnection: readLastMobileConnection() !== "" || settings.remoteConnectionId !== "",
    };
  }

  // -- The store ------------------------------------------------------------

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

  /** Replaces some fields; listeners hear of it once. Unchanged values keep their identity. */
  set(patch: Partial<PageFields>): void {
    const entries = Object.entries(patch) as [keyof PageFields, unknown][];
    if (entries.every(([key, value]) => this.fields[key] === value)) return;
    const next = { ...this.fields, ...patch };
    if (patch.settings) next.runtimeSettings = runtimeView(patch.settings);
    const before = this.fields;
    this.fields = next;
    for (const listener of [...this.listeners]) listener();
    connection.fieldsChanged(this, before);
    mobile.fieldsChanged(this, before);
  }

  /** True inside the desktop shell (the bridge is present). */
  get inShell(): boolean {
    return this.env.hasBridge();
  }

  get isMobile(): boolean {
    return this.fields.platform?.isMobile === true;
  }

  /** The error banner: the message of a failure, empty to clear it. */
  showError(failure: unknown): void {
    this.set({ error: errorText(failure) });
  }

  clearError(): void {
    this.set({ error: "" });
  }

  isCurrent(client: ProviderClient | undefined): boolean {
    return client !== undefined && this.currentClient === client;
  }

  // -- Life ---------------------------------------------------------------------

  /** Start-up, once: platform, stored suppliers, catalogue, then the agents. */
  async start(): Promise<void> {
    this.stopWatchingShares ??= shares.watchShareChanges(this);
    await connection.startUp(this);
    // The phone run mode connects through its restore loop.
    if (this.inShell && this.isMobile) await mobile.startUp(this);
  }

  /** Page teardown: later results are dropped, timers stop, the agents are let go. */
  async teardown(): Promise<void> {
    this.tornDown = true;
    this.connectionGeneration += 1;
    this.background.stopAll();
    mobile.teardown(this);
    this.stopWatchingShares?.();
    this.stopWatchingShares = undefined;
    messages.cancelFrame(this);
    this.deltaBuffer = [];
    this.liveTurnIds.clear();
    this.queueUnsubscribe?.();
    this.queueUnsubscribe = undefined;
    const client = this.currentClient;
    this.currentClient = undefined;
    await client?.disconnect().catch(() => undefined);
  }

  // -- Settings -------------------------------------------------------------

  setSettings(settings: AppSettings): void {
    this.set({ settings });
    saveSettings(settings);
    if (this.inShell && !this.isMobile) void this.sendPushDisplaySettings();
  }

  /** Sends the push display settings of the authorised devices; failures are ignored. */
  async sendPushDisplaySettings(): Promise<void> {
    const settings = this.fields.settings;
    const devices = settings.appPushDeviceIds.map((id) => ({
      id,
      showTitle: settings.appPushDevicePreferences[id]?.showTitle !== false,
      showContent: settings.appPushDevicePreferences[id]?.showContent !== false,
    }));
    await configureAppPush(settings.appPushEnabled, devices).catch(() => undefined);
  }

  selectModel(model: string, modelProvider?: string): void {
    const provider = modelProvider ?? this.fields.settings.modelProvider;
    this.setSettings({ ...this.fields.settings, model, modelProvider: provider });
    const change = (thread: ThreadState): ThreadState => ({
      ...thread,
      modelProvider: provider,
      runtimeSettings: { ...thread.runtimeSettings, model },
    });
    if (this.fields.activeThread) threads.updateActiveThread(this, change);
    else if (this.fields.newThreadDraft) this.set({ newThreadDraft: change(this.fields.newThreadDraft) });
  }

  reconnectRuntime(changes: Partial<AppSettings>): Promise<boolean> {
    const before = this.fields.settings;
    void mobile.pushPreferencesChanged(this, before, { ...before, ...changes });
    return connection.reconnectRuntime(this, changes);
  }

  refreshModels(): Promise<boolean> {
    return connection.refreshModels(this);
  }

  saveProviderSettings(
    providerConfigs: ProviderConfigs,
    target: { client: ProviderKind; providerId?: string; supplierId: string },
  ): Promise<void> {
    return providerSettings.saveProviderSettings(this, providerConfigs, target);
  }

  /** The model list a picker shows for `kind`. */
  modelsFor(kind: ProviderKind): ModelEntry[] {
    return mergeProviderModels(this.fields.models, this.fields.settings.providerConfigs, kind);
  }

  // -- The phone run mode ---------------------------------------------------

  pairWithCode(code: string): Promise<boolean> {
    return mobile.pairWithCode(this, code);
  }

  connectSaved(saved: SavedConnectionSummary): Promise<boolean> {
    return mobile.connectSaved(this, saved);
  }

  renameSavedConnection(id: string, name: string): Promise<boolean> {
    return mobile.renameSavedConnection(this, id, name);
  }

  forgetConnection(id: string): Promise<void> {
    return mobile.forgetConnection(this, id);
  }

  showPairing(): Promise<void> {
    return mobile.showPairing(this);
  }

  // -- Agent requests -------------------------------------------------------

  handleAgentMessage = (message: JsonObject): void => messages.handleAgentMessage(this, message);

  decideApproval(approval: Approval, decision: string, content?: unknown): Promise<void> {
    return messages.decideApproval(this, approval, decision, content);
  }

  setSessionAutoApprove(turnId: string, enabled: boolean): Promise<void> {
    return messages.setSessionAutoApprove(this, turnId, enabled);
  }

  answerInputRequest(request: InputRequest, answers: Record<string, string[]>): Promise<void> {
    return messages.answerInputRequest(this, request, answers);
  }

  // -- Conversations --------------------------------------------------------

  selectThread(threadId: string, kind?: string): Promise<void> {
    return operations.selectThread(this, threadId, kind);
  }

  createThread(cwd?: string, modelProvider?: string, kind?: ProviderKind, model?: string): ThreadState | null {
    return operations.createThread(this, cwd, modelProvider, kind, model);
  }

  startThread(cwd?: string, modelProvider?: string, kind?: ProviderKind, model?: string): Promise<ThreadState | null> {
    return operations.startThread(this, cwd, modelProvider, kind, model);
  }

  forkThread(lastTurnId: string | null, options?: ForkOptions): Promise<ThreadState | null> {
    return operations.forkThread(this, lastTurnId, options);
  }

  rollbackThread(count: number): Promise<boolean> {
    return operations.rollbackThread(this, count);
  }

  deleteThread(threadId: string, kind: ProviderKind): Promise<string | null> {
    return operations.deleteThread(this, threadId, kind);
  }

  runShortcut(shortcut: Shortcut): Promise<boolean> {
    return operations.runShortcut(this, shortcut);
  }

  interrupt(): Promise<void> {
    return operations.interrupt(this);
  }

  listGitBranches(cwd: string) {
    return operations.listGitBranches(this, cwd);
  }

  switchGitBranch(cwd: string, branch: string): Promise<boolean> {
    return operations.switchGitBranch(this, cwd, branch);
  }

  readThread(threadId: string, report = false): Promise<ThreadState | null> {
    return threads.readThread(this, threadId, report);
  }

  refreshThreadList(report = false): Promise<void> {
    return threads.refreshThreadList(this, report);
  }

  // -- Shares ---------------------------------------------------------------

  loadThreadForShare(threadId: string): Promise<ThreadState | null> {
    return shares.loadThreadForShare(this, threadId);
  }

  createShare(
    thread: ThreadState,
    selections: readonly ShareSelection[],
    loadRenderer?: LoadShareRenderer,
  ): Promise<ShareResult | null> {
    return shares.createShare(this, thread, selections, loadRenderer);
  }

  closeThreadShare(shareId: string): Promise<boolean> {
    return shares.closeThreadShare(this, shareId);
  }

  updateThreadShareTitle(shareId: string, title: string): Promise<boolean> {
    return shares.updateThreadShareTitle(this, shareId, title);
  }

  // -- Queue ----------------------------------------------------------------

  /** Sends the conversation's next queued prompt when it is due (claim, turn start, completion). */
  dispatchQueue(threadId: string): void {
    void sending.dispatchQueue(this, threadId);
  }

  sendMessage(text: string, attachments: AttachmentSource[] = [], options: SendOptions = {}): Promise<boolean> {
    return sending.sendMessage(this, text, attachments, options);
  }

  removeQueuedMessage(messageId: string): Promise<boolean> {
    return sending.removeQueuedMessage(this, messageId);
  }

  updateQueuedMessage(
    messageId: string,
    text: string,
    attachments: AttachmentSource[] = [],
    options: { skill?: SkillRef; collaborationMode?: "plan" } = {},
  ): Promise<boolean> {
    return sending.updateQueuedMessage(this, messageId, text, attachments, options);
  }

  reorderQueuedMessages(threadId: string, messageIds: string[]): Promise<boolean> {
    return sending.reorderQueuedMessages(this, threadId, messageIds);
  }

  sendQueuedMessageNow(messageId: string): Promise<boolean> {
    return sending.sendQueuedMessageNow(this, messageId);
  }

  clearUnreadThreads(): Promise<boolean> {
    return queue.clearUnreadThreads(this);
  }

  syncQueue = (operation: { type: string; [key: string]: unknown }) => queue.syncQueue(this, operation);
}

export { hasNativeBridge };
