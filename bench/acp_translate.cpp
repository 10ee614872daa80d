// How fast a long streamed answer goes through the ACP translator: one
// "agent_message_chunk" session update in, one "item/agentMessage/delta"
// notification out, the answer item growing in the session's memory.

#include <benchmark/benchmark.h>

#include "protocol/acp_translator.hpp"

namespace quellmar {
namespace {

Json chunk_message(std::string_view text) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params",
               {{"sessionId", "bench-session"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"messageId", "m1"},
                  {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// 100,000 chunks of a few words each, the size agents stream answers in.
void BM_streamed_answer(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  const Json message = chunk_message("a few words of the answer ");
  for (auto _ : state) {
    state.PauseTiming();
    protocol::AcpTranslator t(ProviderKind::cursor);
    t.translate_response("thread/start", Json{{"cwd", "/w"}}, protocol::ResponseOutcome{Json{{"sessionId", "bench-session"}}});
    t.translate_request("turn/start", Json{{"threadId", "bench-session"},
                                           {"input", {{{"type", "text"}, {"text", "go"}}}}});
    state.ResumeTiming();
    for (std::size_t i = 0; i < chunks; ++i) {
      // The reader hands over each parsed message; the copy stands for it.
      auto out = t.translate_incoming(message);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks));
  state.counters["ns_per_chunk"] = benchmark::Counter(
      static_cast<double>(state.iterations() * chunks),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_streamed_answer)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellmar

BENCHMARK_MAIN();
