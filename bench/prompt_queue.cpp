// Latency of prompt-queue operations on a queue of 10,000 prompts spread over
// 1,000 threads (10 per thread, interleaved), each prompt about 300 bytes of
// JSON. Operations that change the size are paired with their inverse so the
// queue stays the same size across iterations; the pair is named.
//
// "apply" figures are the part done under the queue's lock; "snapshot" is the
// rest of the locked part of every operation; "write" figures are the texts
// made after the lock is released (the command's result, the page's event and
// the devices' notification).

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/runtime.hpp"
#include "workspace/prompt_queue.hpp"
#include "workspace/queue_command.hpp"
#include "workspace/queue_wire.hpp"

namespace {

using namespace quellmar;
using namespace quellmar::workspace;

constexpr int kThreads = 1'000;
constexpr int kPerThread = 10;
constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string thread_id(int t) { return "thread-" + std::to_string(t); }
std::string message_id(int t, int i) { return "msg-" + std::to_string(t) + "-" + std::to_string(i); }

Json prompt(int t, int i) {
  return Json{{"id", message_id(t, i)},
              {"threadId", thread_id(t)},
              {"text",
               "Please refactor the request correlation module so that time-outs are measured on a "
               "monotonic clock, and add tests for the early-result path. Prompt " +
                   std::to_string(i)},
              {"createdAt", kNow + static_cast<std::uint64_t>(t * kPerThread + i)},
              {"attachments", Json::array()},
              {"provider", "codex"}};
}

PromptQueue full_queue() {
  PromptQueue q;
  for (int i = 0; i < kPerThread; ++i) {
    for (int t = 0; t < kThreads; ++t) (void)q.apply(queue_op::Enqueue{prompt(t, i)}, kNow);
  }
  for (int t = 0; t < kThreads; t += 10) q.mark_thread_unread(thread_id(t));
  return q;
}

void must(const Result<QueueOutcome>& r) {
  if (!r.ok()) throw std::runtime_error(r.error());
}

// A thread in the middle of the queue, so nothing is found by luck at the front.
const int kT = kThreads / 2;

void BM_Get(benchmark::State& state) {
  PromptQueue q = full_queue();
  for (auto _ : state) must(q.apply(queue_op::Get{}, kNow));
}
BENCHMARK(BM_Get);

void BM_EnqueueThenRemove(benchmark::State& state) {
  PromptQueue q = full_queue();
  const Json extra = prompt(kT, 99);
  for (auto _ : state) {
    must(q.apply(queue_op::Enqueue{extra}, kNow));
    must(q.apply(queue_op::Remove{message_id(kT, 99)}, kNow));
  }
}
BENCHMARK(BM_EnqueueThenRemove);

void BM_Update(benchmark::State& state) {
  PromptQueue q = full_queue();
  int n = 0;
  for (auto _ : state) {
    must(q.apply(queue_op::Update{message_id(kT, 5), (n++ % 2) ? "edited" : "edited again", {}, {}, {}}, kNow));
  }
}
BENCHMARK(BM_Update);

void BM_Reorder(benchmark::State& state) {
  PromptQueue q = full_queue();
  std::vector<std::string> order;
  for (int i = 0; i < kPerThread; ++i) order.push_back(message_id(kT, i));
  for (auto _ : state) {
    std::reverse(order.begin(), order.end());
    must(q.apply(queue_op::Reorder{thread_id(kT), order}, kNow));
  }
}
BENCHMARK(BM_Reorder);

void BM_ClaimThenRestore(benchmark::State& state) {
  PromptQueue q = full_queue();
  for (auto _ : state) {
    auto claimed = q.apply(queue_op::Claim{thread_id(kT)}, kNow);
    must(claimed);
    must(q.apply(queue_op::RestoreClaim{thread_id(kT), message_id(kT, 0)}, kNow));
  }
}
BENCHMARK(BM_ClaimThenRestore);

void BM_ClaimOfAClaimedThread(benchmark::State& state) {
  PromptQueue q = full_queue();
  must(q.apply(queue_op::Claim{thread_id(kT)}, kNow));
  for (auto _ : state) must(q.apply(queue_op::Claim{thread_id(kT)}, kNow));
}
BENCHMARK(BM_ClaimOfAClaimedThread);

void BM_ClaimMessageCompleteThenEnqueue(benchmark::State& state) {
  PromptQueue q = full_queue();
  const Json again = prompt(kT, 3);
  for (auto _ : state) {
    must(q.apply(queue_op::ClaimMessage{thread_id(kT), message_id(kT, 3)}, kNow));
    must(q.apply(queue_op::CompleteClaim{thread_id(kT), message_id(kT, 3)}, kNow));
    must(q.apply(queue_op::Enqueue{again}, kNow));
  }
}
BENCHMARK(BM_ClaimMessageCompleteThenEnqueue);

void BM_AcknowledgeThenEnqueue(benchmark::State& state) {
  PromptQueue q = full_queue();
  const Json again = prompt(kT, 7);
  for (auto _ : state) {
    must(q.apply(queue_op::Acknowledge{{message_id(kT, 7)}}, kNow));
    must(q.apply(queue_op::Enqueue{again}, kNow));
  }
}
BENCHMARK(BM_AcknowledgeThenEnqueue);

void BM_RemoveManyTenThenEnqueueTen(benchmark::State& state) {
  PromptQueue q = full_queue();
  std::vector<std::string> ids;
  std::vector<Json> again;
  for (int i = 0; i < kPerThread; ++i) {
    ids.push_back(message_id(kT, i));
    again.push_back(prompt(kT, i));
  }
  for (auto _ : state) {
    must(q.apply(queue_op::RemoveMany{ids}, kNow));
    for (const auto& m : again) must(q.apply(queue_op::Enqueue{m}, kNow));
  }
}
BENCHMARK(BM_RemoveManyTenThenEnqueueTen);

void BM_RemoveThreadThenEnqueueTen(benchmark::State& state) {
  PromptQueue q = full_queue();
  std::vector<Json> again;
  for (int i = 0; i < kPerThread; ++i) again.push_back(prompt(kT, i));
  for (auto _ : state) {
    must(q.apply(queue_op::RemoveThread{thread_id(kT)}, kNow));
    for (const auto& m : again) must(q.apply(queue_op::Enqueue{m}, kNow));
  }
}
BENCHMARK(BM_RemoveThreadThenEnqueueTen);

void BM_EnqueueTenAlone(benchmark::State& state) {
  // The share of the two benchmarks above that is re-filling: enqueue ten
  // known ids (validated, found, dropped).
  PromptQueue q = full_queue();
  std::vector<Json> again;
  for (int i = 0; i < kPerThread; ++i) again.push_back(prompt(kT, i));
  for (auto _ : state) {
    for (const auto& m : again) must(q.apply(queue_op::Enqueue{m}, kNow));
  }
}
BENCHMARK(BM_EnqueueTenAlone);

void BM_MarkUnreadThenRead(benchmark::State& state) {
  PromptQueue q = full_queue();
  for (auto _ : state) {
    q.mark_thread_unread(thread_id(kT + 1));
    must(q.apply(queue_op::MarkThreadRead{thread_id(kT + 1)}, kNow));
  }
}
BENCHMARK(BM_MarkUnreadThenRead);

void BM_Snapshot(benchmark::State& state) {
  PromptQueue q = full_queue();
  for (auto _ : state) benchmark::DoNotOptimize(q.snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_WriteSyncResult(benchmark::State& state) {
  PromptQueue q = full_queue();
  const QueueSyncResult result{q.snapshot(), nullptr};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_queue_sync_result_json(result);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteSyncResult)->Unit(benchmark::kMicrosecond);

void BM_WritePublishedTexts(benchmark::State& state) {
  // The page's event and the devices' notification for one change.
  PromptQueue q = full_queue();
  const QueueSnapshot snapshot = q.snapshot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_queue_snapshot_json(snapshot));
    benchmark::DoNotOptimize(queue_changed_notification(snapshot));
  }
}
BENCHMARK(BM_WritePublishedTexts)->Unit(benchmark::kMicrosecond);

void BM_WriteSyncResultThroughJsonValues(benchmark::State& state) {
  // For comparison: the same result built as a record value and dumped, as a
  // caller that needs a value rather than text would.
  PromptQueue q = full_queue();
  const QueueSyncResult result{q.snapshot(), nullptr};
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(queue_sync_result_to_ordered(result)));
}
BENCHMARK(BM_WriteSyncResultThroughJsonValues)->Unit(benchmark::kMicrosecond);

