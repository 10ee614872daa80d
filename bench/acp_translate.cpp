// The ACP translator's cost per session update, and whether it grows with the
// conversation.
//
//  - BM_TurnGrowth streams one turn of 8,000 tool calls with a thought before
//    each (16,000 items, 24,000 updates) and reports the cost of one update
//    near item 10 and near item 8,000: a translator whose cost grows with the
//    turn shows it as the ratio between the two.
//  - BM_StreamedAnswer streams 100,000 answer chunks into one item: chunks per
//    second on one core, and the memory the translator keeps per byte of text.
//    With text:1 the chunks arrive as the output reader hands them over (read
//    straight from the line, the notification given back as text); with
//    text:0 as parsed messages.
//
// Messages are made off the clock and handed over by move, as the reader
// hands over each parsed line.

#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/acp_translator.hpp"

namespace quellmar::protocol {
namespace {

using Clock = std::chrono::steady_clock;

Json update(Json body) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params", {{"sessionId", "bench-session"}, {"update", std::move(body)}}}};
}

Json text_chunk(const char* kind, std::string_view text) {
  return update({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}

Json tool_call(int n) {
  return update({{"sessionUpdate", "tool_call"},
                 {"toolCallId", "call-" + std::to_string(n)},
                 {"kind", "execute"},
                 {"title", "Run tests"},
                 {"status", "pending"},
                 {"rawInput", {{"command", "npm test -- --filter case" + std::to_string(n)}}}});
}

Json tool_done(int n) {
  return update({{"sessionUpdate", "tool_call_update"},
                 {"toolCallId", "call-" + std::to_string(n)},
                 {"status", "completed"},
                 {"rawOutput", {{"exitCode", 0}, {"stdout", "ok"}}}});
}

void open_turn(AcpTranslator& t) {
  t.translate_response("thread/start", Json{{"cwd", "/w"}}, ResponseOutcome{Json{{"sessionId", "bench-session"}}});
  t.translate_request("turn/start",
                      Json{{"threadId", "bench-session"}, {"input", {{{"type", "text"}, {"text", "go"}}}}});
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_TurnGrowth(benchmark::State& state) {
  constexpr int kCalls = 8'000;
  constexpr int kWindow = 50;  // tool calls measured at each end
  for (auto _ : state) {
    // thought, tool_call, tool_call_update per tool call: three updates, two items
    std::vector<Json> messages;
    messages.reserve(kCalls * 3);
    for (int n = 0; n < kCalls; ++n) {
      messages.push_back(text_chunk("agent_thought_chunk", "Checking the next case before running it."));
      messages.push_back(tool_call(n));
      messages.push_back(tool_done(n));
    }
    AcpTranslator t(AgentKind::cursor);
    open_turn(t);
    double early_ns = 0, late_ns = 0;
    const auto started = Clock::now();
    for (int n = 0; n < kCalls; ++n) {
      const auto before = Clock::now();
      for (int k = 0; k < 3; ++k) benchmark::DoNotOptimize(t.translate_incoming(std::move(messages[n * 3 + k])));
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - before).count();
      // Items 1..2*kWindow and the last 2*kWindow items of the turn.
      if (n >= 5 && n < 5 + kWindow) early_ns += ns;
      if (n >= kCalls - kWindow) late_ns += ns;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    state.counters["ns_per_update_near_item_10"] = early_ns / (kWindow * 3);
    state.counters["ns_per_update_near_item_8000"] = late_ns / (kWindow * 3);
    state.counters["late_over_early"] = late_ns / early_ns;
  }
  state.SetItemsProcessed(state.iterations() * kCalls * 3);
}
BENCHMARK(BM_TurnGrowth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StreamedAnswer(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  const bool as_text = state.range(1) != 0;
  const std::string words = "a few words of the answer ";
  const Json message = update({{"sessionUpdate", "agent_message_chunk"},
                               {"messageId", "m1"},
                               {"content", {{"type", "text"}, {"text", words}}}});
  const ProviderProtocol::TextChunk chunk{ProviderProtocol::TextChunk::Kind::answer, "bench-session", words, "m1"};
  std::size_t page_bytes = 0;
  for (auto _ : state) {
    AcpTranslator t(AgentKind::cursor);
    open_turn(t);
    const std::size_t heap_before = heap_in_use();
    Clock::duration spent{};
    for (std::size_t i = 0; i < chunks; ++i) {
      if (as_text) {
        const auto before = Clock::now();
        auto out = t.translate_text_chunk(chunk);
        spent += Clock::now() - before;
        page_bytes += out.page ? out.page->size() : 0;
        continue;
      }
      // The reader hands over a freshly parsed message; the copy stands for
      // it and is made off the clock.
      Json fresh = message;
      const auto before = Clock::now();
      auto out = t.translate_incoming(std::move(fresh));
      spent += Clock::now() - before;
      benchmark::DoNotOptimize(out);
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
    const double kept = static_cast<double>(heap_in_use()) - static_cast<double>(heap_before);
    state.counters["kept_bytes_per_text_byte"] = kept / static_cast<double>(chunks * words.size());
  }
  benchmark::DoNotOptimize(page_bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks));
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedAnswer)
    ->ArgNames({"chunks", "text"})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace quellmar::protocol

BENCHMARK_MAIN();
