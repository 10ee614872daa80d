// The queue operation reader and the queue itself on a sequence of
// operations (one JSON text per input line), with time moving on. The text
// published after each operation (patched, rebuilt from pieces or written
// into recycled storage) must be the snapshot's text written afresh.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "workspace/prompt_queue.hpp"
#include "workspace/queue_wire.hpp"

using namespace quellmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  workspace::PromptQueue queue;
  std::uint64_t now = 1'000;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto value = json::parse(line);
    if (!value) continue;
    auto operation = workspace::read_queue_operation(value.value());
    if (!operation) continue;
    (void)queue.apply(std::move(operation).value(), now);
    now += 7'000;
    if (*queue.published().text != workspace::write_queue_snapshot_json(queue.snapshot())) std::abort();
  }
  return 0;
}
