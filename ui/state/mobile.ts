// The page as the phone's client of a paired desktop: start-up from the saved
// connections, pairing and connecting (one attempt at a time), the restore
// loop with its back-off, the device's network reports, presence and push
// preferences sent to the desktop, keep-screen-on, and the actions the user
// took on push notifications.

import { errorText } from "../lib/json";
import { isAgentKind, type AgentKind } from "../lib/kinds";
import type { AppSettings } from "../lib/settings";
import { isRunning, type ThreadState } from "../lib/thread-model";
import {
  exchangePairingCode,
  getSavedConnections,
  removeSavedConnection,
  renameSavedConnection as renameCommand,
  syncMobilePushRegistration,
  type SavedConnectionSummary,
} from "../native/commands";
import {
  getPushToken,
  listenNetworkChange,
  listenPushAction,
  setKeepScreenOn,
  takePendingPushActions,
  type NetworkAccessState,
  type NotificationAction,
} from "../native/mobile";
import { decideApproval, type Approval } from "./approvals";
import { connectRuntime, reconnectDelay } from "./connection";
import type { Page, PageFields } from "./page";
import { loadProviderConfigs, readLastMobileConnection, writeLastMobileConnection } from "./settings-store";
import { setSettings } from "./settings";
import { selectThread } from "./thread-operations";

/** Asks the gateway of every saved desktop whether it answers. */
export { probeSavedConnections } from "../native/commands";

export const NETWORK_SETTLE_MS = 600;
export const ACTION_LIFETIME_MS = 900_000;
export const EXPIRED_ACTION_TEXT = "通知中的审批请求已失效";
export const PRESENCE_TURN_IDS = 100;
export const PRESENCE_THREADS = 500;
const TITLE_LENGTH = 120;

const mobileShell = (page: Page) => page.inShell && page.isMobile;

function setRestorable(page: Page, id: string): void {
  page.phone.restorableId = id;
  writeLastMobileConnection(id);
  if (page.phone.state.hasRestorableConnection !== (id !== "")) page.phone.set({ hasRestorableConnection: id !== "" });
}

function offline(page: Page): boolean {
  return !page.env.isOnline() && !page.phone.online;
}

/** Puts `connection` first, replacing an entry with the same id. */
function toFront(list: readonly SavedConnectionSummary[], connection: SavedConnectionSummary) {
  return [connection, ...list.filter((entry) => entry.id !== connection.id)];
}

function settingsFor(page: Page, connection: SavedConnectionSummary): AppSettings {
  const provider: AgentKind = isAgentKind(connection.provider)
    ? connection.provider
    : page.settings.state.settings.provider;
  return {
    ...page.settings.state.settings,
    provider,
    connectedProviders: [provider],
    remoteConnectionId: connection.id,
  };
}

// ---------------------------------------------------------------------------
// Start-up

/** Reads the saved desktops, chooses the one to restore, and starts following the device. */
export async function startUp(page: Page): Promise<void> {
  const mobile = page.phone;
  mobile.online = page.env.isOnline();
  try {
    const saved = await getSavedConnections();
    page.phone.set({ savedConnections: saved });
    const has = (id: string) => id !== "" && saved.some((entry) => entry.id === id);
    const stored = readLastMobileConnection();
    const setting = page.settings.state.settings.remoteConnectionId;
    setRestorable(page, has(stored) ? stored : has(setting) ? setting : "");
  } catch (failure) {
    page.showError(failure);
  }
  page.connection.set({ connection: "disconnected" });
  await followDevice(page);
  scheduleRestore(page);
}

