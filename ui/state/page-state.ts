// The page state the views hold: the stores of `Page` and the operations the
// views call. Each operation is an action of a neighbouring module (connection,
// threads, queue, approvals, provider settings…) over the stores; the class
// adds nothing of its own but start-up, teardown and the reactions it wires.

import type { AgentKind } from "../lib/kinds";
import type { AppSettings, SupplierConfigs } from "../lib/settings";
import type { ShareSelection } from "../lib/share-thread";
import type { ThreadState } from "../lib/thread-model";
import type { SkillRef } from "../lib/turn-input";
import type { SavedConnectionSummary } from "../native/commands";
import * as approvals from "./approvals";
import type { Approval, InputRequest } from "./approvals";
import * as messages from "./agent-messages";
import * as connection from "./connection";
import { cancelFrame } from "./deltas";
import type { PageEnvironment } from "./environment";
import * as mobile from "./mobile";
import { Page } from "./page";
import * as providerSettings from "./provider-settings";
import * as queue from "./queue";
import * as sending from "./sending";
import type { AttachmentSource, SendOptions } from "./sending";
import * as settingsActions from "./settings";
import * as shares from "./shares";
import type { LoadShareRenderer, ShareResult } from "./shares";
import * as operations from "./thread-operations";
import type { ForkOptions, Shortcut } from "./thread-operations";
import * as threads from "./threads";
import type { AgentPacket } from "./transport";

export type { Approval, InputRequest } from "./approvals";
export type { PageFields } from "./page";
export type { Skill } from "./skills";
export type { RuntimeSettingsView } from "./stores/settings";
export { BUILT_IN_CATALOG } from "./stores/connection";

export class PageState extends Page {
  constructor(env: Partial<PageEnvironment> = {}) {
    super(env);
    // Timers follow the connection, skills and branch the open folder, the
    // phone its presence, and the open conversation's queue its end of work.
    this.react(connection.fieldsChanged);
    this.react(mobile.fieldsChanged);
    this.react(queue.fieldsChanged);
    this.queue.setDispatcher((threadId) => this.dispatchQueue(threadId));
  }

  // -- Life ---------------------------------------------------------------------

  /** Start-up, once: platform, stored suppliers, catalogue, then the agents. */
  async start(): Promise<void> {
    this.shares.stopWatching ??= shares.watchShareChanges(this);
    await connection.startUp(this);
    // The phone run mode connects through its restore loop.
    if (this.inShell && this.isMobile) await mobile.startUp(this);
  }

  /** Page teardown: later results are dropped, timers stop, the agents are let go. */
  async teardown(): Promise<void> {
    this.connection.tornDown = true;
    this.connection.generation += 1;
    this.connection.background.stopAll();
    mobile.teardown(this);
    this.shares.stopWatching?.();
    this.shares.stopWatching = undefined;
    cancelFrame(this);
    this.threads.deltaBuffer = [];
    this.threads.liveTurnIds.clear();
    this.queue.unsubscribe?.();
    this.queue.unsubscribe = undefined;
    const client = this.connection.client;
    this.connection.client = undefined;
    await client?.disconnect().catch(() => undefined);
  }

  /** The exit's clean-up begins: nothing connects the agents again unless the exit is given up. */
  exitCleanupBegins(): void {
    connection.holdReconnects(this);
  }

  /** The person cancelled the exit: the application goes on, and what went away meanwhile connects again. */
  exitGivenUp(): void {
    connection.releaseReconnects(this);
  }

  // -- Settings -------------------------------------------------------------

  setSettings(settings: AppSettings): void {
    settingsActions.setSettings(this, settings);
  }

  sendPushDisplaySettings(): Promise<void> {
    return settingsActions.sendPushDisplaySettings(this);
  }

  selectModel(model: string, modelProvider?: string): void {
    const provider = modelProvider ?? this.settings.state.settings.modelProvider;
    this.setSettings({ ...this.settings.state.settings, model, modelProvider: provider });
    const change = (thread: ThreadState): ThreadState => ({
      ...thread,
      modelProvider: provider,
      runtimeSettings: { ...thread.runtimeSettings, model },
    });
    const draft = this.threads.state.newThreadDraft;
    if (this.threads.state.activeThread) threads.updateActiveThread(this, change);
    else if (draft) this.threads.set({ newThreadDraft: change(draft) });
  }

  reconnectRuntime(changes: Partial<AppSettings>): Promise<boolean> {
    const before = this.settings.state.settings;
    void mobile.pushPreferencesChanged(this, before, { ...before, ...changes });
    return connection.reconnectRuntime(this, changes);
  }

  refreshModels(): Promise<boolean> {
    return connection.refreshModels(this);
  }

  saveProviderSettings(providerConfigs: SupplierConfigs, target: providerSettings.SaveTarget): Promise<void> {
    return providerSettings.saveProviderSettings(this, providerConfigs, target);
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

  handleAgentMessage = (packet: AgentPacket): void => messages.handleAgentMessage(this, packet);

  decideApproval(approval: Approval, decision: string, content?: unknown): Promise<void> {
    return approvals.decideApproval(this, approval, decision, content);
  }

  setSessionAutoApprove(turnId: string, enabled: boolean): Promise<void> {
    return approvals.setSessionAutoApprove(this, turnId, enabled);
  }

  answerInputRequest(request: InputRequest, answers: Record<string, string[]>): Promise<void> {
    return approvals.answerInputRequest(this, request, answers);
  }

  // -- Conversations --------------------------------------------------------

  /** The reader has scrolled the open conversation up from its newest rows (`away`), or back down to them. */
  setReaderAway(away: boolean): void {
    this.threads.readerAway = away;
  }

  selectThread(threadId: string, kind?: string): Promise<void> {
    return operations.selectThread(this, threadId, kind);
  }

  createThread(cwd?: string, modelProvider?: string, kind?: AgentKind, model?: string): ThreadState | null {
    return operations.createThread(this, cwd, modelProvider, kind, model);
  }

  startThread(cwd?: string, modelProvider?: string, kind?: AgentKind, model?: string): Promise<ThreadState | null> {
    return operations.startThread(this, cwd, modelProvider, kind, model);
  }

  forkThread(lastTurnId: string | null, options?: ForkOptions): Promise<ThreadState | null> {
    return operations.forkThread(this, lastTurnId, options);
  }

  rollbackThread(count: number): Promise<boolean> {
    return operations.rollbackThread(this, count);
  }

  deleteThread(threadId: string, kind: AgentKind): Promise<string | null> {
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
