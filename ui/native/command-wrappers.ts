// Generated from src/shell/page_commands.txt by ui/scripts/page-commands.mjs; edit the declaration and run
// `node ui/scripts/page-commands.mjs --write-wrappers ui/native/command-wrappers.ts`.
// Each wrapper invokes one command with the arguments it declares and returns
// its result as it comes; a failure rejects with the command's error text.

import type { AgentDescriptor, AgentKind, AppPushDevice, AttachmentUpload, CodexExitStatus, CompanionGenerationRequest, CompanionView, CreatedShare, GatewayStatus, GitBranch, LocalFilePreview, MobilePushPreferences, PickerMode, PlatformInfo, ProviderConnectConfig, ProviderModelsConfig, QueueOperation, QueueSyncResult, RequestOrder, SavedConnectionProbe, SavedConnectionSummary, StagedAttachment, StartRuntimeConfig, ThreadShare } from "./command-types";
import { invoke } from "./shell";

/** The optional arguments that have a value: null and undefined are left out. */
function present(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== null && value !== undefined));
}

export const getPlatformInfo = () =>
  invoke<PlatformInfo>("get_platform_info");
export const getProviderCatalog = () =>
  invoke<AgentDescriptor[]>("get_provider_catalog");
export const quitQuellmar = () =>
  invoke<null>("quit_quellmar");
export const restartQuellmar = () =>
  invoke<null>("restart_quellmar");
export const writeClipboardText = (text: string) =>
  invoke<null>("write_clipboard_text", { text });
export const logFrontendError = (context: string, errorName: string) =>
  invoke<null>("log_frontend_error", { context, errorName });
export const providerConnect = (config: ProviderConnectConfig) =>
  invoke<null>("provider_connect", { config });
export const providerDisconnect = (provider: AgentKind) =>
  invoke<null>("provider_disconnect", { provider });
export const providerStop = () =>
  invoke<null>("provider_stop");
export const providerRequest = (provider: AgentKind, method: string, params: unknown, order?: RequestOrder | null) =>
  invoke<unknown>("provider_request", { provider, method, params, ...present({ order }) });
export const providerRespond = (provider: AgentKind, id: unknown, result: unknown) =>
  invoke<null>("provider_respond", { provider, id, result });
export const providerPendingRequests = (provider: AgentKind) =>
  invoke<unknown[]>("provider_pending_requests", { provider });
export const providerConfigRead = () =>
  invoke<string | null>("provider_config_read");
export const providerConfigWrite = (payload: string) =>
  invoke<null>("provider_config_write", { payload });
export const providerFetchModels = (config: ProviderModelsConfig) =>
  invoke<unknown>("provider_fetch_models", { config });
export const providerReadLocalConfigs = (provider: AgentKind) =>
  invoke<unknown>("provider_read_local_configs", { provider });
export const providerApplyEnv = (providerEnv: Record<string, string>) =>
  invoke<null>("provider_apply_env", { providerEnv });
export const getRuntimeStatus = () =>
  invoke<unknown>("get_runtime_status");
export const inspectCodexStartup = (config: StartRuntimeConfig) =>
  invoke<unknown>("inspect_codex_startup", { config });
export const startCodexDaemon = (config: StartRuntimeConfig, providerEnv: Record<string, string>) =>
  invoke<unknown>("start_codex_daemon", { config, providerEnv });
export const restartCodexAsDaemon = (config: StartRuntimeConfig, providerEnv: Record<string, string>) =>
  invoke<unknown>("restart_codex_as_daemon", { config, providerEnv });
export const inspectCodexExitCleanup = (config: StartRuntimeConfig) =>
  invoke<CodexExitStatus>("inspect_codex_exit_cleanup", { config });
export const cleanupCodexDaemonForExit = (config: StartRuntimeConfig) =>
  invoke<null>("cleanup_codex_daemon_for_exit", { config });
export const providerSyncQueue = (operation: QueueOperation) =>
  invoke<QueueSyncResult>("provider_sync_queue", { operation });
export const gitListBranches = (cwd: string) =>
  invoke<GitBranch[]>("git_list_branches", { cwd });
export const gitSwitchBranch = (cwd: string, branch: string) =>
  invoke<GitBranch>("git_switch_branch", { cwd, branch });
export const providerReadFile = (path: string, cwd: string, sessionPaths: string[] = []) =>
  invoke<LocalFilePreview>("provider_read_file", { path, cwd, sessionPaths });
