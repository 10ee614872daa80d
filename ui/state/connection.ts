// Start-up, connecting and reconnecting the agents, the connection status,
// the periodic refreshes, and the model and skill lists of the page state.
//
// Every asynchronous step remembers the connection generation (and client)
// it started under and drops its effect when either moved on: only the
// newest attempt may change the page.

import { errorText, isObject } from "../lib/json";
import { displayName, type AgentKind } from "../lib/kinds";
import {
  CODEX_NOT_FOUND,
  codexProviderEdits,
  problemLine,
  providerConfigProblem,
  usableCodexSuppliers,
  type ModelEntry,
} from "../lib/provider-rules";
import type { AppSettings } from "../lib/settings";
import { isRunning } from "../lib/thread-model";
import {
  getGatewayStatus,
  getPlatformInfo,
  getProviderCatalog,
  inspectCodexStartup,
  providerStop,
  startGateway,
  stopGateway,
  type ConnectionStatus,
  type PlatformInfo,
} from "../native/commands";
import { statedPlatform, takePlatformAhead } from "../native/platform-ahead";
import { connectEnvironment } from "./agent-environment";
import { handleAgentMessage } from "./agent-messages";
import { cancelFrame, flushDeltas } from "./deltas";
import { gatewayFailed } from "./gateway-status";
import type { Page, PageFields } from "./page";
import { AgentClient } from "./agent-client";
import { notConnectedText } from "./multi-agent-transport";
import { applyQueueSnapshot } from "./queue";
import { loadProviderConfigs, readActiveThreadId, saveSettings, writeActiveThreadId } from "./settings-store";
import { restoreThread } from "./thread-operations";
import * as threads from "./threads";
import { isMultiKind, type AgentTransport, type MultiKindTransport } from "./transport";
import { sendPushDisplaySettings } from "./settings";
import { refreshShares } from "./shares";
import { loadSkills, skillsFolder } from "./skills";

export const BROWSER_PLATFORM: PlatformInfo = { os: "browser", family: "web", isMobile: false, version: "dev" };

export const RECONNECT_BASE_MS = 1_500;
export const RECONNECT_MAX_MS = 15_000;
export const OPEN_THREAD_REFRESH_MS = 1_000;
export const THREAD_LIST_REFRESH_MS = 30_000;

export function fallbackPlatform(userAgent: string): PlatformInfo {
  return {
    os: "unknown",
    family: "unknown",
    isMobile: /android|ipad|iphone|ipod/i.test(userAgent),
    version: "unknown",
  };
}

/** The wait before the next reconnect after `attempts` failures: 1.5 s, 3 s, 6 s, 12 s, then 15 s. */
export function reconnectDelay(attempts: number): number {
  return Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** Math.min(attempts - 1, 4));
}

async function readPlatform(page: Page): Promise<PlatformInfo> {
  if (!page.inShell) return BROWSER_PLATFORM;
  const stated = statedPlatform();
  if (stated) return stated;
  const asked = takePlatformAhead() ?? getPlatformInfo();
  try {
    return await asked;
  } catch {
    return fallbackPlatform(page.env.userAgent());
  }
}

// ---------------------------------------------------------------------------
// Start-up

export async function startUp(page: Page): Promise<void> {
  listenToWindow(page);
  const platform = await readPlatform(page);
  page.connection.set({ platform });
  if (page.inShell) {
    const providerConfigs = await loadProviderConfigs(true);
    page.settings.set({ settings: { ...page.settings.state.settings, providerConfigs } });
  }
  if (page.inShell) {
    const catalog = await getProviderCatalog().catch(() => undefined);
    if (Array.isArray(catalog)) page.connection.set({ agentCatalog: catalog });
  }
  if (platform.isMobile) {
    // The phone run mode connects through its restore loop, not here.
    page.connection.set({ connection: "disconnected" });
    return;
  }
  if (page.inShell) await sendPushDisplaySettings(page);
  await connectSelected(page, page.settings.state.settings, platform);
}

function uniqueKinds(settings: AppSettings): AgentKind[] {
  const listed = settings.connectedProviders.length > 0 ? settings.connectedProviders : [settings.provider];
  return [...new Set(listed)];
}

const joinLines = (lines: string[]) => lines.filter((line) => line !== "").join("\n");

