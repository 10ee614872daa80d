/*
 * Starts a Cursor or Grok child and takes it through its ACP handshake. launch_acp_agent builds
 * the arguments, starts a candidate, installs the child in the runtime and only then runs the
 * kind's handshake, whose requests go out through the runtime's sender slot. Cursor authenticates
 * only if the agent offers its login method, while Grok needs both a key and an offered key
 * method. A failed handshake passes through undo_launch, so the runtime status, the pending
 * requests and the caller all get the same text.
 */
#include "agents/launch/acp_launch.hpp"
#include "agents/launch/candidates.hpp"

#include "agents/correlation.hpp"
#include "agents/launch/discovery.hpp"
#include "agents/runtime_tasks.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

namespace {

constexpr std::string_view kGrokKeyMissing =
    "Grok 需要 API Key：打开 Provider → 选择客户端 Grok → 添加/编辑供应商，注入环境变量 XAI_API_KEY"
    "（或用 Token 模式），保存后再启动";
constexpr std::string_view kGrokNoKeyMethod =
    "当前 Grok CLI 未提供 xai.api_key 鉴权方式。请确认已注入 XAI_API_KEY，并升级到支持 API Key 的 Grok CLI";
constexpr std::size_t kJoinedLines = 12;

// The connection's value of `name`, else this process's; a connection value
// that is empty once cleaned up does not hide the process's.
template <class Clean>
std::string connection_or_process(const ProviderEnv& connection, const core::EnvLookup& process, const char* name,
                                  Clean clean) {
  if (auto it = connection.find(name); it != connection.end()) {
    std::string value = clean(it->second);
    if (!value.empty()) return value;
  }
  // The process's value is returned even when it cleans down to nothing. Unset and blank therefore
  // look the same to callers, which need only test for an empty string.
  if (auto value = process(name)) return clean(*value);
  return {};
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

std::string base_url(std::string_view text) {
  // White space goes first, so that slashes hidden behind it are reached: "host/v1// " becomes
  // "host/v1". A value of nothing but slashes ends up empty and counts as no address.
  std::string_view value = trim_unicode(text);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

std::string grok_api_key(const ProviderEnv& connection, const core::EnvLookup& process) {
  return connection_or_process(connection, process, "XAI_API_KEY", trimmed);
}

std::string not_found_text(AgentKind kind) {
  return kind == AgentKind::grok ? "未找到可运行的 Grok CLI，请先安装 Grok Build（grok）。"
                                 : "未找到可运行的 Cursor Agent CLI，请先通过 Cursor 安装 Agent CLI。";
}

// A string member of an object, or nothing.
const std::string* string_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The pointer leads into `result`, which must outlive it. A result that is no object, or has no
// array under that name, gives null, which both handshakes treat as an empty offer.
const Json* auth_methods_of(const Json& result) {
  if (!result.is_object()) return nullptr;
  const Json* methods = member(result, "authMethods");
  return methods != nullptr && methods->is_array() ? methods : nullptr;
}

awaitable<Result<void>> cursor_handshake(ProviderHub& hub, SenderSlot& sender) {
  // The method and parameters are named locals moved into the call, so that no temporary string or
  // Json is made inside the co_await expression.
  std::string method = "cursor/initialize";
  Json params = acp_initialize_params();
  auto initialized = co_await send_provider_rpc(hub, sender, AgentKind::cursor, std::move(method), std::move(params));
  if (!initialized) co_return Error{"Cursor ACP 初始化失败: " + initialized.error()};

  // Either member naming the method is enough here (unlike Grok's ids).
  bool offers_login = false;
  if (const Json* methods = auth_methods_of(initialized.value())) {
    for (const Json& entry : *methods) {
      if (!entry.is_object()) continue;
      const std::string* id = string_member(entry, "id");
      const std::string* method_id = string_member(entry, "methodId");
      if ((id != nullptr && *id == "cursor_login") || (method_id != nullptr && *method_id == "cursor_login")) {
        offers_login = true;
        break;
      }
    }
  }
  // Without an offered login the agent counts as ready and no authenticate request is sent. An
  // answer with no method list at all takes this way too.
  if (!offers_login) co_return Result<void>{};

  std::string auth_method = "cursor/authenticate";
  Json auth_params = {{"methodId", "cursor_login"}};
  auto authenticated =
      co_await send_provider_rpc(hub, sender, AgentKind::cursor, std::move(auth_method), std::move(auth_params));
  if (!authenticated) co_return Error{"Cursor 登录验证失败，请先运行 agent login: " + authenticated.error()};
  co_return Result<void>{};
}

awaitable<Result<void>> grok_handshake(ProviderHub& hub, SenderSlot& sender, const LaunchEnvironment& env) {
  std::string method = "grok/initialize";
  Json params = acp_initialize_params();
  auto initialized = co_await send_provider_rpc(hub, sender, AgentKind::grok, std::move(method), std::move(params));
  if (!initialized) co_return Error{"Grok ACP 初始化失败: " + initialized.error()};

  // Stays empty when the answer has no method list. The check below then fails with the key text
  // or the upgrade text, so Grok never goes on unauthenticated.
  std::vector<std::string> ids;
  if (const Json* methods = auth_methods_of(initialized.value())) ids = auth_method_ids(*methods);
  auto chosen = check_grok_api_key_auth(ids, env.connection, env.process);
  if (!chosen) co_return std::move(chosen).take_error();

  std::string auth_method = "grok/authenticate";
  // Names only the chosen method and carries no key. The child has the key from its environment,
  // through the overlay or inherited from this process.
  Json auth_params = {{"methodId", chosen.value()}, {"_meta", {{"headless", true}}}};
  auto authenticated =
      co_await send_provider_rpc(hub, sender, AgentKind::grok, std::move(auth_method), std::move(auth_params));
  if (!authenticated) {
    co_return Error{"Grok API Key 鉴权失败，请检查 Provider 中注入的 XAI_API_KEY: " + authenticated.error()};
  }
  co_return Result<void>{};
}

// Undoes an installed launch whose handshake failed: the tasks it started
// find a newer generation and tear nothing down, the child is stopped, and
// whoever waited on this kind learns why.
awaitable<void> undo_launch(const AgentContext& ctx, ProviderRuntime& runtime, std::string text) {
  (void)co_await retire_runtime(runtime);
  {
    // The block releases the status lock before the pending requests are failed. The status gets a
    // copy of the text because the original is moved on afterwards.
    auto status = co_await runtime.status->lock();
    *status = RuntimeStatus{false, std::nullopt, std::nullopt, text};
  }
  co_await fail_pending_provider_requests(*ctx.hub, runtime.kind(), std::move(text));
}

}  // namespace

std::map<std::string, std::optional<std::string>> child_env_overlay(
    std::map<std::string, std::optional<std::string>> overlay, const ProviderEnv& connection) {
  // Adds new names and replaces existing ones: A=1, B=2 with a connection of B=3, C=4 gives A=1,
  // B=3, C=4. An entry of the overlay without a value is replaced in the same way.
  for (const auto& [name, value] : connection) overlay[name] = value;
  return overlay;
}

Result<void> require_grok_api_key(const ProviderEnv& connection, const core::EnvLookup& process) {
  if (grok_api_key(connection, process).empty()) return Error{std::string(kGrokKeyMissing)};
  return Result<void>{};
}

std::vector<std::string> grok_base_url_args(const ProviderEnv& connection, const core::EnvLookup& process) {
  std::vector<std::string> args = {"agent"};
  std::string url = connection_or_process(connection, process, "XAI_API_BASE_URL", base_url);
  // An address "host/v1/" gives "agent", "--xai-api-base-url", "host/v1", "stdio". With none the
  // option is left out along with its value, giving "agent", "stdio".
  if (!url.empty()) {
    args.emplace_back("--xai-api-base-url");
    args.push_back(std::move(url));
  }
  args.emplace_back("stdio");
  return args;
}

// Keeps the agent's order and any duplicates. An entry with id 7 and methodId "xai.api_key" adds
// nothing, while one with only that methodId adds "xai.api_key".
std::vector<std::string> auth_method_ids(const Json& methods) {
  std::vector<std::string> ids;
  if (!methods.is_array()) return ids;
  for (const Json& entry : methods) {
    if (!entry.is_object()) continue;
    // A present `id` decides, even when it is not a text.
    const Json* value = member(entry, "id");
    if (value == nullptr) value = member(entry, "methodId");
    if (value != nullptr && value->is_string()) ids.push_back(value->get<std::string>());
  }
  return ids;
}

Result<std::string> check_grok_api_key_auth(const std::vector<std::string>& ids, const ProviderEnv& connection,
                                            const core::EnvLookup& process) {
  // The key is checked before the offer, so when both are missing the user is told about the key
  // first.
  auto key = require_grok_api_key(connection, process);
  if (!key) return std::move(key).take_error();
  for (const auto& id : ids) {
    if (id == "xai.api_key") return id;
  }
  return Error{std::string(kGrokNoKeyMethod)};
}

std::string join_lines(std::string text, const std::vector<std::string>& lines) {
  if (lines.empty()) return text;
  const std::size_t first = lines.size() > kJoinedLines ? lines.size() - kJoinedLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    text += '\n';
    text += lines[i];
  }
  return text;
}

// The false capabilities tell the agent that it cannot ask this client to read or write files or
// to run terminals.
Json acp_initialize_params() {
  return {{"protocolVersion", 1},
          {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
          {"clientInfo", {{"name", "quellmar"}, {"title", "Quellmar"}, {"version", "1.1.0"}}}};
}

awaitable<Result<RuntimeStatus>> launch_acp_agent(const AgentContext& ctx, ProviderRuntime& runtime,
                                                  const LaunchEnvironment& env) {
  const AgentKind kind = runtime.kind();
  const bool grok = kind == AgentKind::grok;
  core::ProcessOptions options;
  options.args = grok ? grok_base_url_args(env.connection, env.process) : std::vector<std::string>{"acp"};
  options.env_overlay = env.child_overlay;
  options.kill_on_drop = true;
  options.end_descendants = true;

  const std::vector<std::string> candidates =
      grok ? find_grok_binary(env.discovery) : find_cursor_agent_binary(env.discovery);
  StartedCandidate started = start_first_candidate(ctx.runtime->executor(), options, candidates);
  std::optional<core::ChildProcess>& child = started.child;
  std::string& executable = started.executable;
  const std::string& failures = started.failures;
  if (!child) {
    // Every entry in `failures` begins with its own newline, so it is appended without a
    // separator.
    std::string text = not_found_text(kind) + failures;
    {
      auto status = co_await runtime.status->lock();
      *status = RuntimeStatus{false, std::nullopt, std::nullopt, text};
    }
    co_return Error{std::move(text)};
  }

  // Only Grok gets a tail. For Cursor it is null, and a handshake failure then carries just its
  // own text.
  auto tail = grok ? std::make_shared<StderrTail>() : nullptr;
  auto installed = co_await install_child_runtime(ctx, runtime, std::move(*child), std::move(executable), tail);
  if (!installed) co_return installed;  // a missing pipe; the child is gone

  Result<void> handshake;
  if (grok) {
    handshake = co_await grok_handshake(*ctx.hub, *runtime.sender, env);
  } else {
    handshake = co_await cursor_handshake(*ctx.hub, *runtime.sender);
  }
  if (handshake) co_return installed;

  std::string text = handshake.error();
  if (tail) {
    // The lines are copied under the lock and joined after it is released. This comes before the
    // undo, which has to record and pass on the complete text.
    std::vector<std::string> lines;
    {
      auto held = co_await tail->lock();
      lines.assign(held->begin(), held->end());
    }
    text = join_lines(std::move(text), lines);
  }
  // The undo consumes its own copy, because the same text is still needed for the returned error.
  std::string undo_text = text;
  co_await undo_launch(ctx, runtime, std::move(undo_text));
  co_return Error{std::move(text)};
}

}  // namespace quellmar::agents
