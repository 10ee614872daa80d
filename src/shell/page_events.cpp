#include "shell/page_events.hpp"

#include <algorithm>
#include <cstdio>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quellmar::shell {

namespace {

// Events the queue keeps room for between batches.
constexpr std::size_t kKeptRoom = 16 * 1024;
// How long more room than that is kept after a batch last needed it.
constexpr std::chrono::seconds kFloodRoomKept{5};

// How far back a delta looks for a waiting one of its item, over deltas of
// other items only.
constexpr std::size_t kMergeLookBack = 64;

// Streamed text of one item: "item/agentMessage/delta",
// "item/reasoning/textDelta", "item/commandExecution/outputDelta", …
bool is_delta_method(std::string_view method) {
  return method.starts_with("item/") && (method.ends_with("/delta") || method.ends_with("Delta"));
}

// Events the page cannot read again on its own and must not miss: a turn's
// end (the conversation would stay running), a request of an agent (the
// approval would never be shown) and the prompt queue's snapshot. Kept over
// the bound; everything else there is shed, and the page, told so, reads
// the conversation and the pending requests again.
bool never_shed(std::string_view name, std::string_view payload) {
  if (name == "queue-changed") return true;
  if (!name.starts_with("provider-message-")) return false;
  // Most events over the bound are neither: a look at the text first.
  if (payload.find("\"id\"") == std::string_view::npos && payload.find("turn/completed") == std::string_view::npos) {
    return false;
  }
  auto parsed = json::parse(payload);
  if (!parsed || !parsed.value().is_object()) return false;
  const Json& message = parsed.value();
  const auto method = member_str(message, "method");
  if (!method) return false;
  return *method == "turn/completed" || member(message, "id") != nullptr;
}

// The name of every answer in the queue: no event has it (an event name is
// never empty), and the batch writer knows an answer by this address.
const std::string* reply_name() {
  static const std::string name;
  return &name;
}

}  // namespace

struct PageEventQueue::Delta {
  std::string key;  // the event's name and its message without the text
  Json message;     // without the text
  std::string text;
};

namespace {

// The agent message event `name` with `payload`, read as a delta: nothing
// when it is not one.
std::unique_ptr<PageEventQueue::Delta> read_delta(std::string_view name, std::string_view payload);

}  // namespace

PageEventQueue::PageEventQueue() : PageEventQueue(Limits{}) {}
PageEventQueue::PageEventQueue(Limits limits)
    : limits_(limits), dropped_name_(&*names_.emplace(kEventsDroppedEvent).first) {}
PageEventQueue::~PageEventQueue() = default;

const std::string* PageEventQueue::shared_name(std::string_view name) {
  if (last_name_ == nullptr || *last_name_ != name) {
    auto known = names_.find(name);
    if (known == names_.end()) known = names_.emplace(name).first;
    last_name_ = &*known;
  }
  return last_name_;
}

bool PageEventQueue::add(std::string_view name, std::string_view payload) {
  const std::size_t size = payload.size() + name.size();
  const bool full = bytes_ + size > limits_.max_bytes || events_.size() >= limits_.max_events;
  if (is_stderr(name) &&
      (full || stderr_bytes_ + size > limits_.max_stderr_bytes || stderr_events_ >= limits_.max_stderr_events)) {
    // The note takes the place of the first line left out.
    if (stderr_shed_++ == 0) {
      stderr_note_at_ = events_.size();
      events_.push_back(PageEvent{shared_name(name), {}});
    }
    return false;
  }
  if (full && merge_delta(name, payload)) {
    // Kept in a delta that was waiting (or as one more event): nothing lost.
    return true;
  }
  if (full && !never_shed(name, payload)) {
    auto it = shed_.find(name);
    if (it == shed_.end()) it = shed_.emplace(std::string(name), 0).first;
    ++it->second;
    return false;
  }
  events_.push_back(PageEvent{shared_name(name), payload});
  bytes_ += size;
  if (is_stderr(name)) {
    stderr_bytes_ += size;
    ++stderr_events_;
  }
  return true;
}