async function followDevice(page: Page): Promise<void> {
  const mobile = page.phone;
  if (mobile.following || page.connection.tornDown) return;
  mobile.following = true;
  const { windowTarget, documentTarget } = page.env;
  const add = (target: EventTarget | undefined, name: string, handler: () => void) => {
    if (!target) return;
    target.addEventListener(name, handler);
    mobile.stops.push(() => target.removeEventListener(name, handler));
  };
  const front = () => {
    mobile.nextRestoreAt = 0;
    scheduleRestore(page);
    sendPresence(page, true);
  };
  add(windowTarget, "focus", front);
  add(windowTarget, "online", () => {
    mobile.online = true;
    mobile.nextRestoreAt = 0;
    scheduleRestore(page);
  });
  add(windowTarget, "offline", () => {
    mobile.online = false;
  });
  add(documentTarget, "visibilitychange", () => {
    if (page.env.isVisible()) {
      mobile.nextRestoreAt = 0;
      scheduleRestore(page);
    }
    sendPresence(page, true);
    updateScreen(page);
  });
  const stops = await Promise.all([
    listenNetworkChange((state) => networkChanged(page, state)).catch(() => undefined),
    listenPushAction((action) => {
      addActions(page, [action]);
      void takeActions(page);
    }).catch(() => undefined),
  ]);
  for (const stop of stops) if (stop) mobile.stops.push(stop);
  if (page.connection.tornDown) mobile.stopAll();
  await takeActions(page);
}

// ---------------------------------------------------------------------------
// Connecting

function single(page: Page, run: () => Promise<boolean>): Promise<boolean> {
  const mobile = page.phone;
  if (mobile.attempt) return mobile.attempt;
  const attempt = run().finally(() => {
    if (mobile.attempt === attempt) mobile.attempt = undefined;
  });
  mobile.attempt = attempt;
  return attempt;
}

export function pairWithCode(page: Page, code: string): Promise<boolean> {
  return single(page, async () => {
    page.banner.set({ error: "" });
    page.connection.set({ connection: "connecting", connectionErrorsByKind: {} });
    const settings = page.settings.state.settings;
    try {
      let token: string | null | undefined;
      let authorization: string | null | undefined;
      if (settings.mobilePushPreferences.enabled) {
        const answer = await getPushToken(true).catch(() => ({ token: null, authorization: null }));
        token = answer.token;
        authorization = answer.authorization;
      }
      const saved = await exchangePairingCode(code.trim(), token, authorization, settings.mobilePushPreferences);
      page.phone.set({ savedConnections: toFront(page.phone.state.savedConnections, saved) });
      const next = settingsFor(page, saved);
      setSettings(page, next);
      return await connectRuntime(page, next);
    } catch (failure) {
      const text = `连接失败：${errorText(failure)}`;
      page.banner.set({ error: text });
      page.connection.set({
        connection: "disconnected",
        connectionErrorsByKind: { [page.settings.state.settings.provider]: text },
      });
      return false;
    }
  });
}

export function connectSaved(page: Page, connection: SavedConnectionSummary): Promise<boolean> {
  return single(page, async () => {
    const used = { ...connection, lastUsedAt: page.env.now() };
    page.phone.set({ savedConnections: toFront(page.phone.state.savedConnections, used) });
    const next = settingsFor(page, used);
    setSettings(page, next);
    return connectRuntime(page, next);
  });
}

/** One restore: false unless there is a desktop to restore, the page is visible and the network usable. */
export async function restoreConnection(page: Page): Promise<boolean> {
  const mobile = page.phone;
  if (!page.isMobile || mobile.restorableId === "" || !page.env.isVisible() || offline(page)) return false;
  if (mobile.attempt) return mobile.attempt;
  try {
    const saved = await getSavedConnections();
    page.phone.set({ savedConnections: saved });
    const target = saved.find((entry) => entry.id === mobile.restorableId);
    if (!target) {
      setRestorable(page, "");
      return false;
    }
    return await connectSaved(page, target);
  } catch (failure) {
    page.showError(failure);
    return false;
  }
}

/** Schedules the next restore attempt when the loop should run. */
export function scheduleRestore(page: Page): void {
  const mobile = page.phone;
  if (page.connection.tornDown || !page.isMobile || mobile.restoreRunning) return;
  if (mobile.restorableId === "" || page.connection.state.connection !== "disconnected") return;
  if (!page.env.isVisible() || offline(page)) return;
  mobile.clearRestoreTimer();
  const wait = Math.max(0, mobile.nextRestoreAt - page.env.now());
  mobile.restoreTimer = setTimeout(() => void runRestore(page), wait);
}