void BM_ReadOperation(benchmark::State& state) {
  const Json op = Json{{"type", "update"}, {"messageId", "msg-1-1"}, {"text", "edited"}, {"skill", nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(read_queue_operation(op));
}
BENCHMARK(BM_ReadOperation);

// ---- the whole road: lock, apply, snapshot, unlock, publish, answer ------
//
// provider_sync_queue as the page's command runs it, on queues of 1,000,
// 10,000 and 100,000 prompts (ten per thread): the answer's text included,
// with the page's event and, where named, one connected device.

// Like the window's sink, it keeps a shared payload as it is.
class DiscardingPage : public core::EventSink {
 public:
  void emit_text(std::string_view, std::string payload) override { bytes += payload.size(); }
  void emit_shared(std::string_view, std::shared_ptr<const std::string> payload) override { bytes += payload->size(); }
  std::atomic<std::size_t> bytes{0};
};

PromptQueue queue_of(int prompts) {
  PromptQueue q;
  const int threads = prompts / kPerThread;
  for (int i = 0; i < kPerThread; ++i) {
    for (int t = 0; t < threads; ++t) (void)q.apply(queue_op::Enqueue{prompt(t, i)}, kNow);
  }
  for (int t = 0; t < threads; t += 10) q.mark_thread_unread(thread_id(t));
  return q;
}

// The queue behind its lock on a runtime of four workers, publishing to a
// page that drops the text and, when `with_device`, to one connected device
// that reads every notification as a live phone would.
struct SharedFixture {
  SharedFixture(int prompts, bool with_device) : middle(prompts / kPerThread / 2) {
    std::promise<void> filled;
    runtime.spawn([this, &filled, prompts]() -> awaitable<void> {
      auto queue = co_await shared.queue.lock();
      *queue = queue_of(prompts);
      filled.set_value();
    });
    filled.get_future().wait();
    if (!with_device) return;
    device = std::make_shared<core::BroadcastReceiver>(devices.subscribe());
    runtime.spawn([receiver = device]() -> awaitable<void> {
      for (;;) {
        auto item = co_await receiver->receive();
        if (item.kind == core::BroadcastItem::Kind::closed) co_return;
      }
    });
  }
  ~SharedFixture() {
    if (device) device->close();
  }

  // Runs one operation from a task on the runtime and waits for the answer's
  // text, as the page's command does.
  std::size_t run(QueueOperation op) {
    std::promise<Result<std::string>> done;
    runtime.spawn([this, &done, op = std::move(op)]() mutable -> awaitable<void> {
      done.set_value(co_await provider_sync_queue(shared, page, devices, std::move(op)));
    });
    auto answer = done.get_future().get();
    if (!answer.ok()) throw std::runtime_error(answer.error());
    return answer->size();
  }

  int middle;  // a thread in the middle of the queue
  core::Runtime runtime{4};
  SharedQueue shared{[] { return kNow; }};
  DiscardingPage page;
  core::BroadcastSender devices{1024};
  std::shared_ptr<core::BroadcastReceiver> device;
};

void BM_SyncQueueUpdate(benchmark::State& state) {
  SharedFixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  int n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = f.run(queue_op::Update{message_id(f.middle, 5), (n++ % 2) ? "edited" : "edited again", {}, {}, {}});
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SyncQueueUpdate)
    ->ArgNames({"prompts", "device"})
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_SyncQueueClaimThenRestore(benchmark::State& state) {
  SharedFixture f(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    f.run(queue_op::Claim{thread_id(f.middle)});
    f.run(queue_op::RestoreClaim{thread_id(f.middle), message_id(f.middle, 0)});
  }
}
BENCHMARK(BM_SyncQueueClaimThenRestore)
    ->ArgName("prompts")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

void BM_SyncQueueNoChangeClaim(benchmark::State& state) {
  // A claim of a thread whose claim is still live: nothing changes and
  // nothing is published; the answer is the current state.
  SharedFixture f(static_cast<int>(state.range(0)), false);
  f.run(queue_op::Claim{thread_id(f.middle)});
  for (auto _ : state) f.run(queue_op::Claim{thread_id(f.middle)});
}
BENCHMARK(BM_SyncQueueNoChangeClaim)
    ->ArgName("prompts")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