bool PageEventQueue::push(std::string_view name, std::shared_ptr<const std::string> payload) {
  std::lock_guard lock(mutex_);
  if (add(name, *payload)) owners_.push_back(std::move(payload));
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

bool PageEventQueue::push_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                                 std::span<const std::string_view> payloads) {
  std::size_t bytes = payloads.size() * name.size();
  for (std::string_view payload : payloads) bytes += payload.size();
  std::lock_guard lock(mutex_);
  bool kept = false;
  if (!is_stderr(name) && events_.size() + payloads.size() <= limits_.max_events &&
      bytes_ + bytes <= limits_.max_bytes) {
    // Within the bounds, the common case: the events go in as they are.
    const std::string* shared = shared_name(name);
    // Grown by doubling, as one event at a time would grow it: exactly to
    // size, every block would move all the events waiting before it.
    if (events_.capacity() - events_.size() < payloads.size()) {
      events_.reserve(std::max(events_.capacity() * 2, events_.size() + payloads.size()));
    }
    for (std::string_view payload : payloads) events_.push_back(PageEvent{shared, payload});
    bytes_ += bytes;
    kept = !payloads.empty();
  } else {
    for (std::string_view payload : payloads) kept = add(name, payload) || kept;
  }
  if (kept) owners_.push_back(owner);
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

bool PageEventQueue::push_reply(std::shared_ptr<const std::string> entry) {
  std::lock_guard lock(mutex_);
  // Never shed: the page waits for it. A delta over the bound looking back
  // for one of its item stops here, as at any event that is not a delta.
  events_.push_back(PageEvent{reply_name(), *entry});
  bytes_ += entry->size();
  owners_.push_back(std::move(entry));
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

PageBatch PageEventQueue::take() {
  PageBatch batch;
  take(batch);
  return batch;
}

void PageEventQueue::take(PageBatch& batch) {
  batch.clear();
  std::size_t stderr_shed = 0;
  std::map<std::string, std::size_t, std::less<>> shed;
  // A text written here for an event, kept by the batch.
  auto own = [&batch](std::string text) {
    const std::string_view payload = *batch.owners.emplace_back(std::make_shared<const std::string>(std::move(text)));
    return payload;
  };
  {
    std::lock_guard lock(mutex_);
    batch.events.swap(events_);
    batch.owners.swap(owners_);
    // The room of a flood is kept while the flood lasts, so that its
    // batches take turns in the same memory instead of each growing into
    // fresh pages, and let go at the first batch once none has needed a
    // good share of it for a while.
    const auto now = std::chrono::steady_clock::now();
    if (batch.events.size() * 4 >= std::max(events_.capacity(), batch.events.capacity())) {
      large_batch_at_ = now;
    } else if ((events_.capacity() > kKeptRoom || owners_.capacity() > kKeptRoom) &&
               now - large_batch_at_ > kFloodRoomKept) {
      events_ = {};
      owners_ = {};
    }
    for (auto& [index, delta] : deltas_) {
      if (!delta || index >= batch.events.size()) continue;
      delta->message["params"]["delta"] = std::move(delta->text);
      batch.events[index].payload = own(json::to_text(delta->message));
    }
    deltas_.clear();
    delta_extra_ = 0;
    stderr_shed = stderr_shed_;
    shed.swap(shed_);
    if (stderr_shed > 0) {
      batch.events[stderr_note_at_].payload =
          own(json::to_text(Json("（已省略 " + std::to_string(stderr_shed) + " 行错误输出）")));
    }
    bytes_ = stderr_bytes_ = stderr_events_ = stderr_shed_ = 0;
    scheduled_ = false;
  }
  if (stderr_shed > 0) {
    std::fprintf(stderr, "quellmar: %zu standard-error lines were not shown (the page could not keep up)\n",
                 stderr_shed);
  }
  if (!shed.empty()) {
    std::size_t count = 0;
    OrderedJson by_name = OrderedJson::object();
    for (const auto& [name, n] : shed) {
      count += n;
      by_name[name] = n;
      std::fprintf(stderr, "quellmar: %zu %s events were dropped (the page could not keep up)\n", n, name.c_str());
    }
    OrderedJson note = OrderedJson::object();
    note["count"] = count;
    note["events"] = std::move(by_name);
    batch.events.push_back(PageEvent{dropped_name_, own(json::to_text(note))});
  }
}

namespace {

std::unique_ptr<PageEventQueue::Delta> read_delta(std::string_view name, std::string_view payload) {
  if (!name.starts_with("provider-message-")) return nullptr;
  auto parsed = json::parse(payload);
  if (!parsed || !parsed.value().is_object()) return nullptr;
  Json message = std::move(parsed).value();
  const auto method = member_str(message, "method");
  if (!method || !is_delta_method(*method) || member(message, "id") != nullptr) return nullptr;
  Json* params = message.contains("params") ? &message["params"] : nullptr;
  if (params == nullptr || !params->is_object()) return nullptr;
  auto text = params->find("delta");
  if (text == params->end() || !text->is_string()) return nullptr;
  auto delta = std::make_unique<PageEventQueue::Delta>();
  delta->text = std::move(text->get_ref<std::string&>());
  params->erase(text);
  delta->key = std::string(name) + '\n' + json::to_text(message);
  delta->message = std::move(message);
  return delta;
}

}  // namespace

PageEventQueue::Delta* PageEventQueue::delta_at(std::size_t index) {
  auto it = deltas_.find(index);
  if (it == deltas_.end()) {
    const PageEvent& event = events_[index];
    it = deltas_.emplace(index, event.payload.data() != nullptr ? read_delta(*event.name, event.payload) : nullptr)
             .first;
  }
  return it->second.get();
}

bool PageEventQueue::merge_delta(std::string_view name, std::string_view payload) {
  std::unique_ptr<Delta> incoming = read_delta(name, payload);
  if (!incoming) return false;
  const std::size_t stop = events_.size() > kMergeLookBack ? events_.size() - kMergeLookBack : 0;
  for (std::size_t i = events_.size(); i > stop; --i) {
    Delta* waiting = delta_at(i - 1);
    if (waiting == nullptr) break;  // text must not pass what came between
    if (waiting->key == incoming->key) {
      waiting->text += incoming->text;
      bytes_ += incoming->text.size();
      return true;
    }
  }
  // The item's first delta over the bound: one event more, merged into next.
  if (delta_extra_ >= limits_.max_events / 100 + 16) return false;
  ++delta_extra_;
  bytes_ += payload.size() + name.size();
  deltas_.emplace(events_.size(), std::move(incoming));
  events_.push_back(PageEvent{shared_name(name), payload});
  return true;
}

std::string page_event_batch_json(std::span<const PageEvent> events) {
  std::size_t size = 2;
  for (const auto& e : events) size += e.name->size() + e.payload.size() + 16;
  std::string out;
  out.reserve(size + size / 8);
  out += '[';
  bool first = true;
  for (const auto& e : events) {
    if (e.name == reply_name()) {
      // Written whole, and checked, when it was added.
      if (!first) out += ',';
      first = false;
      out += e.payload;
      continue;
    }
    if (!is_valid_utf8(e.payload)) {
      std::fprintf(stderr, "refused event %s: payload is not UTF-8\n", e.name->c_str());
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += '[';
    json::append_string(out, *e.name);
    out += ',';
    json::append_string(out, e.payload);
    out += ']';
  }
  out += ']';
  return out;
}

std::size_t page_call_size(std::span<const PageEvent> events, std::size_t max_bytes) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    bytes += events[i].payload.size();
    if (bytes > max_bytes) return std::max<std::size_t>(i, 1);
  }
  return events.size();
}

std::string page_reply_entry(std::int64_t id, std::string_view reply_json) {
  constexpr std::string_view kNotText = R"({"ok":false,"error":"the answer is not UTF-8 text"})";
  std::string_view reply = reply_json;
  if (!is_valid_utf8(reply)) {
    std::fprintf(stderr, "quellmar: the answer to message %lld is not UTF-8\n", static_cast<long long>(id));
    reply = kNotText;
  }
  std::string out;
  out.reserve(reply.size() + reply.size() / 8 + 32);
  out += '[';
  out += std::to_string(id);
  out += ',';
  json::append_string(out, reply);
  out += ']';
  return out;
}

}  // namespace quellmar::shell