/** Connects the selected kinds that pass the usable-configuration check. */
export async function connectSelected(page: Page, settings: AppSettings, platform?: PlatformInfo): Promise<boolean> {
  const kinds = uniqueKinds(settings);
  const problems: Partial<Record<AgentKind, string>> = {};
  // The check is about the agent processes of this desktop; the browser demo
  // has none and always shows its example conversation.
  if (page.inShell) {
    for (const kind of kinds) {
      const problem = providerConfigProblem(settings, kind);
      if (problem) problems[kind] = problem;
    }
  }
  const passing = kinds.filter((kind) => !problems[kind]);
  const problemLines = kinds.filter((kind) => problems[kind]).map((kind) => problemLine(kind, problems[kind]!));

  if (passing.length === 0) {
    page.connection.generation += 1;
    page.queue.unsubscribe?.();
    page.queue.unsubscribe = undefined;
    const previous = page.connection.client;
    page.connection.client = undefined;
    await previous?.disconnect().catch(() => undefined);
    page.banner.set({ error: joinLines(problemLines) });
    page.connection.set({
      connection: "disconnected",
      connectedKinds: [],
      models: [],
      skills: [],
      connectionErrorsByKind: problems,
    });
    if (page.inShell && kinds.includes("codex")) void noteMissingCodex(page, settings);
    return false;
  }

  const provider = passing.includes(settings.provider) ? settings.provider : passing[0];
  const providerConfigs = { ...settings.providerConfigs };
  for (const kind of kinds) if (problems[kind]) providerConfigs[kind] = [];
  const ok = await connectRuntime(
    page,
    { ...settings, provider, connectedProviders: passing, providerConfigs },
    platform,
  );
  if (problemLines.length > 0) {
    page.banner.set({ error: joinLines([...problemLines, page.banner.state.error]) });
    page.connection.set({
      connectionErrorsByKind: { ...problems, ...page.connection.state.connectionErrorsByKind },
    });
  }
  return ok;
}

/**
 * With no kind able to connect, no agent is started, so nothing has yet said
 * whether Codex is installed: its executable is looked for, and when there is
 * none the notice names that beside the missing supplier, so that a first
 * start learns both at once.
 */
async function noteMissingCodex(page: Page, settings: AppSettings): Promise<void> {
  const generation = page.connection.generation;
  let status: unknown;
  try {
    status = await inspectCodexStartup({ codexBinary: settings.codexBinary.trim() || null });
  } catch {
    return;
  }
  if (generation !== page.connection.generation || page.connection.state.connection !== "disconnected") return;
  if (!isObject(status) || !("executable" in status) || status.executable !== null) return;
  const errors = page.connection.state.connectionErrorsByKind;
  const known = errors.codex ?? "";
  if (known.includes(CODEX_NOT_FOUND)) return;
  page.connection.set({ connectionErrorsByKind: { ...errors, codex: joinLines([known, CODEX_NOT_FOUND]) } });
  page.banner.set({ error: joinLines([page.banner.state.error, problemLine("codex", CODEX_NOT_FOUND)]) });
}

const isMultiAgent = isMultiKind;

function errorLines(errors: Partial<Record<AgentKind, string>>): string {
  return joinLines(
    (Object.entries(errors) as [AgentKind, string][]).map(([kind, text]) => `${displayName(kind)} ${text}`),
  );
}

/** Clears what belongs to one connection; the conversations and lists stay. */
function resetForConnection(page: Page): void {
  page.connection.client = undefined;
  page.threads.threadReads.clear();
  page.threads.listRefresh = undefined;
  page.threads.localThreadIds.clear();
  page.threads.pendingCreation = undefined;
  // Text that streamed in before the connection ended is shown, not dropped:
  // the agent does not send it again.
  cancelFrame(page);
  flushDeltas(page);
  page.threads.liveTurnIds.clear();
  page.threads.startedTurnIds.clear();
  page.threads.stopsAwaitingStart.clear();
  page.threads.set({ stoppingTurns: {} });
  for (const timer of page.queue.claimRetryTimers.values()) clearTimeout(timer);
  page.queue.claimRetryTimers.clear();
  page.queue.sendingThreadIds.clear();
  page.queue.mirror = [];
  page.queue.lastRevision = -1;
  page.requests.set({ approvals: [], inputRequests: [] });
  page.queue.set({ queuedMessages: [], unreadThreadIds: [] });
  page.shares.set({ threadShares: [] });
}