async function runRestore(page: Page): Promise<void> {
  const mobile = page.phone;
  mobile.restoreTimer = undefined;
  mobile.restoreRunning = true;
  let ok: boolean;
  try {
    ok = await restoreConnection(page);
  } finally {
    mobile.restoreRunning = false;
  }
  if (ok || page.connection.tornDown) return;
  mobile.restoreAttempts += 1;
  mobile.nextRestoreAt = page.env.now() + reconnectDelay(mobile.restoreAttempts);
  scheduleRestore(page);
}

function networkChanged(page: Page, report: NetworkAccessState): void {
  const mobile = page.phone;
  const wasOnline = mobile.online;
  const before = mobile.networkInterface;
  const now = report.interface ?? "unknown";
  const granted = report.state === "granted";
  mobile.online = granted;
  mobile.networkInterface = now;
  if (!granted || !page.env.isVisible()) return;
  const moved = before !== "unknown" && now !== "unknown" && before !== now;
  if (wasOnline && !moved) return;
  if (mobile.networkTimer !== undefined) clearTimeout(mobile.networkTimer);
  mobile.networkTimer = setTimeout(() => {
    mobile.networkTimer = undefined;
    const connection = page.connection.state.connection;
    if (page.connection.tornDown || !page.env.isVisible() || offline(page) || connection === "connecting") return;
    mobile.nextRestoreAt = 0;
    mobile.clearRestoreTimer();
    void runRestore(page);
  }, NETWORK_SETTLE_MS);
}

// ---------------------------------------------------------------------------
// Saved desktops

export async function renameSavedConnection(page: Page, id: string, name: string): Promise<boolean> {
  try {
    const renamed = await renameCommand(id, name);
    page.phone.set({
      savedConnections: page.phone.state.savedConnections.map((entry) => (entry.id === id ? renamed : entry)),
    });
    return true;
  } catch (failure) {
    page.showError(failure);
    return false;
  }
}

export async function forgetConnection(page: Page, id: string): Promise<void> {
  try {
    await removeSavedConnection(id);
  } catch (failure) {
    page.showError(failure);
    return;
  }
  page.phone.set({ savedConnections: page.phone.state.savedConnections.filter((entry) => entry.id !== id) });
  if (page.settings.state.settings.remoteConnectionId === id)
    setSettings(page, { ...page.settings.state.settings, remoteConnectionId: "" });
  if (page.phone.restorableId === id || readLastMobileConnection() === id) setRestorable(page, "");
}

/** Back to the pairing screen: the remembered desktop is forgotten and the link let go. */
export async function showPairing(page: Page): Promise<void> {
  const mobile = page.phone;
  setRestorable(page, "");
  mobile.restoreAttempts = 0;
  mobile.nextRestoreAt = 0;
  mobile.clearRestoreTimer();
  page.connection.generation += 1;
  page.queue.unsubscribe?.();
  page.queue.unsubscribe = undefined;
  const client = page.connection.client;
  page.connection.client = undefined;
  await client?.disconnect().catch(() => undefined);
  page.banner.set({ error: "" });
  page.connection.set({ connection: "disconnected", connectedKinds: [], connectionErrorsByKind: {} });
  if (page.settings.state.settings.remoteConnectionId !== "") {
    setSettings(page, { ...page.settings.state.settings, remoteConnectionId: "" });
  }
}

// ---------------------------------------------------------------------------
// Once connected

async function registerPush(requestPermission: boolean): Promise<void> {
  try {
    const { token, authorization } = await getPushToken(requestPermission);
    if (token && authorization) await syncMobilePushRegistration(token, authorization);
  } catch {
    // Push stays as it was; the connection does not depend on it.
  }
}

function connected(page: Page): void {
  const mobile = page.phone;
  mobile.restoreAttempts = 0;
  mobile.nextRestoreAt = 0;
  mobile.clearRestoreTimer();
  const id = page.settings.state.settings.remoteConnectionId;
  if (id !== "") setRestorable(page, id);
  const client = page.connection.client;
  void registerPush(false);
  void loadProviderConfigs(true).then((providerConfigs) => {
    if (page.isCurrent(client)) page.settings.set({ settings: { ...page.settings.state.settings, providerConfigs } });
  });
  // Decisions still waiting from an earlier connection name requests of
  // agents that may since have reused the same ids: they are let go.
  for (const [actionId, generation] of mobile.actionConnections) {
    if (generation !== page.connection.connectedGeneration) {
      mobile.actionConnections.delete(actionId);
      mobile.actions = mobile.actions.filter((action) => action.id !== actionId);
    }
  }
  mobile.presenceSent = "";
  mobile.pushPreferencesSent = "";
  sendPresence(page, true);
  sendPushPreferences(page);
  void handleActions(page);
}

