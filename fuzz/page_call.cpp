// The page-call reader and the reply writer on arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "shell/page_calls.hpp"

using namespace quellmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = shell::parse_page_message(text);
  if (call && call->cmd.empty()) std::abort();
  // An error text of any bytes still makes a reply the page can read.
  if (!json::parse(shell::encode_reply(false, text))) std::abort();
  return 0;
}