export async function connectRuntime(page: Page, config: AppSettings, platform?: PlatformInfo): Promise<boolean> {
  const generation = ++page.connection.generation;
  const stale = () => generation !== page.connection.generation;
  page.banner.set({ error: "" });
  page.connection.set({ connection: "connecting", connectedKinds: [], connectionErrorsByKind: {} });
  let transport: AgentTransport | undefined;
  try {
    page.queue.unsubscribe?.();
    page.queue.unsubscribe = undefined;
    const previous = page.connection.client;
    if (previous) await previous.disconnect().catch(() => undefined);
    if (stale()) return false;

    resetForConnection(page);
    const known = platform ?? page.connection.state.platform ?? (await readPlatform(page));
    page.connection.set({ platform: known });
    const mobile = page.inShell && known.isMobile;
    if (mobile && !config.remoteConnectionId) {
      page.connection.set({ connection: "disconnected" });
      return false;
    }

    if (!page.inShell) {
      transport = page.env.createTransport({ mode: "demo" });
    } else if (mobile) {
      transport = page.env.createTransport({
        mode: "mobile",
        remoteConnectionId: config.remoteConnectionId,
        provider: config.provider,
      });
    } else {
      const providerEnv = await connectEnvironment(config);
      if (stale()) return false;
      transport = page.env.createTransport({
        mode: "desktop",
        codexBinary: config.codexBinary,
        providers: uniqueKinds(config),
        provider: config.provider,
        providerEnv,
      });
    }
    const client = new AgentClient(transport);
    const isCurrent = () => !stale() && page.connection.client === client;
    const multi = isMultiAgent(transport) ? transport : undefined;
    multi?.onKindStatus((kind, status) => {
      if (!isCurrent()) return;
      const list = page.connection.state.connectedKinds;
      if (status === "connected" && !list.includes(kind)) {
        page.connection.set({ connectedKinds: [...list, kind] });
        // A send refused while it was away may be tried again now.
        if (page.banner.state.error === notConnectedText(kind)) page.clearError();
      }
      if (status === "disconnected" && list.includes(kind)) {
        page.connection.set({ connectedKinds: list.filter((k) => k !== kind) });
        // With other kinds still there, this one is connected again alone;
        // when none is left, the page's own reconnect takes over.
        if (page.connection.connectedGeneration === generation && multi.getConnectedKinds().length > 0) {
          reconnectKindLater(page, client, multi, kind, isCurrent);
        }
      }
    });

    page.connection.client = client;
    client.onPacket((packet) => handleAgentMessage(page, packet));
    page.queue.unsubscribe = transport.onQueueChanged((snapshot) => {
      if (isCurrent()) applyQueueSnapshot(page, snapshot);
    });
    transport.onStatus((status) => handleStatus(page, generation, client, status));
    // Events were shed on the way (the page fell far behind): a turn's end or
    // a change of the open conversation may be among them.
    transport.onEventsDropped?.(() => {
      if (isCurrent()) readAgainAfterDrop(page);
    });

    await client.connect();
    if (!multi) page.connection.set({ connectedKinds: [config.provider] });
    if (stale()) {
      await client.disconnect().catch(() => undefined);
      if (page.connection.client === client) page.connection.client = undefined;
      return false;
    }

    if (page.inShell && !mobile) {
      const kinds = multi ? multi.getConnectedKinds() : [config.provider];
      await giveCodexItsSupplier(client, config, kinds);
      if (stale()) return false;
    }
    const [openFailure, queued] = await Promise.all([
      loadInitialData(page, client),
      transport.syncQueue({ type: "get" }),
    ]);
    const errors = multi ? multi.getConnectionErrors() : {};
    if (!isCurrent()) return false;
    applyQueueSnapshot(page, queued.snapshot);
    for (const threadId of new Set(page.queue.mirror.map((message) => message.threadId))) page.queue.dispatch(threadId);

    page.connection.connectedGeneration = generation;
    page.banner.set({ error: [errorLines(errors), openFailure ?? ""].filter((line) => line !== "").join("\n") });
    page.connection.set({ connection: "connected", connectionErrorsByKind: errors });

    if (page.inShell && !mobile) {
      page.connection.reconnectAttempts = 0;
      page.connection.nextReconnectAt = 0;
      page.connection.unexpectedDrop = false;
      // The gateway is a neighbour of the agents: a gateway that does not
      // start is reported, but it does not undo a working connection.
      try {
        if (!(await applyGatewaySettings(page, client, config))) return false;
      } catch (failure) {
        if (!isCurrent()) return false;
        gatewayFailed(page, failure);
      }
    }
    await refreshShares(page, client);
    return true;
  } catch (failure) {
    if (stale()) return false;
    page.queue.unsubscribe?.();
    page.queue.unsubscribe = undefined;
    const text = errorText(failure);
    const transportErrors = transport && isMultiAgent(transport) ? transport.getConnectionErrors() : {};
    const errors: Partial<Record<AgentKind, string>> =
      Object.keys(transportErrors).length > 0
        ? transportErrors
        : Object.fromEntries(uniqueKinds(config).map((kind) => [kind, `连接失败：${text}`]));
    page.shares.set({ threadShares: [] });
    page.banner.set({ error: text });
    page.connection.set({
      platform: page.connection.state.platform ?? fallbackPlatform(page.env.userAgent()),
      connectionErrorsByKind: errors,
      connection: "disconnected",
      connectedKinds: [],
    });
    return false;
  }
}

