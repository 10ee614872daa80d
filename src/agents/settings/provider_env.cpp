#include "agents/settings/provider_env.hpp"

#include "core/text.hpp"

namespace quellmar::agents {

namespace {

// Pasted keys and addresses often end in a no-break or ideographic space:
// every Unicode white space goes, not only the ASCII kinds.
std::string_view trim(std::string_view s) { return trim_unicode(s); }

// The member as text; absent or not a text counts as empty.
std::string_view text_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Variables that change which program runs or what it loads: a provider
// setting (which may come from a paired device) must not be able to set them
// for every agent we start.
bool changes_loading(std::string_view name) {
  return name.starts_with("LD_") || name.starts_with("DYLD_") || name == "NODE_OPTIONS" || name == "PATH";
}

}  // namespace

ProviderEnv provider_env_from_configs(const Json& document) {
  ProviderEnv env;
  if (!document.is_object()) return env;
  for (std::string_view kind : {"codex", "cursor", "grok"}) {
    auto list = document.find(kind);
    if (list == document.end() || !list->is_array()) continue;
    const bool grok = kind == "grok";
    for (const Json& entry : *list) {
      if (!entry.is_object()) continue;
      if (grok) {
        // "baseUrl" wins when present, even when it is not a text.
        auto base = entry.find("baseUrl");
        if (base == entry.end()) base = entry.find("base_url");
        std::string_view url;
        if (base != entry.end() && base->is_string()) url = base->get_ref<const std::string&>();
        url = trim(url);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        if (!url.empty()) env["XAI_API_BASE_URL"] = std::string(url);
      }
      bool env_mode;
      auto mode = entry.find("credentialMode");
      if (mode != entry.end() && mode->is_string()) {
        env_mode = mode->get_ref<const std::string&>() == "env";
      } else {
        env_mode = text_member(entry, "token").empty();
      }
      if (env_mode) {
        const auto key = trim(text_member(entry, "envKey"));
        const auto value = trim(text_member(entry, "envValue"));
        if (!key.empty() && !value.empty()) env[std::string(key)] = std::string(value);
      } else if (grok) {
        const auto token = trim(text_member(entry, "token"));
        if (!token.empty()) env["XAI_API_KEY"] = std::string(token);
      }
    }
  }
  return env;
}

Result<void> validate_provider_env(const ProviderEnv& env) {
  for (const auto& [name, value] : env) {
    if (name.empty()) return Error{"Provider 环境变量名不能为空"};
    bool valid = is_name_start(name.front());
    for (char c : name) valid = valid && is_name_char(c);
    if (!valid || changes_loading(name)) return Error{"Provider 环境变量名无效: " + name};
    if (value.empty()) return Error{"Provider 环境变量 " + name + " 的值不能为空"};
    // A C environment string ends at the first NUL: the value would be cut.
    if (value.find('\0') != std::string::npos) {
      return Error{"Provider 环境变量 " + name + " 的值不能包含空字符"};
    }
  }
  return {};
}

Result<ProviderEnv> read_provider_env(const Json& value) {
  return json::read<std::map<std::string, std::string>>(value);
}

Result<void> ProviderEnvironment::apply(const ProviderEnv& env) {
  if (auto checked = validate_provider_env(env); !checked) return checked;
  std::lock_guard lock(mutex_);
  overlay_ = env;
  return {};
}

std::map<std::string, std::optional<std::string>> ProviderEnvironment::snapshot() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [name, value] : overlay_) out.emplace(name, value);
  return out;
}

ProviderEnv ProviderEnvironment::current() const {
  std::lock_guard lock(mutex_);
  return overlay_;
}

core::EnvLookup ProviderEnvironment::effective_lookup(core::EnvLookup base) const {
  return [this, base = std::move(base)](std::string_view name) -> std::optional<std::string> {
    {
      std::lock_guard lock(mutex_);
      auto it = overlay_.find(std::string(name));
      if (it != overlay_.end()) return it->second;
    }
    return base(name);
  };
}

Result<OrderedJson> provider_apply_env(ProviderEnvironment& environment, const ProviderEnv& provider_env) {
  if (auto applied = environment.apply(provider_env); !applied) return std::move(applied).take_error();
  return OrderedJson(nullptr);
}

}  // namespace quellmar::agents
