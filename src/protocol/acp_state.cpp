/*
 * Helpers that work on the sessions held in memory: finding or creating a session, building turn
 * and item ids, and rendering sessions, turns and pages of turns as the JSON the page receives.
 * They take no lock and keep no state; the session map and its turns belong to the caller, which
 * must guard them, as the translator does with its mutex. Incoming ids and timestamps vary by
 * agent, so both are normalised here: ids are tied to their turn, times become Unix seconds.
 * Rendering copies what a turn holds at that moment, so unfinished items have to be settled before
 * the turn's final JSON is built.
 */
#include "protocol/acp_state.hpp"

#include <algorithm>
#include <limits>

#include "protocol/unfinished_items.hpp"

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
    // U+0085 and U+00A0, the no-break space.
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (t.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    const auto b2 = static_cast<unsigned char>(t[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    // In valid UTF-8 the third byte is never below 0x80, so the range U+2000..U+200A needs only
    // its upper bound.
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                            // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white space character that ends `text`, or 0.
std::size_t white_at_end(std::string_view t) {
  // No white space character is longer than three bytes. For a text ending in E3 80 80, the tails
  // of one and two bytes begin with a continuation byte and are skipped; the third begins with E3
  // and matches.
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    const std::string_view tail = t.substr(t.size() - len);
    // A tail only counts when it is a whole character: its first byte must not
    // be a continuation byte.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    // The first tail that starts a character settles the matter, white or not; looking further
    // back would take in the character before it.
    return white_at_start(tail) == len ? len : 0;
  }
  return 0;
}

Json optional_number(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

}  // namespace quellmar::protocol::acp

namespace quellmar::protocol::acp {

// The result is a view into the caller's text, so that text must outlive it. A text of nothing but
// white space comes back empty.
std::string_view trim_white(std::string_view text) {
  while (std::size_t n = white_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = white_at_end(text)) text.remove_suffix(n);
  return text;
}

// A missing key, a value that is not a string, an empty string and params that are no object all
// give the same error. The value is not trimmed.
Result<std::string> require_param(const Json& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return Error{"ACP 参数缺少 " + std::string(key)};
}

// The lines are views into `text`. A final line feed adds no empty line: "a\n\nb\n" gives "a", ""
// and "b", and an empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A carriage return goes only as part of a CRLF; one at the end of a last line without a line
    // feed is kept.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string turn_id_text(AgentKind kind, std::uint64_t n) {
  const std::string_view kind_id = agent_kind_id(kind);
  const std::string number = std::to_string(n);
  std::string id;
  id.reserve(kind_id.size() + 6 + number.size());
  id.append(kind_id).append("-turn-").append(number);
  return id;
}

// Ties an agent's item id to its turn. With turn "t-1", " call9 " becomes "t-1:call9"; a missing
// or blank id with the word "tool" becomes "t-1-tool". `out` is cleared first, so no argument may
// refer to its contents.
void compose_item_id(std::string& out, const std::string& turn_id, std::optional<std::string_view> agent_id,
                     std::string_view word) {
  out.clear();
  if (agent_id) {
    const std::string_view trimmed = trim_white(*agent_id);
    if (!trimmed.empty()) {
      // An id that already carries this turn's prefix stays as it is, so composing twice changes
      // nothing. The colon test keeps turn "t-1" from claiming "t-12:x", and the size test keeps
      // the index in range.
      if (trimmed.size() > turn_id.size() && trimmed.starts_with(turn_id) && trimmed[turn_id.size()] == ':') {
        out.append(trimmed);
        return;
      }
      out.append(turn_id).append(1, ':').append(trimmed);
      return;
    }
  }
  out.append(turn_id).append(1, '-').append(word);
}

std::string compose_item_id(const std::string& turn_id, std::optional<std::string_view> agent_id,
                            std::string_view word) {
  std::string id;
  compose_item_id(id, turn_id, agent_id, word);
  return id;
}

std::string default_preview(AgentKind kind) { return std::string(agent_display_name(kind)) + " 会话"; }

AcpSession new_session(AgentKind kind, std::string id, std::string cwd, bool history_loaded, std::uint64_t now_secs) {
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

// `cwd`, `history_loaded` and `now_secs` only fill a new session; an existing one comes back
// untouched. Callers that need those values on it must set them afterwards. The flag tells whether
// the session was created.
FoundSession get_or_create_session(AcpSessions& sessions, AgentKind kind, std::string_view id, std::string_view cwd,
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
    // An end earlier than the start counts as 0, where unsigned subtraction would wrap to a huge
    // duration. Starting at 100 and ending at 103 gives 3000 ms.
    const std::uint64_t secs = *turn.completed_at > turn.started_at ? *turn.completed_at - turn.started_at : 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    out["durationMs"] = secs > kMax / 1000 ? kMax : secs * 1000;
  } else {
    out["durationMs"] = nullptr;
  }
  return out;
}

// Returns the JSON of just the items it changed, so the caller can announce each one. The
// translator runs it before sealing the items and rendering the turn.
std::vector<Json> settle_unfinished_items(AcpTurn& turn) {
  std::vector<Json> settled;
  for (std::size_t i = 0; i < turn.items.size(); ++i) {
    // Answers and thoughts have no status: only tool calls and value items
    // can still run.
    TurnItem& item = turn.items[i];
    if (item.kind() == TurnItem::Kind::value) {
      if (settle_unfinished_item(item.value())) settled.push_back(item.value());
    } else if (item.kind() == TurnItem::Kind::written) {
      // Here the change is made on a JSON copy, so the new text has to be stored back, or the turn
      // would go on showing the item as running.
      Json value = item.to_json();
      if (!settle_unfinished_item(value)) continue;
      std::string text;
      json::append_value(text, value);
      turn.items.set_text(item, text);
      settled.push_back(std::move(value));
    }
  }
  return settled;
}

Json thread_json(const AcpSession& session, AgentKind kind, ThreadTurns shown_turns) {
  Json out = Json::object();
  out["id"] = session.id;
  out["provider"] = std::string(agent_kind_id(kind));
  out["preview"] = session.preview;
  out["name"] = session.name ? Json(*session.name) : Json(nullptr);
  out["cwd"] = session.cwd;
  out["createdAt"] = session.created_at;
  out["updatedAt"] = session.updated_at;
  out["recencyAt"] = session.updated_at;
  // A replayed history is the past: the agent does no work while it replays,
  // and the turn being replayed ends with the load.
  const bool replaying = session.history_loading;
  out["status"] = Json{{"type", session.active_turn_id && !replaying ? "active" : "idle"}};
  out["availableCommands"] = Json(session.available_commands);
  Json turns = Json::array();
  std::size_t from = 0;
  if (shown_turns == ThreadTurns::newest && !session.turns.empty()) from = session.turns.size() - 1;
  if (shown_turns == ThreadTurns::none) from = session.turns.size();
  for (std::size_t i = from; i < session.turns.size(); ++i) {
    const AcpTurn& turn = session.turns[i];
    Json shown = turn_json(turn);
    // Only the copy sent out is changed. The stored turn stays in progress until the load is
    // answered, so `completedAt` can still be null here.
    if (replaying && turn.status == "inProgress") shown["status"] = "completed";
    turns.push_back(std::move(shown));
  }
  out["turns"] = std::move(turns);
  return out;
}

// Gives one page of turns, or nothing when the cursor is not a string or names no turn of this
// session. With turns A, B, C, D, newest first and a limit of 2, the first page is D, C with the
// cursor B; asking with B gives B, A and a null cursor.
std::optional<Json> turn_page(const AcpSession& session, const Json& params) {
  // Anything but "asc", a missing value included, means newest first.
  const bool newest_first = member_str(params, "sortDirection") != "asc";
  std::size_t limit = kDefaultTurnPage;
  // Parsed or built, signed or not: 0 and below ask for nothing usable.
  if (const Json* asked = member(params, "limit"); asked != nullptr && asked->is_number_integer()) {
    // The sign is tested before the unsigned read: -5 would otherwise turn into a huge number and
    // be granted the largest page.
    const bool positive = asked->is_number_unsigned() || asked->get<std::int64_t>() > 0;
    const auto n = positive ? asked->get<std::uint64_t>() : 0;
    if (n > 0) limit = static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxTurnPage));
  }

  const auto& turns = session.turns;
  const std::size_t count = turns.size();
  // `start` is the place of the first turn the page gives, counted in the
  // page's own order (0 = the newest when newest first).
  std::size_t start = 0;
  const Json* cursor = member(params, "cursor");
  if (cursor != nullptr && !cursor->is_null()) {
    if (!cursor->is_string()) return std::nullopt;
    const auto& id = cursor->get_ref<const std::string&>();
    // Looked for in the page's order: a scan of a few thousand ids is far
    // cheaper than the page's turns it precedes.
    std::size_t place = count;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = newest_first ? count - 1 - k : k;
      if (turns[i].id == id) {
        place = k;
        break;
      }
    }
    if (place == count) return std::nullopt;
    start = place;
  }
  const std::size_t end = std::min(count, start + limit);
  auto at = [&](std::size_t k) -> const AcpTurn& { return turns[newest_first ? count - 1 - k : k]; };
  Json data = Json::array();
  for (std::size_t k = start; k < end; ++k) data.push_back(turn_json(at(k)));
  Json out = Json::object();
  out["data"] = std::move(data);
  // The cursor is the id of the first turn left out, and the next page begins with that turn.
  // Being an id and not an index, it keeps its place when new turns are added.
  out["nextCursor"] = end < count ? Json(at(end).id) : Json(nullptr);
  return out;
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Division rounds toward zero, so negative years are shifted first to land in the right 400-year
  // era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 2025-03-04:
  // era 5, year 25 of it, day 3 of the year, so 730485 + 9134 - 719468 = 20151.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "2025-03-04T05:06:07Z", with optional fractions of a second and an offset
