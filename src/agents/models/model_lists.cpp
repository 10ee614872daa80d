/*
 * Turns two sources of model names into JSON for the page: a provider service's HTTP listing and
 * the text printed by the Cursor tool. On the HTTP side the configuration becomes an address, then
 * a request, and the answer's body becomes a list of ids; the first step to fail ends the chain
 * with its error text. That chain blocks, so the coroutine entry point hands it to the runtime's
 * blocking pool. On the Cursor side output is split into lines, and lines that do not parse as a
 * model are dropped. The functions share no state.
 */
#include "agents/models/model_lists.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace quellmar::agents {

namespace {

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

}  // namespace

Result<std::string> models_address(std::string_view base_url) {
  // Blanks and slashes go first, so that "host/v1/responses/" still matches an ending below and
  // becomes "host/v1/models".
  std::string_view base = trim_unicode(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return Error{"请先填写 Base URL"};
  if (ends_with(base, "/models")) return std::string(base);
  for (std::string_view ending : {"/responses", "/chat/completions"}) {
    if (ends_with(base, ending)) {
      base.remove_suffix(ending.size());
      // At most one ending is taken off; what is left is not checked again.
      break;
    }
  }
  return std::string(base) + "/models";
}

Result<net::HttpRequest> models_request(const ProviderModelsConfig& config) {
  auto address = models_address(config.base_url);
  if (!address) return std::move(address).take_error();
  net::HttpRequest request;
  request.url = std::move(*address);
  request.headers.emplace_back("accept", "application/json");
  // The environment value wins over the token. With both empty no credential header is added and
  // the request still goes out.
  const std::string& secret = !config.env_value.empty() ? config.env_value : config.token;
  if (config.protocol == "anthropic-messages") {
    if (!secret.empty()) request.headers.emplace_back("x-api-key", secret);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
  } else if (!secret.empty()) {
    request.headers.emplace_back("authorization", "Bearer " + secret);
  }
  // Both names are listed whichever header was set, so the list need not follow the protocol
  // branch above.
  request.credential_headers = {"authorization", "x-api-key"};
  return request;
}

Result<std::vector<std::string>> model_ids_from_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return Error{"模型列表响应格式无效: " + doc.error()};
  // Points into `doc`, so it is valid only while `doc` lives. An empty "data" array is still
  // chosen over "models" and gives an empty list, not an error.
  const Json* list = nullptr;
  if (doc->is_object()) {
    if (auto data = doc->find("data"); data != doc->end() && data->is_array()) {
      list = &*data;
    } else if (auto models = doc->find("models"); models != doc->end() && models->is_array()) {
      list = &*models;
    }
  }
  if (list == nullptr) return Error{"服务未返回可用模型"};

  std::vector<std::string> ids;
  // The set only answers whether an id was seen; the vector keeps the service's order.
  std::set<std::string> seen;
  for (const Json& element : *list) {
    const Json* text = nullptr;
    if (element.is_string()) {
      text = &element;
    } else if (element.is_object()) {
      // The first key holding a string wins, even a blank one: {"id": "", "name": "x"} is skipped
      // below rather than listed as "x".
      for (std::string_view key : {"id", "model", "name"}) {
        auto it = element.find(key);
        if (it != element.end() && it->is_string()) {
          text = &*it;
          break;
        }
      }
    }
    if (text == nullptr) continue;
    const auto& id = text->get_ref<const std::string&>();
    // Trimming is only for the blank test. The id is stored as received, so "a" and " a" count as
    // two ids.
    if (trim_unicode(id).empty() || seen.contains(id)) continue;
    seen.insert(id);
    ids.push_back(id);
  }
  return ids;
}

Result<std::vector<std::string>> fetch_provider_models(const ProviderModelsConfig& config,
                                                       net::HttpClientOptions options) {
  auto request = models_request(config);
  if (!request) return std::move(request).take_error();
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return Error{"无法创建模型请求: " + client.error()};
  auto response = client->get(*request);
  if (!response) return Error{"获取模型列表失败: " + response.error()};
  // Checked before the body is parsed, so that an error answer is reported by its status and not
  // as a malformed list.
  if (auto status = response->status_error()) return Error{"获取模型列表失败: " + *status};
  if (response->body_error) return Error{"模型列表响应格式无效: " + *response->body_error};
  return model_ids_from_body(response->body);
}

