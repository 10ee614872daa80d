#pragma once
// Events and command answers on their way to the page. Any thread adds to
// the queue; the main thread takes everything gathered since its last turn as
// one batch and hands it to the web view in one call, in order. An answer
// travels in the batch among the events, so the page handles it after the
// events sent before it and before those sent after it.
//
// The queue is bounded, so that a flood (an agent writing its standard error
// as fast as it can) cannot grow memory without end or make the page's
// replies wait behind it:
//  - standard-error lines of agents beyond a small share are shed, and the
//    batch carries one line in their place saying how many were left out;
//  - beyond the whole queue's bound, an agent's streamed text (a delta of one
//    item) is merged into a delta of the same item already waiting, so that
//    no text is lost; with none waiting it is kept as one event more, which
//    the next deltas of its item merge into;
//  - a turn's end, an agent's request and the prompt queue's snapshot are
//    kept beyond the bound too: the page cannot ask for them again;
//  - any other event beyond the whole queue's bound is shed, and the batch
//    ends with "quellmar-events-dropped" {"count", "events": {name: count}};
//    both are also reported on standard error. The page then reads the
//    conversation and the pending requests again.
// Answers are never shed, and no delta is merged past one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_stderr.hpp"

namespace quellmar::shell {

/// The event that says how many events the page did not get.
inline constexpr std::string_view kEventsDroppedEvent = "quellmar-events-dropped";
/// Agents' standard-error lines: the events shed first.
using core::kAgentStderrEvent;

struct PageEvent {
  /// The queue's own text of the name, one for all the events of that name
  /// (it lives as long as the queue, so events hold no count on it).
  const std::string* name = nullptr;
  /// JSON text, kept alive by its batch (PageBatch::owners). No data only
  /// for a note of shed lines the batch has not written yet.
  std::string_view payload;
};

/// Events taken at once, in order, and what keeps their payloads alive: one
/// owner for each add, however many events it brought (the page texts of a
/// block of agent lines are slices of one text), so that an event costs no
/// count of its own.
struct PageBatch {
  std::vector<PageEvent> events;
  std::vector<std::shared_ptr<const std::string>> owners;
  void clear() {
    events.clear();
    owners.clear();
  }
};

class PageEventQueue {
 public:
  struct Limits {
    std::size_t max_bytes = 256 * 1024 * 1024;  // payloads held at once (a queue of 100,000 prompts is 27 MB)
    std::size_t max_events = 200'000;
    std::size_t max_stderr_bytes = 1024 * 1024;  // of that, agents' standard error
    std::size_t max_stderr_events = 2'000;
  };

  PageEventQueue();
  explicit PageEventQueue(Limits limits);
  ~PageEventQueue();
  PageEventQueue(const PageEventQueue&) = delete;
  PageEventQueue& operator=(const PageEventQueue&) = delete;

  /// Adds an event (any thread). True when the queue was idle: the caller
  /// then asks the main thread to take a batch.
  bool push(std::string_view name, std::shared_ptr<const std::string> payload);
  /// Adds several events of one name whose payloads are slices of `owner`,
  /// in order, under one lock; the same answer as push().
  bool push_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                   std::span<const std::string_view> payloads);
  /// Adds a command's answer: `entry` is its whole batch entry, as
  /// page_reply_entry() writes it. The same answer as push().
  bool push_reply(std::shared_ptr<const std::string> entry);

  /// Main thread: every event added so far, in order, with the notes of what
  /// was shed; the queue is idle again until the next push.
  PageBatch take();
  /// The same into `batch` (emptied first), whose room the queue keeps for
  /// the next events: a caller that passes the same batch each time lets
  /// two batches take turns instead of growing a new one per take.
  void take(PageBatch& batch);

  /// A waiting delta as it is merged into: its message without the text, and
  /// all the text gathered for it. Made only once the queue is over its bound.
  struct Delta;

 private:
  [[nodiscard]] static bool is_stderr(std::string_view name) { return name == kAgentStderrEvent; }

  // Adds one event whose payload `owners_` keeps; false when it was shed.
  // Called with the mutex held.
  bool add(std::string_view name, std::string_view payload);
  // The queue's text of `name` (the last one's when the same); called with
  // the mutex held.
  const std::string* shared_name(std::string_view name);
  // Merges a delta over the bound into one waiting; false when it is none or
  // has no waiting delta of its item. Called with the mutex held.
  bool merge_delta(std::string_view name, std::string_view payload);
  // What merge_delta knows of the waiting event at `index` (read once).
  Delta* delta_at(std::size_t index);

  const Limits limits_;
  std::mutex mutex_;
  std::vector<PageEvent> events_;
  std::vector<std::shared_ptr<const std::string>> owners_;  // what keeps events_' payloads alive
  // Every name an event has had: a handful (the application's own event
  // names), kept for the queue's life.
  std::set<std::string, std::less<>> names_;
  const std::string* last_name_ = nullptr;
  const std::string* dropped_name_ = nullptr;  // kEventsDroppedEvent's
  std::size_t bytes_ = 0;
  std::size_t stderr_bytes_ = 0;
  std::size_t stderr_events_ = 0;
  // Standard-error lines shed since the last kept one, and where the note
  // for them goes (the index in events_ it stands before).
  std::size_t stderr_shed_ = 0;
  std::size_t stderr_note_at_ = 0;
  std::map<std::string, std::size_t, std::less<>> shed_;  // other events shed, by name
  std::map<std::size_t, std::unique_ptr<Delta>> deltas_;  // by index in events_ (nullptr: not a delta)
  std::size_t delta_extra_ = 0;  // deltas kept beyond the bound, one per item, at most max_events / 100 + 16
  bool scheduled_ = false;
  // When a batch last needed a good share of the room the queue keeps.
  std::chrono::steady_clock::time_point large_batch_at_;
};

/// The batch as the page's entry takes it: a JSON array of [name, payload]
/// pairs, each payload as a JSON string holding its JSON text, and of the
/// answers' [id, reply] pairs. Payloads that are not UTF-8 are left out (and
/// reported on standard error).
[[nodiscard]] std::string page_event_batch_json(std::span<const PageEvent> events);

/// How many of `events`, from the first, one call to the page carries: those
/// whose payloads fit in `max_bytes` together, and at least one. A flood
/// taken at once goes in several calls, one after the other, so that the
/// page never has to read a whole flood's text in one piece before it can
/// draw again.
[[nodiscard]] std::size_t page_call_size(std::span<const PageEvent> events, std::size_t max_bytes);

/// The batch entry of the answer to the page's message `id`: [id, reply],
/// the reply (encode_reply's envelope) as a JSON string holding its text. A
/// reply that is not UTF-8 becomes a failure saying so.
[[nodiscard]] std::string page_reply_entry(std::int64_t id, std::string_view reply_json);

}  // namespace quellmar::shell
