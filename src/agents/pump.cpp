#include "agents/pump.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <variant>

#include <cstdio>

#include "agents/correlation.hpp"
#include "agents/push_decision.hpp"
#include "agents/text_summary.hpp"
#include "core/event_slices.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/spare_pool.hpp"
#include "core/text.hpp"
#include "protocol/acp_line.hpp"

static_assert(std::is_same_v<quellmar::agents::ReadUpdate, quellmar::protocol::acp::LineUpdate>);

namespace quellmar::agents {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Requests an agent sends to the user that wait for an answer.
bool is_stored_request_method(std::string_view method) {
  return method.ends_with("/requestApproval") || method == "mcpServer/elicitation/request" ||
         method == "item/tool/requestUserInput";
}

// A response: completes its waiting request. Gives the translator's
// notifications for the page, if any.
awaitable<std::vector<Json>> complete_response(const AgentContext& ctx, AgentKind kind, const Json& message) {
  const Json* id = member(message, "id");
  if (id == nullptr) co_return std::vector<Json>{};
  const std::string key = value_to_text(*id);
  auto entry = co_await take_pending_provider_request(*ctx.hub, key);
  if (!entry) {
    // Late (timed out), or a paired device's: a conversation a device's
    // request took up is held by the process it went to.
    if (kind == AgentKind::codex) ctx.hub->holders.device_answered(kind, message);
    co_return std::vector<Json>{};
  }

  protocol::ResponseOutcome outcome;
  if (const Json* error = member(message, "error")) {
    outcome = provider_error_text(*error, entry->kind);
  } else {
    outcome = optional_value_clone(message, "result").value_or(Json(nullptr));
    if (entry->kind == AgentKind::codex) {
      ctx.hub->holders.answered(entry->kind, entry->method, entry->params, std::get<Json>(outcome), entry->process);
    }
  }
  protocol::TranslatedResponse translated =
      ctx.hub->translator(entry->kind).translate_response(entry->method, entry->params, std::move(outcome));
  co_await note_kept_session(*ctx.runtime, *ctx.hub, entry->kind, entry->method, entry->params, message);
  if (auto* result = std::get_if<Json>(&translated.result)) {
    entry->completion.send(std::move(*result));
  } else {
    entry->completion.send(Error{std::move(std::get<std::string>(translated.result))});
  }
  co_return std::move(translated.notifications);
}

// Whether keep_server_request has anything to do with the message.
bool touches_server_requests(const Json& message) {
  const auto method = member_str(message, "method");
  return method && (*method == "serverRequest/resolved" || is_stored_request_method(*method));
}

awaitable<void> keep_server_request(const AgentContext& ctx, AgentKind kind, const Json& message) {
  const auto method = member_str(message, "method");
  if (!method) co_return;
  if (*method == "serverRequest/resolved") {
    const Json* params = member(message, "params");
    const Json* request_id = params != nullptr ? member(*params, "requestId") : nullptr;
    if (request_id == nullptr) co_return;
    auto stored = co_await ctx.hub->server_requests.lock();
    stored->erase(server_request_key(kind, *request_id));
  } else if (is_stored_request_method(*method)) {
    const Json* id = member(message, "id");
    if (id == nullptr) co_return;
    auto stored = co_await ctx.hub->server_requests.lock();
    stored->insert_or_assign(server_request_key(kind, *id), PendingServerRequest{message, kind});
  }
}

// The conversation of a "turn/completed" whose turn completed normally.
std::optional<std::string> completed_thread(const Json& message) {
  if (member_str(message, "method") != std::optional<std::string_view>("turn/completed")) return std::nullopt;
  const Json* params = member(message, "params");
  if (params == nullptr) return std::nullopt;
  const Json* turn = member(*params, "turn");
  if (turn == nullptr || member_str(*turn, "status") != std::optional<std::string_view>("completed")) {
    return std::nullopt;
  }
  auto thread = member_str(*params, "threadId");
  return thread ? std::optional<std::string>(std::string(*thread)) : std::nullopt;
}

// Keeps the hub's list of running items up to date with what the page hears.
void note_running_item(ProviderHub& hub, AgentKind kind, std::string_view method, const Json& params) {
  const auto thread = member_str(params, "threadId");
  const auto turn_id = member_str(params, "turnId");
  const Json* item = member(params, "item");
  if (!thread || !turn_id || item == nullptr) return;
  if (method == "item/started") {
    hub.running_turns.item_started(kind, *thread, *turn_id, *item);
  } else if (const auto item_id = member_str(*item, "id")) {
    hub.running_turns.item_completed(kind, *thread, *turn_id, *item_id);
  }
}

// Keeps the hub's list of running turns up to date with what the page hears.
void note_running_turn(ProviderHub& hub, AgentKind kind, const Json& message) {
  const auto method = member_str(message, "method");
  if (!method) return;
  const bool item = *method == "item/started" || *method == "item/completed";
  if (!item && *method != "turn/started" && *method != "turn/completed") return;
  const Json* params = member(message, "params");
  if (params == nullptr) return;
  if (item) return note_running_item(hub, kind, *method, *params);
  const auto thread = member_str(*params, "threadId");
  const Json* turn = member(*params, "turn");
  const auto turn_id = turn != nullptr ? member_str(*turn, "id") : std::nullopt;
  if (!thread || !turn_id) return;
  if (*method == "turn/started") {
    hub.running_turns.started(kind, std::string(*thread), std::string(*turn_id));
  } else {
    hub.running_turns.completed(kind, *thread, *turn_id);
  }
}

// Where the output reader's relay gathers the page's texts of a line it
// handles: with those of the lines around it, handed to the page together.
class PageGathering {
 public:
  virtual ~PageGathering() = default;
  // The page's text of a message, after everything gathered so far.
  virtual void gather(std::string_view text) = 0;
  // Hands what was gathered to the page and to the devices now: something
  // that has to reach them after it (a queue's change) comes next.
  virtual void hand_over() = 0;
};

// Steps that every message for the page goes through, in this order: the
// unread mark (awaited, so the queue's change comes first), the push hand-off
// and the event. `raw`, when given, is the message's own valid JSON text:
// the event carries it as it is instead of writing the value out again.
// With `gathering`, the event's text is gathered there instead of emitted.
void deliver_now(const AgentContext& ctx, AgentKind kind, const Json& message, std::optional<std::string_view> raw,
                 PageGathering* gathering);

awaitable<void> deliver(const AgentContext& ctx, AgentKind kind, const Json& message,
                        std::optional<std::string_view> raw = std::nullopt, PageGathering* gathering = nullptr) {
  if (auto thread = completed_thread(message); thread && ctx.hooks && ctx.hooks->mark_thread_unread) {
    if (gathering != nullptr) gathering->hand_over();
    co_await ctx.hooks->mark_thread_unread(std::move(*thread));
  }
  deliver_now(ctx, kind, message, raw, gathering);
}

// What deliver does once nothing is left to wait for: for every message but a
// completed turn, all of it.
void deliver_now(const AgentContext& ctx, AgentKind kind, const Json& message, std::optional<std::string_view> raw,
                 PageGathering* gathering) {
  note_running_turn(*ctx.hub, kind, message);
  if (ctx.hooks && ctx.hooks->push) {
    if (auto push = push_decision(kind, message)) ctx.hooks->push->trigger(std::move(*push));
  }
  if (gathering != nullptr) {
    gathering->gather(raw ? *raw : std::string_view(json::to_text(message)));
  } else if (raw) {
    ctx.events->emit_text(provider_message_event(kind), std::string(*raw));
  } else {
    ctx.events->emit(provider_message_event(kind), message);
  }
}

// A parsed agent message. `raw` is its own text when that is known to be
// valid JSON; `reply` is the runtime's sender for answers the translator
// gives the agent at once; `gathering` is where the output reader's relay
// gathers the page's texts.
awaitable<void> handle_parsed(const AgentContext& ctx, AgentKind kind, Json& message, MessageOrigin origin,
                              std::optional<std::string_view> raw, SenderSlot* reply,
                              PageGathering* gathering = nullptr) {
  if (!message.is_object()) co_return;
  const Json* method = member(message, "method");
  const auto method_text = member_str(message, "method");

  // This application's own methods may come only from another desktop of
  // ours; a local agent must not be able to rewrite the page's queue, whether
  // it sends them as notifications or as requests.
  if (origin != MessageOrigin::linked_desktop && method_text && method_text->starts_with("quellmar/")) co_return;

  if (method_text == std::optional<std::string_view>("quellmar/queue/changed")) {
    const Json* params = member(message, "params");
    const Json* snapshot = params != nullptr ? member(*params, "snapshot") : nullptr;
    if (snapshot != nullptr && ctx.hooks && ctx.hooks->linked_queue_changed) ctx.hooks->linked_queue_changed(*snapshot);
    co_return;
  }

  if (method != nullptr) {
    auto translated = ctx.hub->translator(kind).translate_incoming_message(std::move(message));
    // Refused at once, unless a paired device or another desktop listens:
    // each runs its own translator, and the conversation this desktop does
    // not know may be one of theirs, which they answer for themselves.
    if (translated.agent_reply && reply != nullptr && ctx.device_events.receiver_count() == 0) {
      // A runtime that has gone meanwhile needs no answer.
      Json& answer = *translated.agent_reply;
      if (kind != AgentKind::codex) answer["jsonrpc"] = "2.0";
      (void)co_await answer_provider_now(*reply, answer);
    }
    for (const Json& earlier : translated.page_before) deliver_now(ctx, kind, earlier, std::nullopt, gathering);
    if (!translated.page) co_return;
    if (touches_server_requests(*translated.page)) co_await keep_server_request(ctx, kind, *translated.page);
    // Codex speaks the page's protocol: its message passes unchanged, so its
    // own text is what the page gets.
    const std::optional<std::string_view> own_text = kind == AgentKind::codex ? raw : std::nullopt;
    if (completed_thread(*translated.page)) {
      co_await deliver(ctx, kind, *translated.page, own_text, gathering);
    } else {
      deliver_now(ctx, kind, *translated.page, own_text, gathering);
    }
    co_return;
  }

  // A request waiting for this answer may reply to the page at once: the
  // lines before it reach the page first. The translator's notifications
  // skip the request bookkeeping: none is an agent request.
  if (gathering != nullptr) gathering->hand_over();
  std::vector<Json> notifications = co_await complete_response(ctx, kind, message);
  for (const Json& notification : notifications) co_await deliver(ctx, kind, notification, std::nullopt, gathering);
}

}  // namespace

