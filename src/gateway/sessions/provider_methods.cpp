/*
 * Serves a device's requests about provider settings, model lists and pending agent requests.
 * Entries are read out with their secrets blanked and flags telling which ones are held; on a
 * write, merge_device_provider_config turns those flags back into the secrets the desktop has.
 * serve_provider_method finds the handler in a table, and each handler takes the whole request and
 * builds the whole reply, errors included. Reads of the store and of the clients' files run
 * through run_blocking, whose jobs borrow the context and locals of the awaiting coroutine.
 */
#include "gateway/sessions/provider_methods.hpp"

#include <array>
#include <set>
#include <string_view>

#include "agents/models/model_lists.hpp"
#include "agents/settings/provider_store.hpp"

namespace quellmar::gateway {

namespace {

// The members under which the stored document keeps its arrays of entries. The merge dereferences
// agent_kind_from_id for each one, so each has to be an id that function knows.
constexpr const char* kKinds[] = {"codex", "cursor", "grok"};
// Each secret member with the flag that says one is held. Masking and merging both walk these
// pairs, so a secret added here is covered by both.
constexpr std::pair<const char*, const char*> kSecrets[] = {{"token", "hasToken"}, {"envValue", "hasEnvValue"}};

const Json* member_of(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as absent, because a masked entry carries "" where its secret was.
std::optional<std::string> nonempty_text(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

std::string text_or_empty(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The reply has an "id" in every case, null when the request brought none.
Json reply_ok(const Json& request, Json result) {
  return Json{{"id", request.is_object() && request.contains("id") ? request["id"] : Json(nullptr)},
              {"result", std::move(result)}};
}

Json reply_error(const Json& request, int code, std::string message) {
  return Json{{"id", request.is_object() && request.contains("id") ? request["id"] : Json(nullptr)},
              {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// The stored document's text, nothing when nothing is stored.
Result<std::optional<std::string>> read_stored(const ProviderMethodContext& ctx) {
  auto paths = agents::provider_config_store_paths(ctx.data_dir());
  if (!paths) return std::move(paths).take_error();
  return agents::read_encrypted_provider_configs(*paths);
}

// A client whose files cannot be read counts as one without entries. Local secrets are a fallback,
// so such an error does not fail the save or the model fetch that asked.
std::vector<agents::LocalProviderConfig> local_entries(const ProviderMethodContext& ctx, AgentKind kind) {
  auto read = agents::read_local_client_configs(kind, ctx.env);
  return read ? std::move(read->configs) : std::vector<agents::LocalProviderConfig>{};
}

// Two base URLs name the same service when their model addresses agree
// (trailing slashes and API endings aside).
bool same_service(std::string_view a, std::string_view b) {
  // When no address can be derived from one side the answer is false, even for two equal strings.
  auto left = agents::models_address(a);
  auto right = agents::models_address(b);
  return left && right && *left == *right;
}

// The first of several entries with the same id wins. The pointer reaches into `configs`, so the
// vector must outlive its use.
const agents::LocalProviderConfig* first_local(const std::vector<agents::LocalProviderConfig>& configs,
                                               std::string_view id) {
  for (const auto& config : configs) {
    if (config.id == id) return &config;
  }
  return nullptr;
}

// Any name other than "token" reads the environment value; the merge passes the names from
// kSecrets.
std::string local_secret(const agents::LocalProviderConfig& config, std::string_view member) {
  return member == "token" ? config.token : config.env_value;
}

}  // namespace

// Writes both members of each pair whether or not they were there: {"token": "abc"} gets token ""
// and hasToken true, and an entry with neither gets hasToken false. A flag already true stays true
// without a secret, so masking twice loses nothing. The entry has to be an object, since its
// members are set by name.
Json masked_provider_entry(const Json& entry) {
  Json masked = entry;
  for (const auto& [secret, flag] : kSecrets) {
    bool held = nonempty_text(member_of(entry, secret)).has_value();
    if (!held) {
      const Json* own = member_of(entry, flag);
      held = own != nullptr && own->is_boolean() && own->get<bool>();
    }
    masked[secret] = "";
    masked[flag] = held;
  }
  return masked;
}

// For a kind sent as an array, the result is the device's entries whose ids are already stored,
// followed by the stored entries it left out. With A and B stored, sending B' and C gives B' and
// A: a device can edit entries but neither add nor delete them. `payload` has to be an object,
// which write_config checks.
Json merge_device_provider_config(Json payload, const Json& stored,
                                  const std::function<std::vector<agents::LocalProviderConfig>(AgentKind)>& local) {
  for (const char* kind_id : kKinds) {
    const AgentKind kind = *agent_kind_from_id(kind_id);
    Json old = Json::array();
    if (const Json* member = member_of(stored, kind_id); member != nullptr && member->is_array()) old = *member;
    Json* incoming = payload.contains(kind_id) ? &payload[kind_id] : nullptr;
    if (incoming == nullptr || !incoming->is_array()) {
      // A kind the device left out keeps what the desktop has.
      if (!old.empty()) payload[kind_id] = old;
      continue;
    }
    // Read once for the kind and only when the device sent entries for it, because this goes to
    // the client's files.
    const std::vector<agents::LocalProviderConfig> locals = local(kind);
    Json kept = Json::array();
    std::set<std::string> kept_ids;
    for (Json& element : *incoming) {
      const Json* element_id = member_of(element, "id");
      if (element_id == nullptr || !element_id->is_string()) continue;
      const std::string id = element_id->get<std::string>();
      const Json* stored_entry = nullptr;
      // The first stored entry with the id is the one compared and restored from, should several
      // share it.
      for (const Json& candidate : old) {
        const Json* candidate_id = member_of(candidate, "id");
        if (candidate_id != nullptr && candidate_id->is_string() && *candidate_id == id) {
          stored_entry = &candidate;
          break;
        }
      }
      if (stored_entry == nullptr) continue;
      const std::string base_url = text_or_empty(member_of(element, "baseUrl"));
      for (const auto& [secret, flag] : kSecrets) {
        const Json* own_flag = member_of(element, flag);
        const bool wants = own_flag != nullptr && own_flag->is_boolean() && own_flag->get<bool>();
        // A non-empty secret from the device is taken as the new one. An empty one with its flag
        // true asks for the held secret back; an empty one with the flag false or absent stays
        // empty, which is how a device clears a secret.
        if (!nonempty_text(member_of(element, secret)) && wants) {
          std::optional<std::string> restored;
          // Only while the entry still points at the service the secret is for.
          if (base_url == text_or_empty(member_of(*stored_entry, "baseUrl"))) {
            restored = nonempty_text(member_of(*stored_entry, secret));
          }
          if (!restored) {
            // The client's own files come second, for when the stored entry holds no secret or has
            // another base URL. Here too the base URL must match, as exact text.
            const auto* found = first_local(locals, id);
            if (found != nullptr && found->base_url == base_url && !local_secret(*found, secret).empty()) {
              restored = local_secret(*found, secret);
            }
          }
          if (restored) element[secret] = *restored;
        }
        // Flags are not stored, since masking derives them from the secret on the next read. A
        // secret that could not be restored therefore reads as not held from then on.
        element.erase(flag);
      }
      kept_ids.insert(id);
      kept.push_back(std::move(element));
    }
    for (const Json& entry : old) {
      // A stored entry without a string id cannot be matched to anything the device sent, so it is
      // kept.
      const Json* id = member_of(entry, "id");
      if (id != nullptr && id->is_string() && kept_ids.contains(id->get<std::string>())) continue;
      kept.push_back(entry);
    }
    *incoming = std::move(kept);
  }
  return payload;
}

namespace {

awaitable<Json> read_config(const ProviderMethodContext& ctx, const Json& request) {
  auto stored = co_await ctx.runtime.run_blocking([&ctx] { return read_stored(ctx); });
  if (!stored) co_return reply_error(request, kProviderConfigReadFailed, stored.error());
  // Nothing stored is not an error: the result is null, where a stored document gives a string.
  if (!*stored) co_return reply_ok(request, nullptr);
  auto document = json::parse(**stored);
  if (!document)
    co_return reply_error(request, kProviderConfigReadFailed, "Provider 配置格式无效: " + document.error());
  Json value = std::move(*document);
  if (value.is_object()) {
    for (const char* kind : kKinds) {
      if (!value.contains(kind) || !value[kind].is_array()) continue;
      for (Json& entry : value[kind]) {
        // Masking sets members by name, which throws on a number or an array, so entries that are
        // not objects stay as they are.
        if (entry.is_object()) entry = masked_provider_entry(entry);
      }
    }
  }
  // The result is JSON text inside a string, the same form write_config expects in "payload".
  co_return reply_ok(request, json::to_text(value));
}

awaitable<Json> write_config(const ProviderMethodContext& ctx, const Json& request) {
  const Json* params = member_of(request, "params");
  const Json* payload_text = params != nullptr ? member_of(*params, "payload") : nullptr;
  if (payload_text == nullptr || !payload_text->is_string()) {
    co_return reply_error(request, kInvalidProviderParams, "缺少 Provider 配置");
  }
  auto payload = json::parse(payload_text->get_ref<const std::string&>());
  if (!payload) co_return reply_error(request, kProviderConfigWriteFailed, "Provider 配置格式无效: " + payload.error());
  if (!payload->is_object()) {
    // Saving it would wipe every stored entry.
    co_return reply_error(request, kProviderConfigWriteFailed, "Provider 配置格式无效: 不是对象");
  }
  Json document = std::move(*payload);
  // Reading, merging and saving form one blocking job. It borrows `document` from this coroutine's
  // frame, which stays in place until the await ends, and moves it into the merge.
  auto saved = co_await ctx.runtime.run_blocking([&ctx, &document]() -> Result<void> {
    auto stored = read_stored(ctx);
    if (!stored) return std::move(stored).take_error();
    Json stored_value = Json::object();
    if (*stored) {
      auto parsed = json::parse(**stored);
      // An unreadable stored document stops the write. Merging against an empty one instead would
      // find no known ids, and the save would then replace the stored entries with empty arrays.
      if (!parsed) return Error{"已有 Provider 配置格式无效: " + parsed.error()};
      stored_value = std::move(*parsed);
    }
    auto local = [&ctx](AgentKind kind) { return local_entries(ctx, kind); };
    Json merged = merge_device_provider_config(std::move(document), stored_value, local);
    auto paths = agents::provider_config_store_paths(ctx.data_dir());
    if (!paths) return std::move(paths).take_error();
    return agents::save_encrypted_provider_configs(*paths, json::to_text(merged));
  });
  if (!saved) co_return reply_error(request, kProviderConfigWriteFailed, saved.error());
  co_return reply_ok(request, nullptr);
}

awaitable<Json> import_configs(const ProviderMethodContext& ctx, const Json& request) {
  const Json* params = member_of(request, "params");
  const Json* provider = params != nullptr ? member_of(*params, "provider") : nullptr;
  if (provider == nullptr) co_return reply_error(request, kInvalidProviderParams, "缺少 Provider 客户端类型");
  auto kind = json::read<AgentKind>(*provider);
  if (!kind) co_return reply_error(request, kInvalidProviderParams, kind.error());
  auto read =
      co_await ctx.runtime.run_blocking([&ctx, k = *kind] { return agents::read_local_client_configs(k, ctx.env); });
  if (!read) co_return reply_error(request, kProviderImportFailed, read.error());
  // The flags must be set before the secrets are cleared; the other way round they would be worked
  // out from empty strings and the device would not learn that a secret exists.
  for (auto& config : read->configs) {
    config.has_token = config.has_token || !config.token.empty();
    config.has_env_value = config.has_env_value || !config.env_value.empty();
    config.token.clear();
    config.env_value.clear();
  }
  co_return reply_ok(request, Json::parse(agents::to_json(*read).dump()));
}

awaitable<Json> apply_env(const ProviderMethodContext& ctx, const Json& request) {
  auto stored = co_await ctx.runtime.run_blocking([&ctx] { return read_stored(ctx); });
  if (!stored) co_return reply_error(request, kProviderEnvFailed, stored.error());
  auto document = json::parse(stored->value_or(""));
  // Text that does not parse counts as an empty object, so the environment is still applied, with
  // no entries, instead of the request failing.
  const Json value = document ? std::move(*document) : Json::object();
  auto applied = ctx.apply_env(agents::provider_env_from_configs(value));
  if (!applied) co_return reply_error(request, kProviderEnvFailed, applied.error());
  co_return reply_ok(request, nullptr);
}

awaitable<Json> fetch_models(const ProviderMethodContext& ctx, const Json& request) {
  const Json* params = member_of(request, "params");
  const Json* raw = params != nullptr ? member_of(*params, "config") : nullptr;
  if (raw == nullptr) co_return reply_error(request, kInvalidProviderParams, "缺少 Provider 模型配置");
  auto read = json::read<agents::ProviderModelsConfig>(*raw);
  if (!read) co_return reply_error(request, kInvalidProviderParams, read.error());
  agents::ProviderModelsConfig config = std::move(*read);
  // Null counts as not given, an empty string as given: with "token": "" the device asks for a
  // fetch without a token, and none is looked up.
  auto given = [raw](const char* name) {
    const Json* value = member_of(*raw, name);
    return value != nullptr && !value->is_null();
  };
  bool need_token = !given("token");
  bool need_env = !given("envValue");
  // Fills each missing secret from the first source that has it: the stored document, then the
  // clients' own files. The two need flags are separate, so the token may come from one source and
  // the environment value from the other. An entry without an id skips both searches.
  auto work = [&ctx, &config, &need_token, &need_env]() {
    if ((need_token || need_env) && !config.id.empty()) {
      std::vector<std::string> kinds;
      if (config.client) {
        kinds = {std::string(agent_kind_id(*config.client))};
      } else {
        kinds = {"codex", "cursor", "grok"};
      }
      auto stored = read_stored(ctx);
      // A store that cannot be read or parsed is no error here; the search goes on to the clients'
      // files, and the fetch runs even if no secret turns up.
      if (stored && *stored) {
        if (auto document = json::parse(**stored)) {
          auto entry = agents::find_entry_by_id(kinds, *document, config.id);
          // A stored secret goes only to the service it was stored for.
          if (entry && same_service(text_or_empty(member_of(*entry, "baseUrl")), config.base_url)) {
            if (need_token) {
              // The comma keeps both assignments under the if, so the need ends only when a token
              // was found.
              if (auto token = nonempty_text(member_of(*entry, "token"))) config.token = *token, need_token = false;
            }
            if (need_env) {
              if (auto value = nonempty_text(member_of(*entry, "envValue")))
                config.env_value = *value, need_env = false;
            }
          }
        }
      }
    }
    if ((need_token || need_env) && !config.id.empty()) {
      // Without a named client only the files of codex and cursor are searched, whereas the stored
      // search above covers grok too.
      std::vector<AgentKind> kinds = config.client ? std::vector<AgentKind>{*config.client}
                                                   : std::vector<AgentKind>{AgentKind::codex, AgentKind::cursor};
      for (AgentKind kind : kinds) {
        const auto locals = local_entries(ctx, kind);
        const auto* found = first_local(locals, config.id);
        if (found == nullptr || !same_service(found->base_url, config.base_url)) continue;
        // A secret found for one kind switches its need off, so a later kind with the same id
        // cannot overwrite it.
        if (need_token && !found->token.empty()) config.token = found->token, need_token = false;
        if (need_env && !found->env_value.empty()) config.env_value = found->env_value, need_env = false;
      }
    }
    net::HttpClientOptions options;
    options.env = ctx.env;
    return agents::fetch_provider_models(config, options);
  };
  auto models = co_await ctx.runtime.run_blocking(work);
  if (!models) co_return reply_error(request, kProviderModelsFailed, models.error());
  co_return reply_ok(request, Json(*models));
}

awaitable<Json> pending_requests(const ProviderMethodContext& ctx, const Json& request) {
  const Json* params = member_of(request, "params");
  const Json* provider = params != nullptr ? member_of(*params, "provider") : nullptr;
  AgentKind kind = AgentKind::codex;
  // A missing or unknown provider falls back to codex; import_configs rejects the same input.
  if (provider != nullptr) {
    if (auto read = json::read<AgentKind>(*provider)) kind = *read;
  }
  std::vector<Json> requests = co_await agents::list_pending_server_requests(*ctx.hub, kind);
  co_return reply_ok(request, Json{{"requests", std::move(requests)}});
}

awaitable<Json> cursor_models(const ProviderMethodContext& ctx, const Json& request) {
  Json models = co_await ctx.cursor_models();
  Json reply = reply_ok(request, std::move(models));
  // Of the replies built here, this is the one that carries "jsonrpc"; the others hold just the id
  // and the result or error.
  reply["jsonrpc"] = "2.0";
  co_return reply;
}

using ProviderMethod = awaitable<Json> (*)(const ProviderMethodContext&, const Json&);

struct NamedProviderMethod {
  std::string_view name;
  ProviderMethod serve;
};

// Both is_provider_method and the dispatch read this table, so one new row adds a method to both.
// The array's size must match the rows: a larger one would add an entry with an empty name and a
// null function.
constexpr std::array<NamedProviderMethod, 7> kProviderMethods = {{
    {"quellmar/provider/config/read", read_config},
    {"quellmar/provider/config/write", write_config},
    {"quellmar/provider/config/import", import_configs},
    {"quellmar/provider/env/apply", apply_env},
    {"quellmar/provider/models/fetch", fetch_models},
    {"quellmar/provider/pending-requests", pending_requests},
    {"quellmar/cursor/models/list", cursor_models},
}};

// The entry belongs to the constant table, so the pointer stays valid for the whole run.
const NamedProviderMethod* find_provider_method(std::string_view method) {
  for (const NamedProviderMethod& known : kProviderMethods) {
    if (known.name == method) return &known;
  }
  return nullptr;
}

}  // namespace

bool is_provider_method(std::string_view method) { return find_provider_method(method) != nullptr; }

awaitable<std::optional<Json>> serve_provider_method(const ProviderMethodContext& ctx, const Json& request) {
  const Json* method_member = member_of(request, "method");
  if (method_member == nullptr || !method_member->is_string()) co_return std::nullopt;
  const NamedProviderMethod* found = find_provider_method(method_member->get_ref<const std::string&>());
  if (found == nullptr) co_return std::nullopt;
  // The handler keeps references to `ctx` and `request` while it waits, so both must live until
  // this coroutine has finished.
  co_return co_await found->serve(ctx, request);
}

}  // namespace quellmar::gateway
