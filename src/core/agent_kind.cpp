/*
 * Keeps the names of each kind in one table indexed by the enum value and finds a kind by
 * comparing ids from that same table; both accepted JSON forms go through this lookup.
 */
#include "core/agent_kind.hpp"

namespace quellmar {

namespace {
struct KindNames {
  std::string_view id, display, status_event, message_event;
};
// Rows must follow the enum's values: grok is 2 and so reads the third row.
constexpr std::array<KindNames, 3> kNames = {{
    {"codex", "Codex", "provider-status-codex", "provider-message-codex"},
    {"cursor", "Cursor", "provider-status-cursor", "provider-message-cursor"},
    {"grok", "Grok", "provider-status-grok", "provider-message-grok"},
}};
const KindNames& names(AgentKind k) { return kNames[static_cast<std::size_t>(k)]; }
}  // namespace

std::string_view agent_kind_id(AgentKind k) { return names(k).id; }
std::string_view agent_display_name(AgentKind k) { return names(k).display; }
std::string_view provider_status_event(AgentKind k) { return names(k).status_event; }
std::string_view provider_message_event(AgentKind k) { return names(k).message_event; }

Result<AgentKind> agent_kind_from_id(std::string_view id) {
  for (auto k : kAllAgentKinds) {
    if (agent_kind_id(k) == id) return k;
  }
  return Error{json::unknown_variant(id, {"codex", "cursor", "grok"})};
}

namespace json {
Result<AgentKind> Read<AgentKind>::read(const Json& v) {
  if (v.is_string()) return agent_kind_from_id(v.get_ref<const std::string&>());
  if (!v.is_object()) return Error{invalid_type(v, "string or map")};
  // An empty object stops here, so begin() below has an entry to read.
  if (v.size() != 1) return Error{invalid_value(v, "map with a single key")};
  const auto it = v.begin();
  auto kind = agent_kind_from_id(it.key());
  // The key is judged before its value, so {"x": 1} reports the unknown id, not the wrong type.
  if (!kind) return kind;
  if (!it.value().is_null()) return Error{invalid_type(it.value(), "unit variant")};
  return kind;
}
}  // namespace json

}  // namespace quellmar