awaitable<Result<OrderedJson>> provider_fetch_models(core::Runtime& runtime, ProviderModelsConfig config,
                                                     core::EnvLookup proxy_env) {
  // The work is a named local: g++ 12 destroys a capturing lambda twice when
  // it is a temporary inside a co_await expression.
  auto work = [config = std::move(config), proxy_env = std::move(proxy_env)]() -> Result<OrderedJson> {
    net::HttpClientOptions options;
    // Copied, not moved: the captures of a non-mutable lambda are const.
    options.env = proxy_env;
    auto ids = fetch_provider_models(config, std::move(options));
    if (!ids) return std::move(ids).take_error();
    OrderedJson out = OrderedJson::array();
    for (auto& id : *ids) out.push_back(std::move(id));
    return out;
  };
  auto answer = co_await runtime.run_blocking(std::move(work));
  co_return answer;
}

std::optional<Json> find_entry_by_id(const std::vector<std::string>& kinds, const Json& document, std::string_view id) {
  if (!document.is_object()) return std::nullopt;
  for (const auto& kind : kinds) {
    auto list = document.find(kind);
    // A kind that is absent or not an array is passed over, and the search goes on with the next
    // one. The order of `kinds` therefore decides which entry wins when two kinds hold the same
    // id.
    if (list == document.end() || !list->is_array() || list->empty()) continue;
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      auto entry_id = entry.find("id");
      if (entry_id != entry.end() && entry_id->is_string() && entry_id->get_ref<const std::string&>() == id) {
        return entry;
      }
    }
  }
  return std::nullopt;
}

// ---- Cursor Agent -----------------------------------------------------------

std::optional<Json> parse_cursor_model_line(std::string_view raw) {
  const std::string_view line = trim_unicode(raw);
  // The first separator splits, so "m1 - Fast - Beta" gives the id "m1" and the name "Fast -
  // Beta".
  const auto split = line.find(" - ");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(0, split);
  // An id has no spaces, which weeds out prose such as "Available models - pick one".
  if (id.empty() || contains_unicode_space(id)) return std::nullopt;
  const std::string_view rest = line.substr(split + 3);
  const bool is_default =
      rest.find("(default)") != std::string_view::npos || rest.find("current, default") != std::string_view::npos;
  std::string_view name = trim_unicode(rest);
  // There is no break, so the order matters: "X (current) (default)" loses both endings, while "X
  // (default) (current)" loses only the last. `is_default` was read from the untouched text before
  // this.
  for (std::string_view ending : {" (current, default)", " (default)", " (current)"}) {
    if (name.ends_with(ending)) name.remove_suffix(ending.size());
  }
  Json entry = Json::object();
  entry["id"] = std::string(id);
  entry["model"] = std::string(id);
  entry["displayName"] = std::string(name);
  entry["description"] = "Cursor model: " + std::string(id);
  entry["isDefault"] = is_default;
  entry["supportedReasoningEfforts"] = Json::array();
  return entry;
}

std::optional<Json> cursor_models_from_output(std::string_view output) {
  // Must outlive the loop, since `rest` and `line` are views into it.
  const std::string text = lossy_utf8(output);
  Json entries = Json::array();
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a newline `end` is npos and substr takes all that remains, so an unterminated last
    // line is read too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = parse_cursor_model_line(line)) entries.push_back(std::move(*entry));
  }
  if (entries.empty()) return std::nullopt;
  return Json{{"data", std::move(entries)}};
}

Json cursor_fallback_models() {
  Json entry = Json::object();
  entry["id"] = "auto";
  entry["model"] = "auto";
  entry["displayName"] = "Auto";
  entry["description"] = "由 Cursor 自动选择模型";
  entry["isDefault"] = true;
  // Same members as a parsed entry, so the page can treat both alike.
  entry["supportedReasoningEfforts"] = Json::array();
  return Json{{"data", Json::array({std::move(entry)})}};
}

}  // namespace quellmar::agents

namespace quellmar::json {

// The address and protocol are required. The two secrets may be left out, in which case
// models_request sends no credential.
Result<agents::ProviderModelsConfig> Read<agents::ProviderModelsConfig>::read(const Json& v) {
  ObjectReader r(v, "struct ProviderModelsConfig");
  agents::ProviderModelsConfig c;
  r.defaulted("id", c.id);
  r.optional("client", c.client);
  r.required("baseUrl", c.base_url);
  r.required("protocol", c.protocol);
  r.defaulted("envValue", c.env_value);
  r.defaulted("token", c.token);
  return r.finish(std::move(c));
}

}  // namespace quellmar::json
