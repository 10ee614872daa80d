// The share links of the conversations and the operations on them: the page
// mirrors the gateway's list, and creates, renames and deletes shares through
// the desktop's commands or, on a paired phone, through the desktop's gateway.

import { errorText, isObject } from "../lib/json";
import { buildShareThread, shareTitleOf, type ShareSelection } from "../lib/share-thread";
import type { ThreadState } from "../lib/thread-model";
import {
  createThreadShare,
  deleteThreadShare,
  deleteThreadShares as deleteNativeThreadShares,
  listThreadShares,
  PHONE_METHODS,
  startGateway,
  THREAD_SHARES_CHANGED,
  updateThreadShareTitle as updateNativeShareTitle,
  type CreatedShare,
  type ThreadShare,
} from "../native/commands";
import { listen } from "../native/shell";
import { setGateway } from "./gateway-status";
import type { Page } from "./page";
import type { LoadShareRenderer } from "./environment";
import type { AgentClient } from "./agent-client";
import { readThread } from "./threads";

export const NO_SHELL_TEXT = "当前环境不支持局域网分享";
export const NO_DESKTOP_CREATE_TEXT = "桌面端未连接，无法创建分享";
export const NO_DESKTOP_CLOSE_TEXT = "桌面端未连接，无法关闭分享";
export const NO_DESKTOP_TITLE_TEXT = "桌面端未连接，无法修改分享标题";

export type { LoadShareRenderer, ShareRenderer } from "./environment";

export interface ShareResult extends CreatedShare {
  /** The gateway was not running and was started for this share. */
  gatewayStarted: boolean;
}

const inMobileMode = (page: Page) => page.inShell && page.isMobile;

function asShares(value: unknown): ThreadShare[] {
  return Array.isArray(value) ? (value.filter(isObject) as unknown as ThreadShare[]) : [];
}

/**
 * Reads the list again and mirrors it; on a phone it asks the desktop's
 * gateway. A background read: a failure empties the list and reports nothing,
 * and an answer for a client that has been replaced is dropped.
 */
export async function refreshShares(
  page: Page,
  client: AgentClient | undefined = page.connection.client,
): Promise<ThreadShare[]> {
  const mobile = inMobileMode(page);
  if ((mobile && !client) || !page.inShell) {
    page.shares.set({ threadShares: [] });
    return [];
  }
  let shares: ThreadShare[];
  try {
    shares = asShares(mobile ? await client!.request(PHONE_METHODS.list_thread_shares, {}) : await listThreadShares());
  } catch {
    shares = [];
  }
  if (client === undefined || page.isCurrent(client)) page.shares.set({ threadShares: shares });
  return shares;
}

/** Follows "thread-shares-changed" on the desktop; answers the unsubscribe. */
export function watchShareChanges(page: Page): () => void {
  if (!page.inShell) return () => {};
  let stop: (() => void) | undefined;
  let stopped = false;
  void listen(THREAD_SHARES_CHANGED, () => void refreshShares(page))
    .then((unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
    })
    .catch(() => undefined);
  return () => {
    stopped = true;
    stop?.();
  };
}

export const SHARE_CLEANUP_TEXT = "会话已删除，但分享链接清理失败：";

/**
 * Removes the shares of a conversation deleted elsewhere (another client, or
 * this page's own delete as the agent announces it); a failure is shown.
 */
export async function removeDeletedThreadShares(page: Page, threadId: string): Promise<void> {
  try {
    await deleteThreadShares(page, threadId);
  } catch (failure) {
    page.showError(SHARE_CLEANUP_TEXT + errorText(failure));
  }
}

/** Removes every share of a deleted conversation; failures reach the caller. */
export async function deleteThreadShares(page: Page, threadId: string): Promise<void> {
  if (inMobileMode(page)) {
    const client = page.connection.client;
    if (!client) return;
    await client.request(PHONE_METHODS.delete_thread_shares, { threadId });
  } else if (page.inShell) {
    await deleteNativeThreadShares(threadId);
  }
  page.shares.set({ threadShares: page.shares.state.threadShares.filter((share) => share.threadId !== threadId) });
}