/**
 * Codex reads its suppliers from its own configuration, which a save writes
 * only while Codex runs: the supplier saved as the active one is written once
 * more whenever Codex connects, before anything is sent to it, so that a
 * supplier saved before Codex was found is not missing at the first prompt.
 */
async function giveCodexItsSupplier(client: AgentClient, settings: AppSettings, kinds: AgentKind[]): Promise<void> {
  if (!kinds.includes("codex")) return;
  const supplierId = settings.modelProvider.trim();
  if (!usableCodexSuppliers(settings.providerConfigs).some((config) => config.id === supplierId)) return;
  try {
    const edits = codexProviderEdits(settings.providerConfigs, supplierId, []);
    await client.request("config/batchWrite", { edits }, "codex");
  } catch {
    // A configuration Codex refuses is reported when it is saved; the
    // connection goes on with what Codex has.
  }
}

function readAgainAfterDrop(page: Page): void {
  const open = page.threads.state.activeThread?.id;
  if (open) void threads.readThread(page, open).catch(() => undefined);
  void threads.refreshThreadList(page).catch(() => undefined);
}

function handleStatus(page: Page, generation: number, client: AgentClient, status: ConnectionStatus): void {
  if (generation !== page.connection.generation || page.connection.client !== client) return;
  if (status === "connected") {
    // Only the attempt itself declares the page connected, once its data are in.
    if (page.connection.connectedGeneration === generation) page.connection.set({ connection: "connected" });
    return;
  }
  if (
    status === "disconnected" &&
    page.connection.connectedGeneration === generation &&
    page.inShell &&
    !page.isMobile
  ) {
    page.connection.unexpectedDrop = true;
  }
  page.connection.set({ connection: status });
}

/**
 * The conversation list, the models and the conversation open before the
 * start. A conversation that cannot be opened (its agent lost its history)
 * fails alone: its reason is given back to be shown, and the agents stay
 * connected. The reason of the conversation the person left open comes first,
 * also when the first listed one opens in its place; the first listed one's
 * own reason follows when it fails as well. A stored conversation that a list
 * answered by every kind lacks no longer exists: it is forgotten without a
 * word, and the first listed one opens.
 *
 * "First listed" is first in the task list as the person sees it (newest
 * activity first), never first in the merged answer, whose order is the
 * order in which the kinds happened to answer.
 *
 * What the person opens once this began is theirs (a resume can take
 * seconds): from their choice on nothing here opens, clears or forgets the
 * open conversation; the reasons found so far are still given.
 */