awaitable<void> deliver_page_message(const AgentContext& ctx, AgentKind kind, const Json& message) {
  co_await deliver(ctx, kind, message);
}

std::string provider_error_text(const Json& error, AgentKind kind) {
  static constexpr std::string_view kFailed = "Provider 请求失败";
  if (!error.is_object()) return std::string(kFailed);
  const std::string msg(member_str(error, "message").value_or(kFailed));

  const Json* data = member(error, "data");
  std::optional<std::string> detail;
  bool looks_at_code = false;
  if (data != nullptr && data->is_object()) {
    looks_at_code = true;
    // ACP agents put their own reason under "details" ("No previous sessions
    // found for this project.") beside a bare "Internal error".
    auto found = member_str(*data, "detail");
    if (!found) found = member_str(*data, "message");
    if (!found) found = member_str(*data, "details");
    if (found) detail = std::string(trim_unicode(*found));
  } else if (data != nullptr && data->is_string()) {
    looks_at_code = true;
    detail = std::string(trim_unicode(data->get_ref<const std::string&>()));
  }
  if (detail && detail->empty()) detail.reset();

  std::optional<std::string> code;
  if (looks_at_code) {
    const Json* c = member(error, "code");
    if (c != nullptr && c->is_string()) {
      code = c->get<std::string>();
    } else if (c != nullptr && c->is_number_integer()) {
      code = c->dump();  // decimal, with "-" for a negative one
    }
  }

  const bool internal = equals_ignore_ascii_case(msg, "internal error");
  // The advice about Grok's key helps only with Grok: another agent's
  // failure is told in its own words.
  const bool grok = kind == AgentKind::grok;
  if (detail) {
    const std::string lower = ascii_lower(*detail);
    if (grok && (lower.find("api key") != std::string::npos || lower.find("incorrect api") != std::string::npos ||
                 lower.find("invalid api") != std::string::npos)) {
      return "Grok API Key 无效：" + *detail + "。请检查 Provider → Grok 中注入的 XAI_API_KEY 后重连";
    }
    if (internal) return code ? *detail + " (" + *code + ")" : *detail;
    return code ? msg + " (" + *code + ": " + *detail + ")" : msg + " (" + *detail + ")";
  }
  if (internal && grok) return "Grok 内部错误：请检查 XAI_API_KEY 是否有效，或查看会话中的失败详情";
  return code ? msg + " (" + *code + ")" : msg;
}

