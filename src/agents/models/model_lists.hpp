#pragma once
// Model lists: the "/models" list of a provider service entered in the
// settings, and Cursor Agent's "--list-models" output turned into the page's
// "model/list" answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace quellmar::agents {

/// The argument of `provider_fetch_models`.
struct ProviderModelsConfig {
  std::string id;                   // used only by the gateway
  std::optional<AgentKind> client;  // used only by the gateway
  std::string base_url;
  std::string protocol;  // "anthropic-messages" selects the Anthropic headers
  std::string env_value;
  std::string token;
};

/// The "/models" address for a base URL: trailing slashes dropped; a base
/// ending in "/models" kept, one ending in "/responses" or
/// "/chat/completions" losing that ending. "请先填写 Base URL" when blank.
[[nodiscard]] Result<std::string> models_address(std::string_view base_url);

/// The request for `config`: the address, "accept", and the credential as
/// the protocol wants it (marked as a credential, so it never follows a
/// redirect to another origin).
[[nodiscard]] Result<net::HttpRequest> models_request(const ProviderModelsConfig& config);

/// The model ids in a "/models" answer body: "data", else "models"; texts
/// and the "id" / "model" / "name" of objects; blanks and repeats skipped.
[[nodiscard]] Result<std::vector<std::string>> model_ids_from_body(std::string_view body);

/// The whole fetch, blocking. `options.timeout` is 20 seconds by default.
[[nodiscard]] Result<std::vector<std::string>> fetch_provider_models(const ProviderModelsConfig& config,
                                                                     net::HttpClientOptions options = {});

/// Command `provider_fetch_models`: the ids as a JSON array. The request
/// runs on the runtime's blocking pool. `proxy_env` gives the proxy
/// variables.
awaitable<Result<OrderedJson>> provider_fetch_models(core::Runtime& runtime, ProviderModelsConfig config,
                                                     core::EnvLookup proxy_env);

/// The entry with `id` in the provider configuration document: for each kind
/// name in turn, the first object of that kind's array whose "id" equals it.
[[nodiscard]] std::optional<Json> find_entry_by_id(const std::vector<std::string>& kinds, const Json& document,
                                                   std::string_view id);

// ---- Cursor Agent -----------------------------------------------------------

/// One line of "--list-models" output as a model entry, or nothing when the
/// line is not a model ("id - Display Name (current, default)").
[[nodiscard]] std::optional<Json> parse_cursor_model_line(std::string_view line);

/// {"data": entries} for the whole output, or nothing when no line is a
/// model. Invalid UTF-8 is replaced.
[[nodiscard]] std::optional<Json> cursor_models_from_output(std::string_view output);

/// The answer used when no list can be read: the single entry "auto".
[[nodiscard]] Json cursor_fallback_models();

}  // namespace quellmar::agents

namespace quellmar::json {
template <>
struct Read<agents::ProviderModelsConfig> {
  static Result<agents::ProviderModelsConfig> read(const Json& v);
};
}  // namespace quellmar::json
