#include "protocol/acp_state.hpp"

#include <limits>

namespace quellmar::protocol::acp {

namespace {

// Length of the Unicode White_Space character at the start of `text`, or 0.
// Agents and users write Chinese text, so the ideographic space counts too.
std::size_t white_at_start(std::string_view t) {
  if (t.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (t.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (t.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    const auto b2 = static_cast<unsigned char>(t[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                            // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white space character that ends `text`, or 0.
std::size_t white_at_end(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    const std::string_view tail = t.substr(t.size() - len);
    // A tail only counts when it is a whole character: its first byte must not
    // be a continuation byte.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    return white_at_start(tail) == len ? len : 0;
  }
  return 0;
}

Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

}  // namespace quellmar::protocol::acp

namespace quellmar::protocol {

namespace {

const std::string* string_id(const Json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("id");
  return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool has_type(const Json& item, std::string_view type) {
  if (!item.is_object()) return false;
  auto it = item.find("type");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

TurnItems::TurnItems(std::initializer_list<Json> items) {
  for (const Json& item : items) push(item);
}

const Json* TurnItems::find(std::string_view id) const {
  // Streamed text mostly goes on in the last item: while no id is held twice,
  // the last item holding the id is also the first.
  if (!repeated_id_ && !items_.empty()) {
    const std::string* last = string_id(items_.back());
    if (last != nullptr && *last == id) return &items_.back();
  }
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &items_[it->second];
}

Json* TurnItems::find(std::string_view id) { return const_cast<Json*>(static_cast<const TurnItems&>(*this).find(id)); }

Json* TurnItems::user_message(std::string_view id) {
  if (Json* item = find(id); item != nullptr && has_type(*item, "userMessage")) {
    // The first userMessage with this id: an earlier item of another type
    // holding the id hides nothing, since ids of one turn are unique.
    return item;
  }
  return first_user_ == kNone ? nullptr : &items_[first_user_];
}

void TurnItems::count(const Json& item, int sign) {
  if (has_type(item, "reasoning") && string_id(item) != nullptr) {
    reasoning_ = sign > 0 ? reasoning_ + 1 : reasoning_ - 1;
  }
}

void TurnItems::reindex_user_messages() {
  first_user_ = kNone;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (has_type(items_[i], "userMessage")) {
      first_user_ = i;
      break;
    }
  }
}

Json& TurnItems::push(Json item) {
  const std::size_t place = items_.size();
  count(item, +1);
  if (first_user_ == kNone && has_type(item, "userMessage")) first_user_ = place;
  items_.push_back(std::move(item));
  if (const std::string* id = string_id(items_.back())) {
    if (!index_.try_emplace(*id, place).second) repeated_id_ = true;
  }
  return items_.back();
}

void TurnItems::upsert(Json item) {
  const std::string* id = string_id(item);
  auto it = index_.find(id != nullptr ? std::string_view(*id) : std::string_view());
  if (it == index_.end()) {
    push(std::move(item));
    return;
  }
  Json& target = items_[it->second];
  count(target, -1);
  count(item, +1);
  const bool user_before = has_type(target, "userMessage");
  target = std::move(item);
  if (user_before != has_type(target, "userMessage")) reindex_user_messages();
}

Json TurnItems::to_json() const { return Json(items_); }

}  // namespace quellmar::protocol

namespace quellmar::protocol::acp {

std::string_view trim_white(std::string_view text) {
  while (std::size_t n = white_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = white_at_end(text)) text.remove_suffix(n);
  return text;
}

Result<std::string> require_param(const Json& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return Error{"ACP 参数缺少 " + std::string(key)};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string turn_id_text(ProviderKind kind, std::uint64_t n) {
  const std::string_view kind_id = provider_id(kind);
  const std::string number = std::to_string(n);
  std::string id;
  id.reserve(kind_id.size() + 6 + number.size());
  id.append(kind_id).append("-turn-").append(number);
  return id;
}

std::string compose_item_id(const std::string& turn_id, std::optional<std::string_view> agent_id,
                            std::string_view word) {
  std::string id;
  if (agent_id) {
    const std::string_view trimmed = trim_white(*agent_id);
    if (!trimmed.empty()) {
      if (trimmed.size() > turn_id.size() && trimmed.starts_with(turn_id) && trimmed[turn_id.size()] == ':') {
        return std::string(trimmed);
      }
      id.reserve(turn_id.size() + 1 + trimmed.size());
      id.append(turn_id).append(1, ':').append(trimmed);
      return id;
    }
  }
  id.reserve(turn_id.size() + 1 + word.size());
  id.append(turn_id).append(1, '-').append(word);
  return id;
}

std::string default_preview(ProviderKind kind) { return std::string(provider_display_name(kind)) + " 会话"; }

AcpSession new_session(ProviderKind kind, std::string id, std::string cwd, bool history_loaded,
                       std::uint64_t now_secs) {
  AcpSession s;
  s.id = std::move(id);
  s.cwd = std::move(cwd);
  s.preview = default_preview(kind);
  s.created_at = now_secs;
  s.updated_at = now_secs;
  s.history_loaded = history_loaded;
  return s;
}

AcpSession* find_session(AcpSessions& sessions, std::string_view id) {
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : &it->second;
}

FoundSession get_or_create_session(AcpSessions& sessions, ProviderKind kind, std::string_view id, std::string_view cwd,
                                   bool history_loaded, std::uint64_t now_secs) {
  if (AcpSession* existing = find_session(sessions, id)) return {*existing, false};
  auto [it, inserted] =
      sessions.emplace(std::string(id), new_session(kind, std::string(id), std::string(cwd), history_loaded, now_secs));
  return {it->second, inserted};
}

Json turn_json(const AcpTurn& turn) {
  Json out = Json::object();
  out["id"] = turn.id;
  out["items"] = turn.items.to_json();
  out["status"] = turn.status;
  out["error"] = turn.error ? *turn.error : Json(nullptr);
  out["startedAt"] = turn.started_at;
  out["completedAt"] = optional_number(turn.completed_at);
  if (turn.completed_at) {
    const std::uint64_t secs = *turn.completed_at > turn.started_at ? *turn.completed_at - turn.started_at : 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    out["durationMs"] = secs > kMax / 1000 ? kMax : secs * 1000;
  } else {
    out["durationMs"] = nullptr;
  }
  return out;
}

Json thread_json(const AcpSession& session, ProviderKind kind) {
  Json out = Json::object();
  out["id"] = session.id;
  out["provider"] = std::string(provider_id(kind));
  out["preview"] = session.preview;
  out["name"] = session.name ? Json(*session.name) : Json(nullptr);
  out["cwd"] = session.cwd;
  out["createdAt"] = session.created_at;
  out["updatedAt"] = session.updated_at;
  out["recencyAt"] = session.updated_at;
  out["status"] = Json{{"type", session.active_turn_id ? "active" : "idle"}};
  out["availableCommands"] = Json(session.available_commands);
  Json turns = Json::array();
  for (const auto& turn : session.turns) turns.push_back(turn_json(turn));
  out["turns"] = std::move(turns);
  return out;
}

std::optional<std::uint64_t> session_timestamp(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> taken;
  if (value->is_number_unsigned()) {
    taken = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) taken = static_cast<std::uint64_t>(v);
  } else if (value->is_string()) {
    std::string_view t = trim_white(value->get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (v > (kMax - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
    taken = v;
  }
  if (taken && *taken > 1'000'000'000'000ULL) *taken /= 1000;
  return taken;
}

}  // namespace quellmar::protocol::acp