std::string wrap_provider_packet(AgentKind kind, const Result<Json>& parsed, std::string_view text) {
  if (!parsed) return std::string(text);
  Json envelope = Json::object();
  envelope["__quellmarProvider"] = agent_kind_id(kind);
  envelope["packet"] = parsed.value();
  return json::to_text(envelope);
}

std::string wrap_provider_packet(AgentKind kind, std::string_view text) {
  return wrap_provider_packet(kind, json::parse(text), text);
}

awaitable<void> handle_provider_message(const AgentContext& ctx, AgentKind kind, std::string_view text,
                                        MessageOrigin origin) {
  Result<Json> parsed = json::parse(text);
  co_await handle_provider_message(ctx, kind, std::move(parsed), origin);
}

awaitable<void> handle_provider_message(const AgentContext& ctx, AgentKind kind, Result<Json> parsed,
                                        MessageOrigin origin) {
  if (!parsed) co_return;
  co_await handle_parsed(ctx, kind, parsed.value(), origin, std::nullopt, nullptr);
}

namespace {

// {"__quellmarProvider":"<kind>","packet": , what comes before a packet's
// text in its envelope (a "}" after it).
std::string_view packet_head(AgentKind kind) {
  static const auto heads = [] {
    std::array<std::string, kAllAgentKinds.size()> made;
    for (AgentKind each : kAllAgentKinds) {
      made[static_cast<std::size_t>(each)] =
          std::string(R"({"__quellmarProvider":")") + std::string(agent_kind_id(each)) + R"(","packet":)";
    }
    return made;
  }();
  return heads[static_cast<std::size_t>(kind)];
}

}  // namespace

void append_valid_packet(std::string& out, AgentKind kind, std::string_view text) {
  const std::string_view head = packet_head(kind);
  out.reserve(out.size() + head.size() + text.size() + 1);
  out.append(head).append(text).append(1, '}');
}

std::string wrap_valid_packet(AgentKind kind, std::string_view text) {
  std::string out;
  append_valid_packet(out, kind, text);
  return out;
}

std::string_view json_value_text(std::string_view text) {
  // A plain loop: the value nearly always starts and ends the line.
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t first = 0;
  while (first < text.size() && white(text[first])) ++first;
  std::size_t end = text.size();
  while (end > first && white(text[end - 1])) --end;
  return text.substr(first, end - first);
}

// ---- the output reader's road ----------------------------------------------

struct AheadLineParser {
  protocol::acp::LineParser parser;
};

namespace {

// Line parsers kept from one reader to the next (an agent connected again,
// another kind): the buffers a parser fills with its first runs are reused
// rather than fresh memory for every runtime. Never destroyed: a reader may
// end at exit.
class SpareLineParsers {
 public:
  static SpareLineParsers& kept() {
    static auto* spares = new SpareLineParsers();
    return *spares;
  }
  std::unique_ptr<AheadLineParser> take() {
    if (auto parser = spare_.take()) return std::move(*parser);
    return std::make_unique<AheadLineParser>();
  }
  void give_back(std::unique_ptr<AheadLineParser> parser) {
    if (!parser) return;
    parser->parser.end_block();
    spare_.give_back(std::move(parser));
  }

