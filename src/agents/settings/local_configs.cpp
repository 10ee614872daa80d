/*
 * Collects provider entries from Codex's TOML or Cursor's JSON into one common list of
 * LocalProviderConfig and turns that list into JSON. The command at the end runs the file reads on
 * the blocking pool; they find the home folder through the given lookup, then hand over to the
 * reader for the agent kind. Both readers treat an absent, unreadable or blank file as an empty
 * result and only malformed text as an error. Protocol names from either source pass through the
 * same normalisation, so the page sees just three spellings.
 */
#include "agents/settings/local_configs.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

namespace fs = std::filesystem;

namespace {

// Only white space, Unicode white space included.
bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// The file as UTF-8 text; nothing when it cannot be read or is not UTF-8
// (both count as "no file" for the import).
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

// Whatever value HOME gives is taken unchecked; USERPROFILE is asked only when the lookup has no
// HOME.
std::optional<fs::path> user_home_dir(const core::EnvLookup& env) {
  if (auto home = env("HOME")) return fs::path(*home);
  if (auto profile = env("USERPROFILE")) return fs::path(*profile);
  return std::nullopt;
}

// CODEX_HOME stands for the whole folder, so ".codex" is not appended: with CODEX_HOME=/srv/cx the
// file read is /srv/cx/config.toml.
fs::path codex_home_dir(const fs::path& home, const core::EnvLookup& env) {
  if (auto codex_home = env("CODEX_HOME")) return fs::path(*codex_home);
  return home / ".codex";
}

// The value an agent would see for the variable an entry names; empty when
// unset or not valid text.
std::string env_value_of(const core::EnvLookup& env, const std::string& key) {
  if (key.empty()) return {};
  auto value = env(key);
  if (!value || !is_valid_utf8(*value)) return {};
  return std::move(*value);
}

// ---- Codex ----------------------------------------------------------------

std::string toml_text(const toml::table& table, std::string_view key) {
  // A missing key and a value of another type both come back as empty text, which lets callers
  // chain fallbacks on empty() alone.
  if (const auto* node = table.get(key); node != nullptr) {
    if (const auto* text = node->as_string()) return text->get();
  }
  return {};
}

// The id is the table's key under "model_providers", not a member of the table; it also serves as
// the name when none is given.
LocalProviderConfig codex_entry(std::string_view id, const toml::table& t, const core::EnvLookup& env) {
  LocalProviderConfig c;
  c.id = std::string(id);
  c.name = toml_text(t, "name");
  if (c.name.empty()) c.name = c.id;
  // The first non-empty spelling wins, so an empty "base_url" does not hide a filled "api_base".
  for (std::string_view key : {"base_url", "baseUrl", "api_base"}) {
    c.base_url = toml_text(t, key);
    if (!c.base_url.empty()) break;
  }
  // "wire_api" decides when present, even when it is not a text.
  const toml::node* wire = t.get("wire_api");
  if (wire == nullptr) wire = t.get("protocol");
  // A "wire_api" of another type becomes empty text here, which maps to "openai-responses";
  // "protocol" is not consulted in that case.
  c.protocol = wire_api_protocol(wire != nullptr && wire->is_string() ? wire->as_string()->get() : std::string());
  c.model = toml_text(t, "model");
  c.type = toml_text(t, "type");
  c.organization = toml_text(t, "organization");
  if (const auto* models = t.get_as<toml::array>("models")) {
    // Elements that are not text are skipped: ["a", 3, "b"] gives "a" and "b" on two lines. The
    // flag, rather than a test for empty output, keeps the separator right when the first name is
    // itself empty.
    bool first = true;
    for (const auto& element : *models) {
      if (const auto* text = element.as_string()) {
        if (!first) c.models += '\n';
        c.models += text->get();
        first = false;
      }
    }
  }
  const toml::node* auth = t.get("requires_openai_auth");
  // Only a real TOML boolean counts; the text "true" leaves this false.
  c.requires_openai_auth = auth != nullptr && auth->is_boolean() && auth->as_boolean()->get();
  // An entry that relies on the OpenAI login keeps both variable fields empty. Its key can come
  // only from "auth.json", which read_codex puts into the token.
  if (!c.requires_openai_auth) {
    c.env_key = toml_text(t, "env_key");
    c.env_value = env_value_of(env, c.env_key);
  }
  return c;
}

// The OpenAI key from "auth.json" when it is an API-key login; anything else
// (missing, unreadable, not JSON, another login mode) gives nothing.
std::optional<std::string> codex_api_key(const fs::path& codex_home) {
  auto text = read_text(codex_home / "auth.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Only a textual mode other than "apikey" rejects the file. With the mode absent or not a text,
  // the key lookup below still decides.
  if (auto mode = doc->find("auth_mode");
      mode != doc->end() && mode->is_string() && mode->get_ref<const std::string&>() != "apikey") {
    return std::nullopt;
  }
  auto key = doc->find("OPENAI_API_KEY");
  if (key == doc->end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return key->get<std::string>();
}

std::string describe(const toml::parse_error& e) {
  std::ostringstream out;
  out << e.description() << " at line " << e.source().begin.line << ", column " << e.source().begin.column;
  return out.str();
}

Result<LocalProviderConfigResult> read_codex(const fs::path& home, const core::EnvLookup& env) {
  const fs::path codex_home = codex_home_dir(home, env);
  const fs::path config_path = codex_home / "config.toml";
  auto text = read_text(config_path);
  if (!text || blank(*text)) return LocalProviderConfigResult{};

  toml::table root;
  try {
    // The parser reports malformed text by throwing; catching it here keeps the failure inside the
    // Result that callers check.
    root = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return Error{"Codex 配置格式无效: " + describe(e)};
  }
  // A TOML document's root is always a table, so "Codex 配置必须是 TOML 对象"
  // cannot arise with this parser.

  LocalProviderConfigResult result;
  if (const auto* providers = root.get_as<toml::table>("model_providers")) {
    // std::map order: ascending byte order of the provider ids.
    for (const auto& [key, value] : *providers) {
      if (const auto* table = value.as_table()) {
        result.configs.push_back(codex_entry(key.str(), *table, env));
      }
    }
  }
  // The selected id is recorded even when no entry carries it; the loop below then simply finds no
  // match.
  if (const auto* active = root.get_as<std::string>("model_provider")) {
    result.active_provider_id = active->get();
  }
  // "auth.json" is read only when a provider is selected. The key goes to that one entry, and only
  // if it asks for the OpenAI login; table keys are unique, so the search can stop at the match.
  if (result.active_provider_id) {
    if (auto key = codex_api_key(codex_home)) {
      for (auto& c : result.configs) {
        if (c.id == *result.active_provider_id && c.requires_openai_auth) {
          c.token = *key;
          break;
        }
      }
    }
  }
  // Without entries the selected id is dropped too, and the source stays unset.
  if (result.configs.empty()) return LocalProviderConfigResult{};
  result.source = config_path.string();
  return result;
}

// ---- Cursor ---------------------------------------------------------------

// The first of `keys` whose value is a JSON string, even an empty one.
std::string first_text(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = object.find(key);
    // A value of another type is passed over, but an empty string ends the search: {"id": "",
    // "name": "x"} yields empty text for the id keys.
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Walks the whole document depth first, since entries may sit at any level: each object with a
// non-empty base URL becomes an entry, placed before those nested in it. `member_name` is the key
// the object was found under, null at the root. An array directly inside an array is not entered.
void walk_cursor(const Json& object, const std::string* member_name, const core::EnvLookup& env,
                 std::vector<LocalProviderConfig>& out) {
  if (!object.is_object()) return;
  std::string base_url = first_text(object, {"baseUrl", "base_url", "apiBase", "api_base", "baseURL"});
  if (!base_url.empty()) {
    LocalProviderConfig c;
    c.base_url = std::move(base_url);
    c.id = first_text(object, {"id", "provider", "providerId", "name"});
    // In {"providers": {"alpha": {"baseUrl": "u"}}} the id becomes "alpha". Objects in an array
    // take the array's own key, and a root entry takes the fixed text.
    if (c.id.empty()) c.id = member_name != nullptr ? *member_name : "cursor-provider";
    c.name = first_text(object, {"name", "displayName", "label"});
    if (c.name.empty()) c.name = c.id;
    c.protocol = wire_api_protocol(first_text(object, {"wireApi", "wire_api", "protocol", "apiType"}));
    c.env_key = first_text(object, {"envKey", "env_key"});
    c.env_value = env_value_of(env, c.env_key);
    c.type = first_text(object, {"type", "providerType"});
    c.token = first_text(object, {"token", "apiKey", "api_key"});
    c.organization = first_text(object, {"organization", "org"});
    c.model = first_text(object, {"model", "defaultModel"});
    if (auto models = object.find("models"); models != object.end()) {
      if (models->is_string()) {
        // A single text is kept as it stands, so one already holding a name per line passes
        // through unchanged.
        c.models = models->get<std::string>();
      } else if (models->is_array()) {
        bool first = true;
        for (const auto& element : *models) {
          if (!element.is_string()) continue;
          if (!first) c.models += '\n';
          c.models += element.get_ref<const std::string&>();
          first = false;
        }
      }
    }
    out.push_back(std::move(c));
  }
  // Json keeps members sorted by key: ascending byte order.
  for (const auto& [name, value] : object.items()) {
    if (value.is_object()) {
      walk_cursor(value, &name, env, out);
    } else if (value.is_array()) {
      for (const auto& element : value) walk_cursor(element, &name, env, out);
    }
  }
}

Result<LocalProviderConfigResult> read_cursor(const fs::path& home, const core::EnvLookup& env) {
  const std::array<fs::path, 3> candidates = {
      home / ".cursor" / "cli-config.json",
      home / ".cursor" / "config.json",
      home / "Library" / "Application Support" / "Cursor" / "User" / "settings.json",
  };
  // Order is priority: the first file that yields an entry is the only source, and results are not
  // merged. A file without entries lets the next one be tried, but malformed JSON ends the import
  // with an error.
  for (const auto& path : candidates) {
    auto text = read_text(path);
    if (!text || blank(*text)) continue;
    auto doc = json::parse(*text);
    if (!doc) return Error{"Cursor 配置格式无效: " + doc.error()};
    std::vector<LocalProviderConfig> configs;
    walk_cursor(*doc, nullptr, env, configs);
    if (configs.empty()) continue;
    return LocalProviderConfigResult{std::move(configs), path.string(), std::nullopt};
  }
  return LocalProviderConfigResult{};
}

}  // namespace

// Every text outside the two listed groups, empty included, gives "openai-responses".
// "Chat_Completions" is lowered first and so gives "openai-chat-completions".
std::string wire_api_protocol(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "chat" || lower == "chat_completions" || lower == "chat-completions" ||
      lower == "openai-chat-completions") {
    return "openai-chat-completions";
  }
  if (lower == "messages" || lower == "anthropic" || lower == "anthropic-messages") {
    return "anthropic-messages";
  }
  return "openai-responses";
}

Result<LocalProviderConfigResult> read_local_client_configs(AgentKind kind, const core::EnvLookup& env) {
  const auto home = user_home_dir(env);
  // A home folder is needed even for Codex with CODEX_HOME set; without one the result is empty,
  // not an error.
  if (!home) return LocalProviderConfigResult{};
  switch (kind) {
    case AgentKind::codex:
      return read_codex(*home, env);
    case AgentKind::cursor:
      return read_cursor(*home, env);
    // No file is read for this kind; it gets the empty result below.
    case AgentKind::grok:
      break;
  }
  return LocalProviderConfigResult{};
}

std::optional<std::string> stored_config_secret(const std::vector<LocalProviderConfig>& configs, std::string_view id,
                                                std::string_view member) {
  auto it = std::find_if(configs.begin(), configs.end(), [&](const LocalProviderConfig& c) { return c.id == id; });
  // Only the first entry with the id is looked at: if its secret is empty, a later entry with the
  // same id is not tried. An unknown member name also gives nothing.
  if (it == configs.end()) return std::nullopt;
  const std::string* value = nullptr;
  if (member == "envValue") value = &it->env_value;
  if (member == "token") value = &it->token;
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

// The keys written here are the ones the JSON reader at the end of the file asks for, so a rename
// must be made in both places.
OrderedJson to_json(const LocalProviderConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["baseUrl"] = c.base_url;
  j["type"] = c.type;
  j["token"] = c.token;
  j["hasToken"] = c.has_token;
  j["envKey"] = c.env_key;
  j["envValue"] = c.env_value;
  j["hasEnvValue"] = c.has_env_value;
  j["requiresOpenaiAuth"] = c.requires_openai_auth;
  j["organization"] = c.organization;
  j["model"] = c.model;
  j["models"] = c.models;
  j["protocol"] = c.protocol;
  return j;
}

OrderedJson to_json(const LocalProviderConfigResult& r) {
  OrderedJson j = OrderedJson::object();
  OrderedJson configs = OrderedJson::array();
  for (const auto& c : r.configs) configs.push_back(to_json(c));
  j["configs"] = std::move(configs);
  // The source is always present, as null when unset, whereas the active id is left out
  // altogether.
  j["source"] = r.source ? OrderedJson(*r.source) : OrderedJson(nullptr);
  if (r.active_provider_id) j["activeProviderId"] = *r.active_provider_id;
  return j;
}

awaitable<Result<OrderedJson>> provider_read_local_configs(core::Runtime& runtime, AgentKind kind,
                                                           core::EnvLookup env) {
  // The work is a named local: g++ 12 destroys a capturing lambda twice when
  // it is a temporary inside a co_await expression.
  auto work = [kind, env = std::move(env)]() -> Result<OrderedJson> {
    auto result = read_local_client_configs(kind, env);
    // A parse failure leaves as the command's error; conversion to JSON also happens inside the
    // work, on the blocking pool.
    if (!result) return std::move(result).take_error();
    return to_json(*result);
  };
  auto answer = co_await runtime.run_blocking(std::move(work));
  co_return answer;
}

}  // namespace quellmar::agents

namespace quellmar::json {

// Takes back what to_json writes for one entry. Apart from the two "has" flags, which keep their
// false default when absent, each member must be there, even if its text is empty.
Result<agents::LocalProviderConfig> Read<agents::LocalProviderConfig>::read(const Json& v) {
  ObjectReader r(v, "struct LocalProviderConfig");
  agents::LocalProviderConfig c;
  r.required("id", c.id);
  r.required("name", c.name);
  r.required("baseUrl", c.base_url);
  r.required("type", c.type);
  r.required("token", c.token);
  r.defaulted("hasToken", c.has_token);
  r.required("envKey", c.env_key);
  r.required("envValue", c.env_value);
  r.defaulted("hasEnvValue", c.has_env_value);
  r.required("requiresOpenaiAuth", c.requires_openai_auth);
  r.required("organization", c.organization);
  r.required("model", c.model);
  r.required("models", c.models);
  r.required("protocol", c.protocol);
  return r.finish(std::move(c));
}

}  // namespace quellmar::json