function request(page: Page, method: string, params: Record<string, unknown>): void {
  const client = page.connection.client;
  if (!client) return;
  void client.request(method, params).catch(() => undefined);
}

function titleOf(thread: ThreadState): string {
  const text = thread.name?.trim() || thread.preview?.trim() || "新任务";
  return [...text].slice(0, TITLE_LENGTH).join("");
}

/** What the desktop is told about this device: in front or not, the open conversation, the list. */
export function presenceOf(page: Page, visible: boolean): Record<string, unknown> {
  const state = page.state;
  const fallback = state.settings.provider;
  const open = state.activeThread;
  const kindOf = (thread: ThreadState) => (isAgentKind(thread.provider) ? thread.provider : fallback);
  const entries = new Map<string, { id: string; provider: AgentKind; title: string }>();
  for (const thread of state.threads) {
    const key = `${kindOf(thread)}\u0000${thread.id}`;
    if (!entries.has(key)) entries.set(key, { id: thread.id, provider: kindOf(thread), title: titleOf(thread) });
  }
  if (open)
    entries.set(`${kindOf(open)}\u0000${open.id}`, { id: open.id, provider: kindOf(open), title: titleOf(open) });
  return {
    foreground: visible,
    activeThreadId: open?.id ?? null,
    activeProvider: open ? kindOf(open) : fallback,
    autoApproveTurnIds: state.sessionAutoApproveTurnIds.slice(-PRESENCE_TURN_IDS),
    threads: [...entries.values()].slice(0, PRESENCE_THREADS),
  };
}

function sendPresence(page: Page, force: boolean): void {
  if (!page.isMobile || page.connection.state.connection !== "connected") return;
  const params = presenceOf(page, page.env.isVisible());
  const text = JSON.stringify(params);
  if (!force && text === page.phone.presenceSent) return;
  page.phone.presenceSent = text;
  request(page, "quellmar/device/presence", params);
}

function sendPushPreferences(page: Page): void {
  if (!page.isMobile || page.connection.state.connection !== "connected") return;
  const { enabled, approval, error, completed } = page.settings.state.settings.mobilePushPreferences;
  const params = { enabled, approval, error, completed };
  const text = JSON.stringify(params);
  if (text === page.phone.pushPreferencesSent) return;
  page.phone.pushPreferencesSent = text;
  request(page, "quellmar/device/pushPreferences", params);
}

// ---------------------------------------------------------------------------
// Keep the screen on

function updateScreen(page: Page): void {
  if (!mobileShell(page)) return;
  const state = page.state;
  const working = isRunning(state.activeThread) || state.threads.some((thread) => isRunning(thread));
  const wanted =
    !page.connection.tornDown && state.settings.preventMobileScreenSleep && working && page.env.isVisible();
  switchScreen(page, wanted);
}

function switchScreen(page: Page, wanted: boolean): void {
  const mobile = page.phone;
  if (mobile.screenOn === wanted) return;
  mobile.screenOn = wanted;
  // One call at a time, each after the previous one finished.
  mobile.screenChain = mobile.screenChain.then(() =>
    setKeepScreenOn(wanted).then(
      () => undefined,
      () => undefined,
    ),
  );
}

// ---------------------------------------------------------------------------
// Notification actions

export function addActions(page: Page, incoming: readonly NotificationAction[]): void {
  if (incoming.length === 0) return;
  const byId = new Map(page.phone.actions.map((action) => [action.id, action]));
  for (const action of incoming) byId.set(action.id, action);
  page.phone.actions = [...byId.values()].sort((a, b) => a.receivedAtMs - b.receivedAtMs);
  void handleActions(page);
}

