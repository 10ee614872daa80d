// Typed wrappers of the application's own native commands: each invokes one
// command with exactly the arguments it takes and returns its result as it
// comes. A failure rejects with the command's error text.
//
// The provider configuration commands are wrapped where they are used (the
// settings store and the provider rules); they are listed here too, so the
// whole page's use of the command table can be checked in one place.

import type { ProviderKind } from "../lib/kinds";
import type { CompanionGenerationProvider, CompanionKind, CompanionView } from "../lib/companions";
import type { MobilePushPreferences } from "../lib/settings";
import { invoke } from "./shell";

export type ConnectionStatus = "connecting" | "connected" | "disconnected";

export interface PlatformInfo {
  os: string;
  family: string;
  isMobile: boolean;
  version: string;
}

export interface ProviderConnectConfig {
  provider: ProviderKind;
  codexBinary: string | null;
  remoteConnectionId?: string | null;
  providerEnv: Record<string, string>;
  /** Page only: the transport listens to the messages of every kind. */
  listenAllProviders?: boolean;
}

export interface ProviderCapabilities {
  threads: boolean;
  models: boolean;
  skills: boolean;
  approvals: boolean;
  userInput: boolean;
  steering: boolean;
  review: boolean;
  compact: boolean;
}

export interface ProviderDescriptor {
  id: ProviderKind;
  name: string;
  available: boolean;
  capabilities: ProviderCapabilities;
  [key: string]: unknown;
}

export interface QueueSnapshot {
  revision: number;
  messages: QueuedMessageRecord[];
  unreadThreadIds?: string[];
}

/** A queued prompt as the native queue holds it (the page's `QueuedMessage`). */
export interface QueuedMessageRecord {
  id: string;
  threadId: string;
  text?: string;
  [key: string]: unknown;
}

export interface QueueSyncResult {
  snapshot: QueueSnapshot;
  claimed: QueuedMessageRecord | null;
}

export type QueueOperation = { type: string; [key: string]: unknown };

export interface AttachmentUpload {
  name: string;
  mimeType: string;
  size: number;
  dataUrl: string;
}

export interface StagedAttachment {
  name: string;
  mimeType: string;
  size: number;
  path: string;
  dataUrl?: string | null;
  previewDataUrl?: string | null;
  [key: string]: unknown;
}

/** A local file's content for a preview, as the native side reads it. */
export interface LocalFilePreview {
  /** The file's own name (the last component of its resolved path). */
  name: string;
  /** By extension; text types end in "; charset=utf-8". */
  mimeType: string;
  size: number;
  /** "data:" + mimeType + ";base64," + the content. */
  dataUrl: string;
}

/** Which attach button opened the picker: pictures only, or any document. */
export type PickerMode = "image" | "document";

export interface GitBranch {
  name: string;
  current: boolean;
  [key: string]: unknown;
}

export interface GatewayStatus {
  running: boolean;
  [key: string]: unknown;
}

export interface ThreadShare {
  id: string;
  threadId: string;
  title: string | null;
  url: string;
  createdAt: number;
}

export interface CreatedShare {
  id: string;
  url: string;
  createdAt: number;
}

/** A saved connection to another desktop as the page sees it: where it leads and its secrets stay native. */
export interface SavedConnectionSummary {
  id: string;
  provider: ProviderKind;
  name: string;
  customName: string | null;
  /** Milliseconds since the epoch of the pairing or the latest connect attempt. */
  lastUsedAt: number;
}

/** Whether a saved connection's gateway answered the probe within its time limit. */
export interface SavedConnectionProbe {
  id: string;
  available: boolean;
}

export interface StartRuntimeConfig {
  codexBinary: string | null;
}

export interface AppPushDevice {
  id: string;
  showTitle: boolean;
  showContent: boolean;
}

// Agents ---------------------------------------------------------------------

export const providerConnect = (config: ProviderConnectConfig) => invoke<null>("provider_connect", { config });
export const providerDisconnect = (provider: ProviderKind) => invoke<null>("provider_disconnect", { provider });
export const providerStop = () => invoke<null>("provider_stop");
export const providerPendingRequests = (provider: ProviderKind) =>
  invoke<unknown[]>("provider_pending_requests", { provider });
export const providerRequest = (provider: ProviderKind, method: string, params: unknown) =>
  invoke<unknown>("provider_request", { provider, method, params });
export const providerRespond = (provider: ProviderKind, id: unknown, result: unknown) =>
  invoke<null>("provider_respond", { provider, id, result });
export const providerReadLocalConfigs = (provider: ProviderKind) =>
  invoke<unknown>("provider_read_local_configs", { provider });
export const providerConfigRead = () => invoke<string | null>("provider_config_read");
export const providerConfigWrite = (payload: string) => invoke<null>("provider_config_write", { payload });
export const providerFetchModels = (config: Record<string, unknown>) =>
  invoke<unknown>("provider_fetch_models", { config });
export const providerApplyEnv = (providerEnv: Record<string, string>) =>
  invoke<null>("provider_apply_env", { providerEnv });
export const inspectCodexExitCleanup = (config: StartRuntimeConfig) =>
  invoke<{ daemonRunning: boolean; codexRunning: boolean }>("inspect_codex_exit_cleanup", { config });
export const cleanupCodexDaemonForExit = (config: StartRuntimeConfig) =>
  invoke<null>("cleanup_codex_daemon_for_exit", { config });

// Workspace ------------------------------------------------------------------

export const providerStageAttachment = (upload: AttachmentUpload) =>
  invoke<StagedAttachment>("provider_stage_attachment", { upload });