export const providerStageAttachment = (upload: AttachmentUpload) =>
  invoke<StagedAttachment>("provider_stage_attachment", { upload });
export const providerPickAndStageAttachments = (pickerMode: PickerMode) =>
  invoke<StagedAttachment[]>("provider_pick_and_stage_attachments", { pickerMode });
export const startGateway = (provider?: AgentKind | null, preventSystemSleep: boolean = false) =>
  invoke<GatewayStatus>("start_gateway", { port: null, preventSystemSleep, ...present({ provider }) });
export const stopGateway = () =>
  invoke<GatewayStatus>("stop_gateway");
export const refreshGateway = () =>
  invoke<GatewayStatus>("refresh_gateway");
export const getGatewayStatus = () =>
  invoke<GatewayStatus>("get_gateway_status");
export const refreshPairingTicket = () =>
  invoke<GatewayStatus>("refresh_pairing_ticket");
export const createPairingCode = () =>
  invoke<string>("create_pairing_code");
export const respondGatewayPairing = (requestId: string, approved: boolean) =>
  invoke<null>("respond_gateway_pairing", { requestId, approved });
export const renameGatewayDevice = (deviceId: string, name: string) =>
  invoke<GatewayStatus>("rename_gateway_device", { deviceId, name });
export const removeGatewayDevice = (deviceId: string) =>
  invoke<GatewayStatus>("remove_gateway_device", { deviceId });
export const configureAppPush = (enabled: boolean, devices: AppPushDevice[]) =>
  invoke<null>("configure_app_push", { enabled, devices });
export const syncMobilePushRegistration = (token: string, authorization: string) =>
  invoke<null>("sync_mobile_push_registration", { token, authorization });
export const createThreadShare = (threadId: string, document: string, title?: string | null) =>
  invoke<CreatedShare>("create_thread_share", { threadId, document, ...present({ title }) });
export const listThreadShares = () =>
  invoke<ThreadShare[]>("list_thread_shares");
export const updateThreadShareTitle = (shareId: string, title: string) =>
  invoke<boolean>("update_thread_share_title", { shareId, title });
export const deleteThreadShare = (shareId: string) =>
  invoke<boolean>("delete_thread_share", { shareId });
export const deleteThreadShares = (threadId: string) =>
  invoke<number>("delete_thread_shares", { threadId });
export const getSavedConnections = () =>
  invoke<SavedConnectionSummary[]>("get_saved_connections");
export const probeSavedConnections = () =>
  invoke<SavedConnectionProbe[]>("probe_saved_connections");
export const renameSavedConnection = (connectionId: string, name: string) =>
  invoke<SavedConnectionSummary>("rename_saved_connection", { connectionId, name });
export const removeSavedConnection = (connectionId: string) =>
  invoke<null>("remove_saved_connection", { connectionId });
export const exchangePairingCode = (value: string, pushToken?: string | null, pushAuthorization?: string | null, pushPreferences?: MobilePushPreferences | null) =>
  invoke<SavedConnectionSummary>("exchange_pairing_code", { value, ...present({ pushToken, pushAuthorization, pushPreferences }) });
export const companionList = () =>
  invoke<CompanionView[]>("companion_list");
export const companionGenerate = (request: CompanionGenerationRequest) =>
  invoke<CompanionView>("companion_generate", { request });
export const companionSetEnabled = (id: string, enabled: boolean) =>
  invoke<CompanionView[]>("companion_set_enabled", { id, enabled });
export const companionDelete = (id: string) =>
  invoke<CompanionView[]>("companion_delete", { id });

/** The gateway method a paired phone calls for the same work as a command. */
export const PHONE_METHODS = {
  provider_pending_requests: "quellmar/provider/pending-requests",
  provider_config_read: "quellmar/provider/config/read",
  provider_config_write: "quellmar/provider/config/write",
  provider_fetch_models: "quellmar/provider/models/fetch",
  provider_read_local_configs: "quellmar/provider/config/import",
  provider_apply_env: "quellmar/provider/env/apply",
  provider_sync_queue: "quellmar/queue/sync",
  git_list_branches: "quellmar/git/list",
  git_switch_branch: "quellmar/git/switch",
  provider_read_file: "quellmar/file/read",
  provider_stage_attachment: "quellmar/attachment/stage",
  create_thread_share: "quellmar/share/create",
  list_thread_shares: "quellmar/share/list",
  update_thread_share_title: "quellmar/share/updateTitle",
  delete_thread_share: "quellmar/share/deleteOne",
  delete_thread_shares: "quellmar/share/delete",
} as const;