async function takeActions(page: Page): Promise<void> {
  if (!mobileShell(page)) return;
  const taken = await takePendingPushActions().catch(() => []);
  if (!page.connection.tornDown) addActions(page, taken);
}

function removeAction(page: Page, id: string): void {
  page.phone.actions = page.phone.actions.filter((action) => action.id !== id);
  page.phone.actionConnections.delete(id);
}

/** The waiting approval a decision answers: same agent kind, same request id, same conversation. */
export function approvalFor(
  approvals: readonly Approval[],
  action: NotificationAction,
  defaultKind: AgentKind,
): Approval | undefined {
  if (action.requestId === undefined) return undefined;
  const actionKind = action.provider ?? defaultKind;
  return approvals.find(
    (approval) =>
      String(approval.id) === action.requestId &&
      (approval.provider ?? defaultKind) === actionKind &&
      (action.threadId === undefined || approval.threadId === action.threadId),
  );
}

/** Carries out the listed actions that can be carried out now. */
export async function handleActions(page: Page): Promise<void> {
  const mobile = page.phone;
  if (!page.isMobile || page.connection.state.connection !== "connected" || page.connection.tornDown) return;
  const generation = page.connection.connectedGeneration;
  for (const action of [...mobile.actions]) {
    if (mobile.runningActions.has(action.id)) continue;
    if (page.env.now() - action.receivedAtMs > ACTION_LIFETIME_MS) {
      removeAction(page, action.id);
      if (action.action !== "open") page.banner.set({ error: EXPIRED_ACTION_TEXT });
      continue;
    }
    if (action.action === "open") {
      if (!action.threadId) {
        removeAction(page, action.id);
        continue;
      }
      mobile.runningActions.add(action.id);
      try {
        await selectThread(page, action.threadId, action.provider);
      } finally {
        mobile.runningActions.delete(action.id);
        removeAction(page, action.id);
      }
      continue;
    }
    if (!mobile.actionConnections.has(action.id)) mobile.actionConnections.set(action.id, generation);
    const approval = approvalFor(page.requests.state.approvals, action, page.settings.state.settings.provider);
    if (!approval) continue;
    mobile.runningActions.add(action.id);
    try {
      if (page.threads.state.activeThread?.id !== approval.threadId) {
        await selectThread(page, approval.threadId, approval.provider);
      }
      if (page.connection.connectedGeneration !== generation || !page.requests.state.approvals.includes(approval))
        continue;
      await decideApproval(page, approval, action.action);
      removeAction(page, action.id);
    } finally {
      mobile.runningActions.delete(action.id);
    }
  }
}

// ---------------------------------------------------------------------------
// Reactions to field changes and teardown

export function fieldsChanged(page: Page, before: PageFields): void {
  if (!page.isMobile) return;
  const now = page.state;
  if (now.connection !== before.connection) {
    if (now.connection === "connected") connected(page);
    else if (now.connection === "disconnected") scheduleRestore(page);
  } else if (now.connection === "connected") {
    if (
      now.threads !== before.threads ||
      now.activeThread !== before.activeThread ||
      now.sessionAutoApproveTurnIds !== before.sessionAutoApproveTurnIds ||
      now.settings.provider !== before.settings.provider
    ) {
      sendPresence(page, false);
    }
    if (now.settings.mobilePushPreferences !== before.settings.mobilePushPreferences) sendPushPreferences(page);
    if (now.approvals !== before.approvals && page.phone.actions.length > 0) void handleActions(page);
  }
  if (
    now.threads !== before.threads ||
    now.activeThread !== before.activeThread ||
    now.settings.preventMobileScreenSleep !== before.settings.preventMobileScreenSleep
  ) {
    updateScreen(page);
  }
}

/** Turning push notifications on asks for permission and registers the token. */
export async function pushPreferencesChanged(page: Page, before: AppSettings, after: AppSettings): Promise<void> {
  if (!mobileShell(page)) return;
  if (!before.mobilePushPreferences.enabled && after.mobilePushPreferences.enabled) await registerPush(true);
}

export function teardown(page: Page): void {
  page.phone.stopAll();
  if (page.phone.screenOn) switchScreen(page, false);
}