// ("+08:00", "-0130") in place of "Z": Unix seconds.
std::optional<std::uint64_t> iso8601_seconds(std::string_view t) {
  // The reading position, shared by both lambdas below; each moves it only when it succeeds.
  std::size_t at = 0;
  auto number = [&](std::size_t digits) -> std::optional<unsigned> {
    if (at + digits > t.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = t[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    at += digits;
    return v;
  };
  auto expect = [&](std::string_view any_of) {
    if (at >= t.size() || any_of.find(t[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto year = number(4);
  if (!year || !expect("-")) return std::nullopt;
  const auto month = number(2);
  if (!month || !expect("-")) return std::nullopt;
  const auto day = number(2);
  if (!day || !expect("Tt ")) return std::nullopt;
  const auto hour = number(2);
  if (!hour || !expect(":")) return std::nullopt;
  const auto minute = number(2);
  if (!minute || !expect(":")) return std::nullopt;
  const auto second = number(2);
  if (!second) return std::nullopt;
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Fractions are dropped, not rounded, but a separator without digits is refused.
  if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
    ++at;
    const std::size_t first = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const std::int64_t sign = t[at] == '-' ? -1 : 1;
    ++at;
    const auto oh = number(2);
    if (!oh) return std::nullopt;
    if (at < t.size() && t[at] == ':') ++at;
    const auto om = number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted later to reach UTC: 08:00:00+08:00 less 28800 seconds is 00:00:00Z.
    offset = sign * (static_cast<std::int64_t>(*oh) * 3600 + static_cast<std::int64_t>(*om) * 60);
  } else {
    return std::nullopt;  // a time without its zone names no instant
  }
  if (at != t.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + static_cast<std::int64_t>(*hour) * 3600 +
                               static_cast<std::int64_t>(*minute) * 60 + *second - offset;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

// Takes a number, a string of digits or an ISO 8601 string and gives Unix seconds. Null, negative,
// fractional and unreadable values give nothing, which lets a caller try another field.
std::optional<std::uint64_t> session_timestamp(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> taken;
  // Unsigned values also count as integers, so they are tested first; read as signed, those above
  // the signed range would be lost.
  if (value->is_number_unsigned()) {
    taken = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) taken = static_cast<std::uint64_t>(v);
  } else if (value->is_string()) {
    std::string_view t = trim_white(value->get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    if (t.find_first_not_of("0123456789") != std::string_view::npos) return iso8601_seconds(t);
    std::uint64_t v = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, so a string too long for 64 bits is refused and never wraps.
      if (v > (kMax - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
    taken = v;
  }
  // Larger values are taken as milliseconds: 1741046400000 becomes 1741046400, while 1741046400
  // stays as it is.
  if (taken && *taken > 1'000'000'000'000ULL) *taken /= 1000;
  return taken;
}

}  // namespace quellmar::protocol::acp