export const providerPickAndStageAttachments = (pickerMode: PickerMode) =>
  invoke<StagedAttachment[]>("provider_pick_and_stage_attachments", { pickerMode });
export const providerSyncQueue = (operation: QueueOperation) =>
  invoke<QueueSyncResult>("provider_sync_queue", { operation });
export const gitListBranches = (cwd: string) => invoke<GitBranch[]>("git_list_branches", { cwd });
export const gitSwitchBranch = (cwd: string, branch: string) => invoke<GitBranch>("git_switch_branch", { cwd, branch });
export const providerReadFile = (path: string, cwd: string, sessionPaths: string[] = []) =>
  invoke<LocalFilePreview>("provider_read_file", { path, cwd, sessionPaths });

// Shell ----------------------------------------------------------------------

export const writeClipboardText = (text: string) => invoke<null>("write_clipboard_text", { text });
export const quitQuellmar = () => invoke<null>("quit_quellmar");
export const restartQuellmar = () => invoke<null>("restart_quellmar");
export const getPlatformInfo = () => invoke<PlatformInfo>("get_platform_info");
export const getProviderCatalog = () => invoke<ProviderDescriptor[]>("get_provider_catalog");

// Saved desktop connections ----------------------------------------------------

export const getSavedConnections = () => invoke<SavedConnectionSummary[]>("get_saved_connections");
export const probeSavedConnections = () => invoke<SavedConnectionProbe[]>("probe_saved_connections");
export const removeSavedConnection = (connectionId: string) =>
  invoke<null>("remove_saved_connection", { connectionId });
export const renameSavedConnection = (connectionId: string, name: string) =>
  invoke<SavedConnectionSummary>("rename_saved_connection", { connectionId, name });

/** Pairs with a desktop by its pairing code; answers the new saved connection. */
export function exchangePairingCode(
  value: string,
  pushToken?: string | null,
  pushAuthorization?: string | null,
  pushPreferences?: MobilePushPreferences,
): Promise<SavedConnectionSummary> {
  const args: Record<string, unknown> = { value };
  if (pushToken) args.pushToken = pushToken;
  if (pushAuthorization) args.pushAuthorization = pushAuthorization;
  if (pushPreferences) args.pushPreferences = pushPreferences;
  return invoke<SavedConnectionSummary>("exchange_pairing_code", args);
}

export const syncMobilePushRegistration = (token: string, authorization: string) =>
  invoke<null>("sync_mobile_push_registration", { token, authorization });

// Gateway --------------------------------------------------------------------

export const getGatewayStatus = () => invoke<GatewayStatus>("get_gateway_status");
export const startGateway = (provider: ProviderKind, preventSystemSleep = false) =>
  invoke<GatewayStatus>("start_gateway", { provider, port: null, preventSystemSleep });
export const stopGateway = () => invoke<GatewayStatus>("stop_gateway");
export const refreshGateway = () => invoke<GatewayStatus>("refresh_gateway");
export const refreshPairingTicket = () => invoke<GatewayStatus>("refresh_pairing_ticket");
/** The text a phone scans or pastes to pair: address, ticket and certificate fingerprint. */
export const createPairingCode = () => invoke<string>("create_pairing_code");
export const renameGatewayDevice = (deviceId: string, name: string) =>
  invoke<GatewayStatus>("rename_gateway_device", { deviceId, name });
export const removeGatewayDevice = (deviceId: string) => invoke<GatewayStatus>("remove_gateway_device", { deviceId });
export const respondGatewayPairing = (requestId: string, approved: boolean) =>
  invoke<null>("respond_gateway_pairing", { requestId, approved });
export const configureAppPush = (enabled: boolean, devices: AppPushDevice[]) =>
  invoke<null>("configure_app_push", { enabled, devices });

// Shares ---------------------------------------------------------------------

export const createThreadShare = (threadId: string, document: string, title: string) =>
  invoke<CreatedShare>("create_thread_share", { threadId, document, title });
export const listThreadShares = () => invoke<ThreadShare[]>("list_thread_shares");
export const deleteThreadShare = (shareId: string) => invoke<boolean>("delete_thread_share", { shareId });
export const updateThreadShareTitle = (shareId: string, title: string) =>
  invoke<boolean>("update_thread_share_title", { shareId, title });
export const deleteThreadShares = (threadId: string) => invoke<number>("delete_thread_shares", { threadId });
export const THREAD_SHARES_CHANGED = "thread-shares-changed";

// Companions -----------------------------------------------------------------

export type { CompanionGenerationProvider, CompanionKind, CompanionState, CompanionView } from "../lib/companions";

export interface CompanionGenerationRequest {
  name: string;
  kind: CompanionKind;
  requirements: string;
  referenceDataUrl: string | null;
  provider: CompanionGenerationProvider;
}

export const companionList = () => invoke<CompanionView[]>("companion_list");
export const companionGenerate = (request: CompanionGenerationRequest) =>
  invoke<CompanionView>("companion_generate", { request });
export const companionSetEnabled = (id: string, enabled: boolean) =>
  invoke<CompanionView[]>("companion_set_enabled", { id, enabled });
export const companionDelete = (id: string) => invoke<CompanionView[]>("companion_delete", { id });

// Events ---------------------------------------------------------------------

export const messageEvent = (kind: ProviderKind) => `provider-message-${kind}`;
export const statusEvent = (kind: ProviderKind) => `provider-status-${kind}`;
export const QUEUE_CHANGED = "queue-changed";