/**
 * The full conversation for the share dialog, with failures in the banner.
 * Its answers are read ahead while the person picks what to share.
 */
export async function loadThreadForShare(page: Page, threadId: string): Promise<ThreadState | null> {
  const thread = await readThread(page, threadId, true);
  if (thread) {
    void page.env
      .loadShareRenderer()
      .then((renderer) => renderer.readAhead?.(thread))
      .catch(() => undefined);
  }
  return thread;
}

export async function closeThreadShare(page: Page, shareId: string): Promise<boolean> {
  page.clearError();
  try {
    if (inMobileMode(page)) {
      const client = page.connection.client;
      if (!client) throw new Error(NO_DESKTOP_CLOSE_TEXT);
      await client.request(PHONE_METHODS.delete_thread_share, { shareId });
    } else {
      if (!page.inShell) throw new Error(NO_SHELL_TEXT);
      await deleteThreadShare(shareId);
    }
  } catch (failure) {
    page.showError(failure);
    return false;
  }
  page.shares.set({ threadShares: page.shares.state.threadShares.filter((share) => share.id !== shareId) });
  return true;
}

export async function updateThreadShareTitle(page: Page, shareId: string, title: string): Promise<boolean> {
  page.clearError();
  let updated: unknown;
  try {
    if (inMobileMode(page)) {
      const client = page.connection.client;
      if (!client) throw new Error(NO_DESKTOP_TITLE_TEXT);
      updated = await client.request(PHONE_METHODS.update_thread_share_title, { shareId, title });
    } else {
      if (!page.inShell) throw new Error(NO_SHELL_TEXT);
      updated = await updateNativeShareTitle(shareId, title);
    }
  } catch (failure) {
    page.showError(failure);
    return false;
  }
  if (updated === false) {
    void refreshShares(page);
    return false;
  }
  const trimmed = title.trim();
  page.shares.set({
    threadShares: page.shares.state.threadShares.map((share) =>
      share.id === shareId ? { ...share, title: trimmed === "" ? null : trimmed } : share,
    ),
  });
  return true;
}

/** Starts the gateway for a share when it is not running, as its switch would. */
async function ensureGateway(page: Page): Promise<boolean> {
  if (page.gateway.state.gateway.running === true) return false;
  const { provider, preventSystemSleep } = page.settings.state.settings;
  setGateway(page, await startGateway(provider, preventSystemSleep), true);
  return true;
}

/**
 * Renders the picked messages into a share page and publishes it. Any failure
 * shows its text in the banner and answers null.
 */
export async function createShare(
  page: Page,
  thread: ThreadState,
  selections: readonly ShareSelection[],
  loadRenderer: LoadShareRenderer = page.env.loadShareRenderer,
): Promise<ShareResult | null> {
  page.clearError();
  try {
    const shared = buildShareThread(thread, selections);
    const render = await loadRenderer();
    const document = render(shared);
    const title = shareTitleOf(shared);
    let created: unknown;
    let gatewayStarted = false;
    if (inMobileMode(page)) {
      const client = page.connection.client;
      if (!client) throw new Error(NO_DESKTOP_CREATE_TEXT);
      created = await client.request(PHONE_METHODS.create_thread_share, { threadId: thread.id, document, title });
    } else {
      if (!page.inShell) throw new Error(NO_SHELL_TEXT);
      gatewayStarted = await ensureGateway(page);
      created = await createThreadShare(thread.id, document, title);
    }
    const share = created as CreatedShare;
    void refreshShares(page);
    return { id: share.id, url: share.url, createdAt: share.createdAt, gatewayStarted };
  } catch (failure) {
    page.showError(errorText(failure));
    return null;
  }
}
