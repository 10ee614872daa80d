#include "shell/command_table.hpp"

#include <algorithm>

namespace quellmar::shell {

namespace {

using T = ArgType;

ArgSpec req(std::string_view key, ArgType type, std::string_view record = {}) { return {key, type, true, record}; }
ArgSpec opt(std::string_view key, ArgType type, std::string_view record = {}) { return {key, type, false, record}; }

CommandSpec now(std::string_view name, bool state, std::vector<ArgSpec> args = {}) {
  return {name, true, state, true, std::move(args)};
}
CommandSpec task(std::string_view name, bool state, std::vector<ArgSpec> args = {}) {
  return {name, false, state, true, std::move(args)};
}

std::vector<CommandSpec> build_table() {
  const auto start_config = req("config", T::record, "StartRuntimeConfig");
  std::vector<CommandSpec> t = {
      // Shell (main thread).
      now("get_platform_info", false),
      now("get_provider_catalog", false),
      now("quit_quellmar", true),
      {"restart_quellmar", true, true, false, {}},
      now("write_clipboard_text", false, {req("text", T::text)}),
      now("log_frontend_error", false, {req("context", T::text), req("errorName", T::text)}),
      // Agent connections.
      task("provider_connect", true, {req("config", T::record, "ProviderConnectConfig")}),
      task("provider_disconnect", true, {req("provider", T::kind)}),
      task("provider_stop", true),
      task("provider_request", true, {req("provider", T::kind), req("method", T::text), req("params", T::value)}),
      task("provider_respond", true, {req("provider", T::kind), req("id", T::value), req("result", T::value)}),
      task("provider_pending_requests", true, {req("provider", T::kind)}),
      task("provider_config_read", true),
      task("provider_config_write", true, {req("payload", T::text)}),
      task("provider_fetch_models", true, {req("config", T::record, "ProviderModelsConfig")}),
      task("provider_read_local_configs", true, {req("provider", T::kind)}),
      task("provider_apply_env", true, {req("providerEnv", T::text_map)}),
      task("get_runtime_status", true),
      task("inspect_codex_startup", false, {start_config}),
      task("start_codex_daemon", false, {start_config, req("providerEnv", T::text_map)}),
      task("restart_codex_as_daemon", false, {start_config, req("providerEnv", T::text_map)}),
      task("inspect_codex_exit_cleanup", false, {start_config}),
      task("cleanup_codex_daemon_for_exit", false, {start_config}),
      // Conversation workspace.
      task("provider_sync_queue", true, {req("operation", T::record, "QueueOperation")}),
      task("git_list_branches", true, {req("cwd", T::text)}),
      task("git_switch_branch", true, {req("cwd", T::text), req("branch", T::text)}),
      task("provider_read_file", true, {req("path", T::text), req("cwd", T::text), req("sessionPaths", T::text_array)}),
      task("provider_stage_attachment", true, {req("upload", T::record, "AttachmentUpload")}),
      task("provider_pick_and_stage_attachments", true, {req("pickerMode", T::text)}),
      // Device gateway.
      task("start_gateway", true,
           {opt("provider", T::kind), opt("port", T::number), opt("preventSystemSleep", T::boolean)}),
      task("stop_gateway", true),
      task("refresh_gateway", true),
      task("get_gateway_status", true),
      task("refresh_pairing_ticket", true),
      task("create_pairing_code", true),
      task("respond_gateway_pairing", true, {req("requestId", T::text), req("approved", T::boolean)}),
      task("rename_gateway_device", true, {req("deviceId", T::text), req("name", T::text)}),
      task("remove_gateway_device", true, {req("deviceId", T::text)}),
      task("configure_app_push", true,
           {req("enabled", T::boolean), req("devices", T::record_array, "AppPushDeviceConfig")}),
      task("sync_mobile_push_registration", true, {req("token", T::text), req("authorization", T::text)}),
      task("create_thread_share", true, {req("threadId", T::text), req("document", T::text), opt("title", T::text)}),
      task("list_thread_shares", true),
      task("update_thread_share_title", true, {req("shareId", T::text), req("title", T::text)}),
      task("delete_thread_share", true, {req("shareId", T::text)}),
      task("delete_thread_shares", true, {req("threadId", T::text)}),
      task("get_saved_connections", false),
      task("probe_saved_connections", false),
      task("rename_saved_connection", false, {req("connectionId", T::text), req("name", T::text)}),
      task("remove_saved_connection", false, {req("connectionId", T::text)}),
      task("exchange_pairing_code", false,
           {req("value", T::text), opt("pushToken", T::text), opt("pushAuthorization", T::text),
            opt("pushPreferences", T::record, "MobilePushPreferences")}),
      // Companion characters.
      task("companion_list", false),
      task("companion_generate", false, {req("request", T::record, "CompanionGenerationRequest")}),
      task("companion_set_enabled", false, {req("id", T::text), req("enabled", T::boolean)}),
      task("companion_delete", false, {req("id", T::text)}),
  };
  return t;
}

}  // namespace

std::span<const CommandSpec> command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quellmar::shell