 private:
  // The parsers of two runtimes and more.
  core::SparePool<std::unique_ptr<AheadLineParser>> spare_{8};
};

}  // namespace

struct LineRelay::Peeker {
  Peeker() : kept(SpareLineParsers::kept().take()), parser(kept->parser) {}
  Peeker(const Peeker&) = delete;
  Peeker& operator=(const Peeker&) = delete;
  ~Peeker() { SpareLineParsers::kept().give_back(std::move(kept)); }
  std::unique_ptr<AheadLineParser> kept;
  protocol::acp::LineParser& parser;
};

// A handled line's page texts join the relay's own, so that a block costs
// the page one hand-over however many of its lines are handled.
struct LineRelay::Gathering final : PageGathering {
  LineRelay* relay = nullptr;
  const AgentContext* ctx = nullptr;
  void gather(std::string_view text) override { relay->add_page_text(text); }
  void hand_over() override { relay->flush(*ctx); }
};

namespace {

using protocol::acp::LinePeek;

static_assert(protocol::acp::LineParser::kPadding <= core::LineBlock::kPadding,
              "lines are parsed in place in the reader's block");

// Notifications of Codex that need no more than passing on: everything but
// those the pump itself reads (running turns and their items, unread marks,
// pushes, resolved requests) and this application's own.
bool passes_straight_through(std::string_view method) {
  return method != "turn/started" && method != "turn/completed" && method != "item/started" &&
         method != "item/completed" && method != "error" && method != "serverRequest/resolved" &&
         !method.starts_with("quellmar/");
}

// A Codex line that goes to the page as it is: a valid object, a notification
// the pump has no use for.
bool straight_notification(const LinePeek& peek) {
  return peek.valid && peek.object && peek.method && !peek.has_id && passes_straight_through(*peek.method);
}

// `text` copied to the end of `arena`, which has room for it.
std::string_view keep(std::string& arena, std::string_view text) {
  const std::size_t at = arena.size();
  arena.append(text);
  return std::string_view(arena).substr(at, text.size());
}

}  // namespace

LineRelay::LineRelay(AgentKind kind, std::shared_ptr<SenderSlot> reply)
    : kind_(kind),
      reply_(std::move(reply)),
      peeker_(std::make_unique<Peeker>()),
      gathering_(std::make_unique<Gathering>()) {}

LineRelay::~LineRelay() = default;
LineRelay::LineRelay(LineRelay&&) noexcept = default;

void LineRelay::flush(const AgentContext& ctx) {
  if (!envelopes_.empty()) envelopes_.publish(ctx.device_events);
  hand_over_page_texts(ctx);
}

struct LineRelay::PageTextPool {
  // Texts kept for reuse, at most this many, none larger than this.
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kKeptCapacity = 4 * 1024 * 1024;
  std::mutex mutex;
  std::vector<std::unique_ptr<std::string>> spare;
  // The room of the text given back last: a text made while all are out starts
  // with as much, instead of growing to it copy by copy.
  std::size_t room = 0;

