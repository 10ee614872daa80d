#include "shell/page_events.hpp"

#include <cstdio>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quellmar::shell {

namespace {

std::shared_ptr<const std::string> text_payload(std::string text) {
  return std::make_shared<const std::string>(json::to_text(Json(std::move(text))));
}

}  // namespace

bool PageEventQueue::push(std::string_view name, std::shared_ptr<const std::string> payload) {
  std::lock_guard lock(mutex_);
  const std::size_t size = payload->size() + name.size();
  const bool full = bytes_ + size > limits_.max_bytes || events_.size() >= limits_.max_events;
  if (is_stderr(name) &&
      (full || stderr_bytes_ + size > limits_.max_stderr_bytes || stderr_events_ >= limits_.max_stderr_events)) {
    // The note takes the place of the first line left out.
    if (stderr_shed_++ == 0) {
      stderr_note_at_ = events_.size();
      events_.push_back(PageEvent{std::string(name), nullptr});
    }
  } else if (full) {
    auto it = shed_.find(name);
    if (it == shed_.end()) it = shed_.emplace(std::string(name), 0).first;
    ++it->second;
  } else {
    events_.push_back(PageEvent{std::string(name), std::move(payload)});
    bytes_ += size;
    if (is_stderr(name)) {
      stderr_bytes_ += size;
      ++stderr_events_;
    }
  }
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::vector<PageEvent> PageEventQueue::take() {
  std::vector<PageEvent> batch;
  std::size_t stderr_shed = 0;
  std::map<std::string, std::size_t, std::less<>> shed;
  {
    std::lock_guard lock(mutex_);
    batch.swap(events_);
    stderr_shed = stderr_shed_;
    shed.swap(shed_);
    if (stderr_shed > 0)
      batch[stderr_note_at_].payload = text_payload("（已省略 " + std::to_string(stderr_shed) + " 行错误输出）");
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
    batch.push_back(
        PageEvent{std::string(kEventsDroppedEvent), std::make_shared<const std::string>(json::to_text(note))});
  }
  return batch;
}

std::string page_event_batch_json(const std::vector<PageEvent>& events) {
  std::size_t size = 2;
  for (const auto& e : events) size += e.name.size() + e.payload->size() + 16;
  std::string out;
  out.reserve(size + size / 8);
  out += '[';
  bool first = true;
  for (const auto& e : events) {
    if (!is_valid_utf8(*e.payload)) {
      std::fprintf(stderr, "refused event %s: payload is not UTF-8\n", e.name.c_str());
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += '[';
    json::append_string(out, e.name);
    out += ',';
    json::append_string(out, *e.payload);
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace quellmar::shell
