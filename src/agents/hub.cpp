/*
 * Keeps the state shared by the agents' conversations: a translator for each kind of agent, the
 * active kind, prompts on their way, the process that holds each conversation, running turns and
 * requests waiting for an answer. A prompt gets a mark from start() and leaves through take() or
 * forget(); a stop() in between withdraws it, and the recorded orders settle cases where the two
 * overtake each other. ConversationHolders numbers the processes of a kind, so a late answer can
 * be told from a current one. The hub's request tables sit behind awaited locks, while the mark,
 * holder and turn classes guard their own maps with a plain mutex and run the callbacks they are
 * given under it.
 */
#include "agents/hub.hpp"

#include <algorithm>
#include <variant>

#include "core/json.hpp"

namespace quellmar::agents {

ProviderHub::ProviderHub()
    : ProviderHub(make_acp_translator(AgentKind::cursor), make_acp_translator(AgentKind::grok)) {}

// Both translators must be non-null: translator() dereferences them without a check. The one for
// codex is a member and needs no argument.
ProviderHub::ProviderHub(std::unique_ptr<protocol::ProviderProtocol> cursor,
                         std::unique_ptr<protocol::ProviderProtocol> grok)
    : cursor_(std::move(cursor)), grok_(std::move(grok)) {}

// The reference points into the hub, so it must not outlive it.
protocol::ProviderProtocol& ProviderHub::translator(AgentKind kind) {
  switch (kind) {
    case AgentKind::codex:
      return codex_;
    case AgentKind::cursor:
      return *cursor_;
    case AgentKind::grok:
      return *grok_;
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return codex_;
}

std::string ProviderHub::next_request_id(AgentKind kind) {
  // fetch_add returns the count before the addition, so with the counter at 4 this caller gets 5,
  // and a concurrent one gets 6. The counter is shared by the kinds, not kept per kind.
  const std::uint64_t n = next_request_number_.fetch_add(1) + 1;
  return "quellmar-provider:" + std::string(agent_kind_id(kind)) + ":" + std::to_string(n);
}

awaitable<AgentKind> ProviderHub::active_kind() {
  auto guard = co_await active_lock_.lock_shared();
  co_return active_;
}

awaitable<void> ProviderHub::set_active_kind(AgentKind kind) {
  // The exclusive guard lives to the end of the coroutine, so no reader sees the kind while it
  // changes.
  auto guard = co_await active_lock_.lock();
  active_ = kind;
}

std::chrono::milliseconds ProviderHub::request_timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }

void ProviderHub::set_request_timeout(std::chrono::milliseconds limit) { timeout_ms_.store(limit.count()); }

// The kind comes first because two agents may use the same thread id. PromptMarks uses this form
// for its marks, Stops and handed-on prompts, so the three can be matched.
std::string held_prompt_key(AgentKind kind, std::string_view thread_id) {
  std::string key(agent_kind_id(kind));
  key += ':';
  key += thread_id;
  return key;
}

// A partial order: numbers compare only within one run. Run A's 3 is before A's 5, but A's 3 and
// B's 5 are before each other in neither direction, and neither is anything with a missing order.
// Callers that negate the result therefore treat "unknown" like "not before".
bool sent_before(const std::optional<RequestOrder>& a, const std::optional<RequestOrder>& b) {
  return a && b && a->run == b->run && a->number < b->number;
}

std::uint64_t PromptMarks::start(AgentKind kind, std::string_view thread_id, const std::optional<RequestOrder>& order) {
  std::lock_guard held(mutex_);
  const std::uint64_t mark = ++next_;
  std::string conversation = held_prompt_key(kind, thread_id);
  // A Stop sent after this prompt overtook it on the way here.
  const auto stop = stops_.find(conversation);
  // With a Stop numbered 7 on record, a prompt numbered 5 of the same run starts withdrawn and one
  // numbered 8 does not. A prompt without an order never starts withdrawn.
  const bool withdrawn = stop != stops_.end() && sent_before(order, stop->second);
  marks_.emplace(mark, Mark{std::move(conversation), order, withdrawn});
  return mark;
}

// A mark already taken or forgotten reads as not withdrawn.
bool PromptMarks::withdrawn(std::uint64_t mark) {
  std::lock_guard held(mutex_);
  auto it = marks_.find(mark);
  return it != marks_.end() && it->second.withdrawn;
}

// Translation runs under the lock, so a Stop comes either before it, and is seen as withdrawn, or
// after it, and finds the prompt in handed_on_; there is no gap between the two. The callback must
// not call back into this object. An unknown mark is still translated, as not withdrawn, but is
// not recorded as handed on.
protocol::RequestTranslation PromptMarks::take(
    std::uint64_t mark, const std::function<protocol::RequestTranslation(bool withdrawn)>& translate) {
  std::lock_guard held(mutex_);
  auto it = marks_.find(mark);
  if (it == marks_.end()) return translate(false);
  Mark taken = std::move(it->second);
  marks_.erase(it);
  protocol::RequestTranslation translation = translate(taken.withdrawn);
  if (!taken.withdrawn && std::holds_alternative<protocol::RequestTranslation::Forward>(translation.action)) {
    // Replaces the conversation's previous entry, even with an empty order, which then compares as
    // sent after no Stop.
    handed_on_[taken.conversation] = taken.order;
  }
  return translation;
}

void PromptMarks::forget(std::uint64_t mark) {
  std::lock_guard held(mutex_);
  marks_.erase(mark);
}

// Returns nothing when the Stop neither withdrew a prompt nor got an answer from `held`, so the
// caller can tell that there was nothing to stop here. `held` runs under the lock and must not
// call back into this object.
std::optional<Json> PromptMarks::stop(AgentKind kind, std::string_view thread_id,
                                      const std::optional<RequestOrder>& order,
                                      const std::function<std::optional<Json>()>& held) {
  std::lock_guard lock(mutex_);
  const std::string conversation = held_prompt_key(kind, thread_id);
  if (order) {
    // Prompts sent before it that are still to come start withdrawn. A
    // later page run's Stop replaces an earlier run's.
    auto [it, added] = stops_.try_emplace(conversation, *order);
    // With run A's 5 stored, A's 3 arriving late is ignored and A's 9 replaces it. B's 1 replaces
    // it too, since different runs do not compare.
    if (!added && !sent_before(*order, it->second)) it->second = *order;
  }
  bool withdrew = false;
  for (auto& [mark, prompt] : marks_) {
    // Prompts sent after the Stop are spared. A Stop without an order spares none of the
    // conversation's prompts, because sent_before is then false.
    if (prompt.conversation != conversation || sent_before(order, prompt.order)) continue;
    prompt.withdrawn = true;
    withdrew = true;
  }
  // The prompt held back is the one handed on last.
  std::optional<Json> answer;
  const auto handed = handed_on_.find(conversation);
  // If the last prompt handed on was sent after this Stop, the prompt held back is not the one
  // meant, and `held` is not asked.
  if (handed == handed_on_.end() || !sent_before(order, handed->second)) answer = held();
  // An empty object stands for "stopped" when a prompt was withdrawn but `held` had no answer of
  // its own.
  if (!answer && withdrew) answer = Json::object();
  return answer;
}

bool PromptMarks::handed_on_after(AgentKind kind, std::string_view thread_id, const RequestOrder& order) {
  std::lock_guard lock(mutex_);
  const auto handed = handed_on_.find(held_prompt_key(kind, thread_id));
  return handed != handed_on_.end() && sent_before(order, handed->second);
}

awaitable<core::LockGuard> ConversationLocks::lock(AgentKind kind, std::string_view thread_id) {
  core::AsyncMutex* lock = nullptr;
  {
    // The plain mutex covers only the map lookup and is released before the await below, so no
    // thread lock is held while the coroutine is suspended. The AsyncMutex lives behind a pointer,
    // so its address holds when the map grows.
    std::lock_guard held(mutex_);
    auto& slot = locks_[std::string(agent_kind_id(kind)) + ":" + std::string(thread_id)];
    if (!slot) slot = std::make_unique<core::AsyncMutex>();
    lock = slot.get();
  }
  co_return co_await lock->lock();
}

namespace {

// A paired device's requests that take a conversation up and wait for their
// answer; past this many (a device that never reads its answers), the
// oldest waiting are forgotten.
constexpr std::size_t kDeviceRequestsKept = 1024;

bool takes_conversation_up(std::string_view method) {
  return method == "thread/start" || method == "thread/resume" || method == "thread/fork";
}

// With an empty text this gives the prefix shared by the kind's keys, which process_started uses
// to find its requests.
std::string kind_key(AgentKind kind, std::string_view text) {
  std::string key(agent_kind_id(kind));
  key += ':';
  key += text;
  return key;
}

// What a resume passes again of the request that took a conversation up.
void take_settings(Json& settings, const Json& params) {
  // An absent or null member leaves the earlier setting alone: settings with cwd "/a" and params
  // with a null cwd still resume in "/a".
  for (const char* name : {"cwd", "approvalPolicy", "sandbox"}) {
    const Json* value = member(params, name);
    if (value != nullptr && !value->is_null()) settings[name] = *value;
  }
}

}  // namespace

void ConversationHolders::process_started(AgentKind kind) {
  std::lock_guard lock(mutex_);
  // Counted up before use, so a started process never has number 0, which record() and holds()
  // read as no process.
  const std::uint64_t started = ++processes_[static_cast<std::size_t>(kind)];
  // Requests of the processes before are answered by them or never: what
  // they take up is held by a process that is no longer the current one.
  std::erase_if(device_requests_, [&](const auto& entry) {
    // Both tests are needed, since each kind counts its own processes: number 2 of one kind is not
    // older than number 3 of another.
    return entry.second.process < started && entry.first.starts_with(kind_key(kind, ""));
  });
}

std::uint64_t ConversationHolders::process(AgentKind kind) const {
  std::lock_guard lock(mutex_);
  return processes_[static_cast<std::size_t>(kind)];
}

// The caller must hold mutex_; answered() and device_answered() both lock before calling. A result
// without a thread id changes nothing.
void ConversationHolders::record(AgentKind kind, std::string_view method, const Json& params, const Json& result,
                                 std::uint64_t process) {
  if (process == 0 || !takes_conversation_up(method)) return;
  const Json* thread = member(result, "thread");
  const auto thread_id = thread != nullptr ? member_str(*thread, "id") : std::nullopt;
  if (!thread_id || thread_id->empty()) return;
  Json settings = Json::object();
  if (method != "thread/start") {
    // A resume keeps what it does not give again; a fork starts from what
    // its source conversation was taken up with.
    const auto source = member_str(params, "threadId");
    if (auto it = source ? threads_.find(kind_key(kind, *source)) : threads_.end(); it != threads_.end()) {
      settings = it->second.settings;
    }
  }
  // Applied after the copy from the source, so what this request gives wins over what was
  // inherited.
  take_settings(settings, params);
  Held& held = threads_[kind_key(kind, *thread_id)];
  // The answer of an earlier process read late does not take the
  // conversation from a later one that holds it.
  if (held.process > process) return;
  // Settings and process are replaced together. With process 3 on record, an answer from 2 was
  // dropped above, while one from 3 or 4 gets here.
  held = Held{process, std::move(settings)};
}

void ConversationHolders::answered(AgentKind kind, std::string_view method, const Json& params, const Json& result,
                                   std::uint64_t process) {
  std::lock_guard lock(mutex_);
  record(kind, method, params, result, process);
}

bool ConversationHolders::holds(AgentKind kind, std::string_view thread_id, std::uint64_t process) const {
  std::lock_guard lock(mutex_);
  auto it = threads_.find(kind_key(kind, thread_id));
  // A conversation taken up by an earlier process does not count as held, so it has to be resumed
  // in the current one.
  return process != 0 && it != threads_.end() && it->second.process == process;
}

Json ConversationHolders::resume_params(AgentKind kind, std::string_view thread_id) const {
  Json params = Json::object();
  {
    std::lock_guard lock(mutex_);
    if (auto it = threads_.find(kind_key(kind, thread_id)); it != threads_.end()) params = it->second.settings;
  }
  // Set after the stored settings, whose assignment replaces the whole object. An unknown
  // conversation gives just this and the flag below.
  params["threadId"] = std::string(thread_id);
  // Only taken up: the page reads the turns itself.
  params["excludeTurns"] = true;
  return params;
}

void ConversationHolders::device_request_queued(AgentKind kind, const Json& id, std::string method, Json params,
                                                std::uint64_t process) {
  if (!takes_conversation_up(method)) return;
  std::lock_guard lock(mutex_);
  if (device_requests_.size() >= kDeviceRequestsKept) device_requests_.clear();
  // An id used again replaces the request that was waiting under it. The process number is the one
  // at queueing time, so the answer is credited to the process that was asked.
  device_requests_.insert_or_assign(kind_key(kind, value_to_text(id)),
                                    DeviceRequest{std::move(method), std::move(params), process});
}

void ConversationHolders::device_answered(AgentKind kind, const Json& message) {
  const Json* id = member(message, "id");
  if (id == nullptr) return;
  std::lock_guard lock(mutex_);
  // Spares making the key when no request is waiting.
  if (device_requests_.empty()) return;
  auto it = device_requests_.find(kind_key(kind, value_to_text(*id)));
  if (it == device_requests_.end()) return;
  const DeviceRequest request = std::move(it->second);
  // Forgotten before the result is looked at, so an answer without one, such as an error, also
  // ends the wait and records nothing.
  device_requests_.erase(it);
  if (const Json* result = member(message, "result"))
    record(kind, request.method, request.params, *result, request.process);
}

std::string server_request_key(AgentKind kind, const Json& id) {
  return std::string(agent_kind_id(kind)) + ":" + value_to_text(id);
}

awaitable<std::optional<PendingProviderRequest>> take_pending_provider_request(ProviderHub& hub,
                                                                               const std::string& id) {
  // Finding and erasing under one lock lets only one caller take a request; a second gets nothing,
  // so the two cannot both complete it.
  auto pending = co_await hub.pending_requests.lock();
  auto it = pending->find(id);
  if (it == pending->end()) co_return std::nullopt;
  std::optional<PendingProviderRequest> out(std::move(it->second));
  pending->erase(it);
  co_return out;
}

namespace {

/// Takes every waiting request of `kind` out of the table, to be completed
/// outside its lock.
awaitable<std::vector<PendingProviderRequest>> take_pending_requests(ProviderHub& hub, AgentKind kind) {
  std::vector<PendingProviderRequest> taken;
  auto pending = co_await hub.pending_requests.lock();
  for (auto it = pending->begin(); it != pending->end();) {
    if (it->second.kind == kind) {
      taken.push_back(std::move(it->second));
      it = pending->erase(it);
    } else {
      ++it;
    }
  }
  co_return taken;
}

// The pointer goes into the vector: use it only under the lock, and not after turns are added or
// removed.
RunningTurn* find_turn(std::vector<RunningTurn>& turns, AgentKind kind, std::string_view thread_id,
                       std::string_view turn_id) {
  for (auto& turn : turns) {
    if (turn.kind == kind && turn.thread_id == thread_id && turn.turn_id == turn_id) return &turn;
  }
  return nullptr;
}

}  // namespace

awaitable<void> fail_pending_provider_requests(ProviderHub& hub, AgentKind kind, std::string text) {
  std::vector<PendingProviderRequest> failed = co_await take_pending_requests(hub, kind);
  // Completed outside the lock; a caller that stopped waiting is ignored.
  for (auto& request : failed) request.completion.send(Error{text});
}

// The two texts go to different readers: `turn_text` is translated into notifications for the
// page, `text` is the error given to whoever waits for the request.
awaitable<std::vector<Json>> fail_pending_provider_requests_for_page(ProviderHub& hub, AgentKind kind, std::string text,
                                                                     std::string turn_text) {
  std::vector<PendingProviderRequest> failed = co_await take_pending_requests(hub, kind);
  std::vector<Json> for_page;
  for (auto& request : failed) {
    auto translated =
        hub.translator(kind).translate_response(request.method, request.params, protocol::ResponseOutcome{turn_text});
    for (Json& notification : translated.notifications) for_page.push_back(std::move(notification));
    request.completion.send(Error{text});
  }
  co_return for_page;
}

// Empties the table of this kind's requests, whereas list_pending_server_requests copies them and
// leaves them waiting.
awaitable<std::vector<Json>> take_server_requests(ProviderHub& hub, AgentKind kind) {
  std::vector<Json> messages;
  auto stored = co_await hub.server_requests.lock();
  for (auto it = stored->begin(); it != stored->end();) {
    if (it->second.kind == kind) {
      messages.push_back(std::move(it->second.message));
      it = stored->erase(it);
    } else {
      ++it;
    }
  }
  co_return messages;
}

void RunningTurns::started(AgentKind kind, std::string thread_id, std::string turn_id) {
  std::lock_guard lock(mutex_);
  // A turn announced twice keeps its first entry, and with it the items already running.
  if (find_turn(turns_, kind, thread_id, turn_id) != nullptr) return;
  turns_.push_back(RunningTurn{kind, std::move(thread_id), std::move(turn_id), {}});
}

void RunningTurns::completed(AgentKind kind, std::string_view thread_id, std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(turns_, [&](const RunningTurn& turn) {
    return turn.kind == kind && turn.thread_id == thread_id && turn.turn_id == turn_id;
  });
}

void RunningTurns::item_started(AgentKind kind, std::string_view thread_id, std::string_view turn_id,
                                const Json& item) {
  if (member_str(item, "status") != std::optional<std::string_view>("inProgress")) return;
  const auto item_id = member_str(item, "id");
  if (!item_id) return;
  // The item is turned into text only if its turn is being tracked.
  item_started(kind, thread_id, turn_id, *item_id, [&] { return json::to_text(item); });
}

void RunningTurns::item_started(AgentKind kind, std::string_view thread_id, std::string_view turn_id,
                                std::string_view item_id, const std::function<std::string()>& item_text) {
  std::lock_guard lock(mutex_);
  RunningTurn* turn = find_turn(turns_, kind, thread_id, turn_id);
  if (turn == nullptr) return;
  for (RunningTurn::Item& present : turn->running_items) {
    if (present.id == item_id) {
      // A repeated start refreshes the text in place, so the item keeps its position.
      present.text = item_text();
      return;
    }
  }
  turn->running_items.push_back(RunningTurn::Item{std::string(item_id), item_text()});
}

void RunningTurns::item_completed(AgentKind kind, std::string_view thread_id, std::string_view turn_id,
                                  std::string_view item_id) {
  std::lock_guard lock(mutex_);
  RunningTurn* turn = find_turn(turns_, kind, thread_id, turn_id);
  if (turn == nullptr) return;
  std::erase_if(turn->running_items, [&](const RunningTurn::Item& item) { return item.id == item_id; });
}

// Hands the turns over with the items still running in them; other kinds stay.
std::vector<RunningTurn> RunningTurns::take(AgentKind kind) {
  std::vector<RunningTurn> taken;
  std::lock_guard lock(mutex_);
  std::erase_if(turns_, [&](RunningTurn& turn) {
    if (turn.kind != kind) return false;
    taken.push_back(std::move(turn));
    return true;
  });
  return taken;
}

awaitable<std::vector<Json>> list_pending_server_requests(ProviderHub& hub, AgentKind kind) {
  std::vector<Json> messages;
  {
    // The lock covers only the copying; sorting is done after it is released.
    auto stored = co_await hub.server_requests.lock();
    for (const auto& [key, request] : *stored) {
      if (request.kind == kind) messages.push_back(request.message);
    }
  }
  auto started_at = [](const Json& message) -> std::uint64_t {
    const Json* params = member(message, "params");
    const Json* value = params != nullptr ? member(*params, "startedAtMs") : nullptr;
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // A number held in signed form counts the same when it is not negative.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return 0;  // negative, fractional or not a number
  };
  // Oldest first. Requests without a usable time count as 0 and lead, so 500, none, 200 becomes
  // none, 200, 500. Being stable, the sort leaves equal times in table order.
  std::stable_sort(messages.begin(), messages.end(),
                   [&](const Json& a, const Json& b) { return started_at(a) < started_at(b); });
  co_return messages;
}

}  // namespace quellmar::agents

namespace quellmar::json {

// Both fields are required, because sent_before needs the run to tell whether two numbers can be
// compared at all.
Result<agents::RequestOrder> Read<agents::RequestOrder>::read(const Json& value) {
  ObjectReader reader(value, "struct RequestOrder");
  agents::RequestOrder order;
  reader.required("run", order.run);
  reader.required("number", order.number);
  return reader.finish(std::move(order));
}

}  // namespace quellmar::json