  std::unique_ptr<std::string> take() {
    std::unique_lock lock(mutex);
    if (spare.empty()) {
      const std::size_t made_with = room;
      lock.unlock();
      auto text = std::make_unique<std::string>();
      text->reserve(made_with);
      return text;
    }
    std::unique_ptr<std::string> text = std::move(spare.back());
    spare.pop_back();
    text->clear();
    return text;
  }
  // Called on whichever thread lets go of the text last.
  void give_back(std::unique_ptr<std::string> text) {
    if (text->capacity() > kKeptCapacity) return;
    std::lock_guard lock(mutex);
    room = text->capacity();
    if (spare.size() < kKept) spare.push_back(std::move(text));
  }
};

namespace {

// The page texts every relay writes into: a relay that starts (an agent
// connected again, another kind) writes into the texts those before it gave
// back rather than into fresh memory. Never destroyed: the page may let go
// of a text at exit.
template <class Pool>
const std::shared_ptr<Pool>& kept_page_texts() {
  static const auto* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

}  // namespace

std::string& LineRelay::page_text() {
  if (!page_text_) {
    if (!page_pool_) page_pool_ = kept_page_texts<PageTextPool>();
    page_text_ = page_pool_->take();
  }
  return *page_text_;
}

void LineRelay::add_written_page_text() { page_slices_.push_back(PageSlice{nullptr, page_text_->size()}); }

bool LineRelay::lent(std::string_view text) const {
  // Compared as addresses: `text` may lie anywhere.
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  const auto begin = reinterpret_cast<std::uintptr_t>(lent_lines_.data());
  return lent_keeper_ && at >= begin && at + text.size() <= begin + lent_lines_.size();
}

void LineRelay::add_page_text(std::string_view text) {
  if (lent(text)) {
    page_slices_.push_back(PageSlice{text.data(), text.size()});
    return;
  }
  page_text().append(text);
  add_written_page_text();
}

void LineRelay::begin_block(std::shared_ptr<const void> keeper, std::string_view lines) {
  lent_keeper_ = std::move(keeper);
  lent_lines_ = lines;
}

namespace {

// What the page's events of one hand-over hold: the text written for them
// (back to its pool when the page lets go) and the block their other slices
// are of.
template <class Pool>
struct PageTexts {
  std::unique_ptr<std::string> written;
  std::shared_ptr<const void> lines;
  std::shared_ptr<Pool> pool;
  PageTexts(std::unique_ptr<std::string> w, std::shared_ptr<const void> l, std::shared_ptr<Pool> p)
      : written(std::move(w)), lines(std::move(l)), pool(std::move(p)) {}
  PageTexts(const PageTexts&) = delete;
  PageTexts& operator=(const PageTexts&) = delete;
  ~PageTexts() { pool->give_back(std::move(written)); }
};

}  // namespace

void LineRelay::hand_over_page_texts(const AgentContext& ctx) {
  if (page_slices_.empty()) return;
  page_text();  // the owner below points at a text even when all are slices
  const std::string_view whole = *page_text_;
  page_views_.clear();
  bool any_lent = false;
  std::size_t begin = 0;
  for (const PageSlice& slice : page_slices_) {
    if (slice.lent != nullptr) {
      page_views_.emplace_back(slice.lent, slice.end);
      any_lent = true;
      continue;
    }
    page_views_.push_back(whole.substr(begin, slice.end - begin));
    begin = slice.end;
  }
  page_slices_.clear();
  // The page keeps the texts for as long as it holds any of the events.
  auto texts =
      std::make_shared<PageTexts<PageTextPool>>(std::move(page_text_), any_lent ? lent_keeper_ : nullptr, page_pool_);
  const std::shared_ptr<const std::string> owner(texts, texts->written.get());
  core::emit_slices(*ctx.events, provider_message_event(kind_), owner, page_views_);
}

void LineRelay::end_block(const AgentContext& ctx) {
  hand_over_page_texts(ctx);
  lent_keeper_.reset();
  lent_lines_ = {};
}

void LineRelay::add_envelope(const AgentContext& ctx, std::string_view value) {
  if (ctx.device_events.receiver_count() == 0) return;
  if (lent(value)) {
    envelopes_.add(ctx.device_events, lent_keeper_, {packet_head(kind_), value, "}"});
    return;
  }
  append_valid_packet(envelopes_.next(), kind_, value);
  envelopes_.add(ctx.device_events);
}

LineRelay::Step LineRelay::relay_now(const AgentContext& ctx, std::string_view line) {
  pending_.reset();
  pending_raw_.reset();
  const LinePeek peek = peeker_->parser.peek(line);
  if (!peek.valid) {
    // Not JSON, or not checked: the reader's own rules first, then the
    // general road, which writes what it sends from the parsed value.
    if (!is_valid_utf8(line)) return Step::refused;
    if (is_blank(line)) return Step::done;
    auto parsed = json::parse(line);
    if (!parsed && (parsed.error_kind() == ErrorKind::too_deep || parsed.error_kind() == ErrorKind::too_large)) {
      std::fprintf(stderr, "quellmar: %s message dropped: %s\n", std::string(agent_kind_id(kind_)).c_str(),
                   parsed.error().c_str());
    }
    if (ctx.device_events.receiver_count() > 0) {
      envelopes_.next() = wrap_provider_packet(kind_, parsed, line);
      envelopes_.add(ctx.device_events);
    }
    if (!parsed) return Step::done;
    pending_ = std::move(parsed).value();
    return Step::handle;
  }
  // Valid JSON is valid UTF-8 and never blank. Devices get the agent's own
  // words before any translation; with no device listening the envelope
  // would be dropped unread, so it is not even made.
  const std::string_view value = json_value_text(line);
  add_envelope(ctx, value);
  if (!peek.object) return Step::done;
  if (kind_ == AgentKind::codex && straight_notification(peek)) {
    add_page_text(value);
    return Step::done;
  }
  // Streamed text and tool calls of an ACP agent, the bulk of its lines, go
  // from the parsed line into the translator and out as text, with no value
  // tree of the whole line between.
  ReadUpdate update;
  if (kind_ != AgentKind::codex && peek.session_update()) update = peeker_->parser.read_update();
  return relay_update(ctx, value, update, true);
}

LineRelay::Step LineRelay::relay_update(const AgentContext& ctx, std::string_view value, ReadUpdate& update,
                                        bool peeked) {
  // The translator writes the page's text straight after the texts gathered
  // before it.
  protocol::ProviderProtocol::ChunkWritten translated;
  if (auto* chunk = std::get_if<protocol::ProviderProtocol::TextChunk>(&update)) {
    translated = ctx.hub->translator(kind_).write_text_chunk(*chunk, page_text());
  } else if (auto* tool_call = std::get_if<protocol::ProviderProtocol::ToolCallUpdate>(&update)) {
    translated = ctx.hub->translator(kind_).write_tool_call(std::move(*tool_call), page_text());
  }
  if (translated.handled) {
    if (translated.written) add_written_page_text();
    return Step::done;
  }
  // The line this relay's parser peeked is read from its document, as
  // json::parse would read it.
  if (peeked) {
    pending_ = peeker_->parser.value();
    if (!pending_) return Step::done;
  } else {
    auto parsed = json::parse(value);
    if (!parsed) return Step::done;
    pending_ = std::move(parsed).value();
  }
  pending_raw_ = value;
  return Step::handle;
}

LineRelay::Step LineRelay::relay_read(const AgentContext& ctx, std::string_view line, ReadUpdate& update) {
  if (std::holds_alternative<std::monostate>(update)) return relay_now(ctx, line);
  // The reader ahead found a chunk or a tool call: the line is a valid
  // object, a notification of a session update, given as its value.
  pending_.reset();
  pending_raw_.reset();
  add_envelope(ctx, line);
  return relay_update(ctx, line, update, false);
}

LineRelay::Step LineRelay::relay_straight(const AgentContext& ctx, std::string_view value) {
  pending_.reset();
  pending_raw_.reset();
  add_envelope(ctx, value);
  add_page_text(value);
  return Step::done;
}

LineRelay::Step LineRelay::relay_item(const AgentContext& ctx, std::string_view value, const CodexItemRead& item) {
  // All the pump does with an item's start or end besides passing it on:
  // the running turns' record follows it.
  relay_straight(ctx, value);
  RunningTurns& running = ctx.hub->running_turns;
  if (!item.started) {
    running.item_completed(kind_, item.thread_id, item.turn_id, item.item_id);
  } else if (item.running_item) {
    running.item_started(kind_, item.thread_id, item.turn_id, item.item_id,
                         [text = *item.running_item] { return std::string(text); });
  }
  return Step::done;
}

CodexLineReader::CodexLineReader() : parser_(SpareLineParsers::kept().take()) {}
CodexLineReader::~CodexLineReader() { SpareLineParsers::kept().give_back(std::move(parser_)); }
CodexLineReader::CodexLineReader(CodexLineReader&&) noexcept = default;

void CodexLineReader::begin_block(std::string_view lines) { parser_->parser.begin_block(lines); }
void CodexLineReader::end_block() { parser_->parser.end_block(); }

CodexLineReader::Kind CodexLineReader::read(std::string_view line, std::string& arena, CodexItemRead& item) {
  const LinePeek peek = parser_->parser.peek(line);
  if (straight_notification(peek)) return Kind::straight;
  const auto note = parser_->parser.read_item();
  if (!note) return Kind::unread;
  std::string running;
  if (note->running) running = parser_->parser.item_text();
  const std::size_t size = note->thread_id.size() + note->turn_id.size() + note->item_id.size() + running.size();
  if (arena.capacity() - arena.size() < size) return Kind::unread;
  item.started = note->started;
  item.thread_id = keep(arena, note->thread_id);
  item.turn_id = keep(arena, note->turn_id);
  item.item_id = keep(arena, note->item_id);
  item.running_item.reset();
  if (note->running) item.running_item = keep(arena, running);
  return Kind::item;
}

AcpLineReader::AcpLineReader() : parser_(SpareLineParsers::kept().take()) {}
AcpLineReader::~AcpLineReader() { SpareLineParsers::kept().give_back(std::move(parser_)); }
AcpLineReader::AcpLineReader(AcpLineReader&&) noexcept = default;

void AcpLineReader::begin_block(std::string_view lines) { parser_->parser.begin_block(lines); }
void AcpLineReader::end_block() { parser_->parser.end_block(); }

ReadUpdate AcpLineReader::read(std::string_view line, std::string& arena) {
  if (!parser_->parser.peek(line).session_update()) return {};
  ReadUpdate update = parser_->parser.read_update();
  // Only with room for all of the line's texts: the arena never grows here,
  // so that it never moves what it already holds.
  const std::size_t room = arena.capacity() - arena.size();
  if (auto* chunk = std::get_if<protocol::ProviderProtocol::TextChunk>(&update)) {
    if (room < chunk->session_id.size() + chunk->text.size() + chunk->message_id.value_or("").size()) return {};
    chunk->session_id = keep(arena, chunk->session_id);
    chunk->text = keep(arena, chunk->text);
    if (chunk->message_id) chunk->message_id = keep(arena, *chunk->message_id);
  } else if (auto* tool_call = std::get_if<protocol::ProviderProtocol::ToolCallUpdate>(&update)) {
    if (room < tool_call->session_id.size() + tool_call->tool_call_id.size() + tool_call->members.size()) return {};
    tool_call->session_id = keep(arena, tool_call->session_id);
    tool_call->tool_call_id = keep(arena, tool_call->tool_call_id);
    tool_call->members = keep(arena, tool_call->members);
  }
  return update;
}

awaitable<void> LineRelay::handle_pending(const AgentContext& ctx) {
  // No coroutine of its own: the message stays here until the next line.
  assert(pending_);
  // The page's texts of the message are gathered with the lines' around it;
  // what the handling publishes itself (a queue's change) first hands over
  // what was gathered, so that it follows the lines before this one on the
  // page and on the devices, as it did when each line went alone.
  gathering_->relay = this;
  gathering_->ctx = &ctx;
  return handle_parsed(ctx, kind_, *pending_, MessageOrigin::agent, pending_raw_, reply_.get(), gathering_.get());
}

}  // namespace quellmar::agents