async function loadInitialData(page: Page, client: AgentClient): Promise<string | undefined> {
  const choices = page.threads.personChoices;
  const chosen = () => page.threads.personChoices !== choices;
  const [list, models] = await Promise.all([
    threads.listAllThreads(client),
    client.request("model/list", { limit: 50 }),
  ]);
  if (!page.isCurrent(client)) return undefined;
  threads.mergeThreadList(page, list);
  page.connection.set({ models: modelData(models) });
  if (chosen()) return undefined;

  const listedIds = new Set(list.threads.map((thread) => thread.id));
  const shown = page.threads.state.threads.filter((thread) => listedIds.has(thread.id));
  const open = page.threads.state.activeThread?.id;
  let stored = open ? "" : readActiveThreadId();
  let forgotten = false;
  if (stored && list.unlisted.length === 0 && !listedIds.has(stored)) {
    writeActiveThreadId("");
    stored = "";
    forgotten = true;
  }
  const running = forgotten ? undefined : shown.find((thread) => thread.status?.type === "active");
  const target = open || stored || running?.id || "";
  const reasons: string[] = [];
  const given = () => (reasons.length === 0 ? undefined : [...new Set(reasons)].join("\n"));
  if (target !== "") {
    try {
      await restoreThread(page, client, target);
      return undefined;
    } catch (error) {
      reasons.push(errorText(error));
      if (chosen()) return given();
      writeActiveThreadId("");
    }
  }
  const first = shown.find((thread) => thread.id !== target);
  if (first) {
    try {
      await restoreThread(page, client, first.id);
      return given();
    } catch (error) {
      reasons.push(errorText(error));
    }
  }
  if (page.isCurrent(client) && !chosen()) threads.clearActiveThread(page);
  return given();
}

function modelData(answer: unknown): ModelEntry[] {
  return isObject(answer) && Array.isArray(answer.data) ? (answer.data as ModelEntry[]) : [];
}

// ---------------------------------------------------------------------------
// Lists

export async function refreshModels(page: Page): Promise<boolean> {
  const client = page.connection.client;
  if (!client) return false;
  try {
    const answer = await client.request("model/list", { limit: 100, includeHidden: false });
    if (!page.isCurrent(client)) return false;
    page.connection.set({ models: modelData(answer) });
    return true;
  } catch (failure) {
    if (!page.isCurrent(client)) return false;
    page.showError(failure);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Settings that touch the connection

function withoutPush(settings: AppSettings): string {
  return JSON.stringify({
    ...settings,
    appPushEnabled: false,
    appPushDeviceIds: [],
    appPushDevicePreferences: {},
    mobilePushPreferences: { enabled: true, approval: true, error: true, completed: true },
  });
}

/** Settings that the agents' start depends on; any other change leaves running agents alone. */
const AGENT_START_SETTINGS = [
  "connectedProviders",
  "provider",
  "codexBinary",
  "providerConfigs",
  "remoteConnectionId",
] as const;
const GATEWAY_START_SETTINGS = ["gatewayEnabled", "preventSystemSleep"] as const;

function differ(a: AppSettings, b: AppSettings, keys: readonly (keyof AppSettings)[]): boolean {
  return keys.some((key) => JSON.stringify(a[key]) !== JSON.stringify(b[key]));
}

/**
 * Starts the gateway when the settings want it and it is not running; mirrors
 * its state. With `changed`, the settings were just edited: a running gateway
 * whose sleep hold differs from their choice to keep the computer awake is
 * stopped and started again with it (a start leaves a running gateway as it
 * is); it keeps its port and token, so paired devices come back by themselves,
 * while its share pages are gone.
 */
async function applyGatewaySettings(
  page: Page,
  client: AgentClient | undefined,
  config: AppSettings,
  changed = false,
): Promise<boolean> {
  // The gateway runs beside the agents, so a change reaches it even while no
  // agent is connected through the page; a newer connection wins.
  const isCurrent = () => page.connection.client === client;
  // Reading the gateway's state is a background read: when it fails the
  // gateway shows as stopped and the settings stay as they are.
  let gateway = await getGatewayStatus().catch(() => undefined);
  if (!gateway) {
    if (isCurrent()) page.gateway.showStatus({ running: false });
    return isCurrent();
  }
  const keepAwake = config.preventSystemSleep === true;
  const restart = gateway.running === true && changed && gateway.sleepPreventionActive !== keepAwake;
  if (restart) await stopGateway();
  if (restart || (!gateway.running && config.gatewayEnabled)) gateway = await startGateway(config.provider, keepAwake);
  if (!isCurrent()) return false;
  page.gateway.showStatus(gateway);
  // The stop took the share pages with it.
  if (restart) await refreshShares(page, client);
  const enabled = typeof gateway.running === "boolean" ? gateway.running : config.gatewayEnabled;
  if (enabled !== page.settings.state.settings.gatewayEnabled) {
    const settings = { ...page.settings.state.settings, gatewayEnabled: enabled };
    page.settings.set({ settings });
    saveSettings(settings);
  }
  return true;
}

export async function reconnectRuntime(page: Page, changes: Partial<AppSettings>): Promise<boolean> {
  const current = page.settings.state.settings;
  const next: AppSettings = { ...current, ...changes };
  const pushOnly = withoutPush(current) === withoutPush(next);
  const desktopShell = page.inShell && !page.isMobile;
  page.connection.unexpectedDrop = false;
  page.settings.set({ settings: next });
  saveSettings(next);
  if (desktopShell) await sendPushDisplaySettings(page);
  if (pushOnly) return true;

  const client = page.connection.client;
  const transport = client?.transport;
  const kindsChanged =
    current.connectedProviders.length !== next.connectedProviders.length ||
    current.connectedProviders.some((kind, i) => next.connectedProviders[i] !== kind) ||
    current.provider !== next.provider;
  if (desktopShell && kindsChanged && transport && isMultiAgent(transport)) {
    page.clearError();
    const providerEnv = await connectEnvironment(next).catch(() => transport.providerEnv);
    const before = transport.getConnectedKinds();
    await transport.updateKindSelection(uniqueKinds(next), next.provider, next.codexBinary, providerEnv);
    if (!page.isCurrent(client)) return false;
    const added = transport.getConnectedKinds().filter((kind) => !before.includes(kind));
    await giveCodexItsSupplier(client, next, added);
    if (!page.isCurrent(client)) return false;
    const connected = transport.getConnectedKinds();
    const errors = transport.getConnectionErrors();
    page.connection.set({
      connectedKinds: connected,
      connection: connected.length > 0 ? "connected" : "disconnected",
      connectionErrorsByKind: errors,
    });
    if (Object.keys(errors).length > 0) page.banner.set({ error: errorLines(errors) });
    await threads.refreshThreadList(page);
    await refreshModels(page);
    return true;
  }

  // Editing the model, the effort, a shortcut or a draft never stops running
  // turns: only a change that the agents' start depends on restarts them, and
  // a gateway setting reaches the gateway alone.
  if (!differ(current, next, AGENT_START_SETTINGS)) {
    if (desktopShell && differ(current, next, GATEWAY_START_SETTINGS)) {
      try {
        return await applyGatewaySettings(page, client, next, true);
      } catch (failure) {
        gatewayFailed(page, failure);
        return false;
      }
    }
    return true;
  }
  if (desktopShell) await providerStop().catch(() => undefined);
  return connectRuntime(page, next);
}

// ---------------------------------------------------------------------------
// Reconnecting, refreshes and window events

function scheduleReconnect(page: Page): void {
  const background = page.connection.background;
  if (page.connection.tornDown || !page.inShell || page.isMobile || background.reconnectRunning) return;
  if (page.connection.exiting) return;
  if (page.connection.state.connection !== "disconnected" || !page.connection.unexpectedDrop) return;
  background.clearReconnectTimer();
  const wait = Math.max(0, page.connection.nextReconnectAt - page.env.now());
  background.reconnectTimer = setTimeout(() => void runReconnect(page), wait);
}

async function runReconnect(page: Page): Promise<void> {
  const background = page.connection.background;
  background.reconnectTimer = undefined;
  background.reconnectRunning = true;
  let ok: boolean;
  try {
    ok = await connectRuntime(page, page.settings.state.settings, page.connection.state.platform ?? undefined);
  } finally {
    background.reconnectRunning = false;
  }
  if (ok) return;
  page.connection.reconnectAttempts += 1;
  page.connection.nextReconnectAt = page.env.now() + reconnectDelay(page.connection.reconnectAttempts);
  scheduleReconnect(page);
}

// Kinds being connected again alone, with their attempts, per client.
const kindRetries = new WeakMap<AgentClient, Map<AgentKind, { attempts: number; running: boolean }>>();

/**
 * Connects `kind` again after its agent went away while other kinds stayed:
 * at once, then with the page's back-off (1.5 s, 3 s, 6 s, 12 s, 15 s …),
 * until it connects, is no longer selected, or the connection is replaced.
 */
function reconnectKindLater(
  page: Page,
  client: AgentClient,
  transport: MultiKindTransport,
  kind: AgentKind,
  isCurrent: () => boolean,
): void {
  if (page.connection.tornDown || !page.inShell || page.isMobile) return;
  const retries = kindRetries.get(client) ?? new Map<AgentKind, { attempts: number; running: boolean }>();
  kindRetries.set(client, retries);
  const entry = retries.get(kind) ?? { attempts: 0, running: false };
  retries.set(kind, entry);
  if (entry.running) return;
  entry.running = true;
  const attempt = async () => {
    if (page.connection.tornDown || !isCurrent()) return;
    if (page.connection.exiting) {
      page.connection.heldReconnects.push(() => void attempt());
      return;
    }
    const outcome = await transport.reconnectKind(kind);
    if (!isCurrent()) return;
    page.connection.set({ connectionErrorsByKind: transport.getConnectionErrors() });
    if (outcome === "failed") {
      entry.attempts += 1;
      setTimeout(() => void attempt(), reconnectDelay(entry.attempts));
      return;
    }
    retries.delete(kind);
    if (outcome !== "connected") return;
    void threads.refreshThreadList(page);
    const open = page.threads.state.activeThread;
    if (open && open.provider === kind) void threads.readThread(page, open.id);
    for (const threadId of new Set(page.queue.mirror.map((message) => message.threadId))) page.queue.dispatch(threadId);
  };
  setTimeout(() => void attempt(), 0);
}

/**
 * The exit's clean-up begins: from here on nothing connects the agents again
 * (a reconnect of Codex would start the shared daemon the clean-up stops).
 */
export function holdReconnects(page: Page): void {
  page.connection.exiting = true;
  page.connection.background.clearReconnectTimer();
}

/** The exit was given up and the application goes on: the reconnects held back meanwhile run now. */
export function releaseReconnects(page: Page): void {
  if (!page.connection.exiting) return;
  page.connection.exiting = false;
  const held = page.connection.heldReconnects;
  page.connection.heldReconnects = [];
  for (const run of held) run();
  scheduleReconnect(page);
}

/** Focus and "online" end the wait and try at once. */
function reconnectNow(page: Page): void {
  if (page.connection.background.reconnectRunning) return;
  page.connection.nextReconnectAt = 0;
  scheduleReconnect(page);
}

function refreshOpenThread(page: Page): void {
  const open = page.threads.state.activeThread;
  if (open) void threads.readThread(page, open.id).then(() => threads.refreshGitBranch(page));
  void threads.refreshThreadList(page);
}

function listenToWindow(page: Page): void {
  const { windowTarget, documentTarget } = page.env;
  const add = (target: EventTarget | undefined, name: string, handler: () => void) => {
    if (!target) return;
    target.addEventListener(name, handler);
    page.connection.background.windowListeners.push(() => target.removeEventListener(name, handler));
  };
  const onFront = () => {
    if (page.connection.state.connection === "connected") refreshOpenThread(page);
    reconnectNow(page);
  };
  add(windowTarget, "focus", onFront);
  add(windowTarget, "online", () => reconnectNow(page));
  add(documentTarget, "visibilitychange", () => {
    if (page.env.isVisible()) onFront();
  });
}

function startIntervals(page: Page): void {
  const background = page.connection.background;
  background.stopIntervals();
  background.intervals.push(
    setInterval(() => {
      const open = page.threads.state.activeThread;
      // While the running turn's events keep coming they are the news, and a
      // read of the whole conversation would be thrown away; once they stop
      // for a round, the conversation is read again.
      const streaming = page.env.now() - page.threads.liveEventAt < OPEN_THREAD_REFRESH_MS;
      if (page.env.isVisible() && open && isRunning(open) && !streaming) void threads.readThread(page, open.id);
    }, OPEN_THREAD_REFRESH_MS),
    setInterval(() => {
      if (page.env.isVisible()) void threads.refreshThreadList(page);
    }, THREAD_LIST_REFRESH_MS),
  );
}

/** Reactions to field changes: timers follow the connection, skills and branch follow the open folder. */
export function fieldsChanged(page: Page, before: PageFields): void {
  const now = page.state;
  if (now.connection !== before.connection) {
    if (now.connection === "connected") {
      if (!page.connection.tornDown) startIntervals(page);
      void loadSkills(page, skillsFolder(page));
    } else {
      page.connection.background.stopIntervals();
      if (now.skills.length > 0) page.connection.set({ skills: [] });
      if (now.connection === "disconnected") scheduleReconnect(page);
    }
    return;
  }
  const open = now.activeThread;
  const was = before.activeThread;
  if (open?.id === was?.id && open?.cwd === was?.cwd) return;
  if (now.connection === "connected" && open?.cwd !== was?.cwd) void loadSkills(page, skillsFolder(page));
  if (open?.cwd) void threads.refreshGitBranch(page);
}
