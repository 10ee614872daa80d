// The lines of a block peeked together (LineParser::begin_block) must be
// judged exactly as each line peeked alone: a line the fast road takes for
// valid reaches the page as written.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/acp_line.hpp"

namespace quellmar::protocol::acp {
namespace {

// Everything a reader can learn of a peeked line.
struct Seen {
  bool valid = false;
  bool object = false;
  bool has_id = false;
  std::optional<std::string> method;
  std::optional<std::string> item;  // read_item()'s fields and item_text()
  std::optional<Json> value;
  bool operator==(const Seen&) const = default;
};

Seen see(LineParser& parser, std::string_view line) {
  const LinePeek peek = parser.peek(line);
  Seen seen;
  seen.valid = peek.valid;
  seen.object = peek.object;
  seen.has_id = peek.has_id;
  if (peek.method) seen.method = std::string(*peek.method);
  if (auto note = parser.read_item()) {
    seen.item = std::string(note->thread_id) + "|" + std::string(note->turn_id) + "|" + std::string(note->item_id) +
                (note->started ? "|started" : "|completed") + (note->running ? "|running|" + parser.item_text() : "");
  }
  seen.value = parser.value();
  return seen;
}

// `lines` joined as a reader's block: each line ends in "\n", the padding
// follows.
struct Block {
  explicit Block(const std::vector<std::string>& lines) {
    for (const auto& line : lines) text += line + "\n";
    size = text.size();
    text.append(LineParser::kPadding, ' ');
    for (std::size_t at = 0; const auto& line : lines) {
      views.push_back(std::string_view(text).substr(at, line.size()));
      at += line.size() + 1;
    }
  }
  std::string text;
  std::size_t size = 0;
  std::vector<std::string_view> views;
};

void expect_block_peeks_as_lines_alone(const std::vector<std::string>& lines, const std::string& label) {
  const Block block(lines);
  LineParser alone;
  LineParser together;
  together.begin_block(std::string_view(block.text).substr(0, block.size));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Seen expected = see(alone, block.views[i]);
    EXPECT_EQ(see(together, block.views[i]), expected) << label << ", line " << i << ": " << lines[i];
  }
  together.end_block();
}

const std::string kDelta = R"({"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"a"}})";
const std::string kStarted =
    R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"i","status":"inProgress","n":1.5e3}}})";

TEST(LineParser, lines_of_a_block_peek_together_as_each_alone) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> odd_lines = {
      "",
      " \t ",
      "  " + kDelta + "  ",
      kDelta + "\r",
      kStarted,
      R"({"id":7,"method":"item/started","params":{}})",
      R"({"method":"a","method":5})",
      "[1,2]",
      "5",
      R"("text")",
      "true",
      "null",
      R"({"a":})",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      R"({"a":1}])",
      R"({"a":)",  // an object written over two lines: neither is valid alone
      "1}",
      R"({"a":"unterminated)",
      "\"b\"}",
      "{\"a\":\"\xff\"}",
      "{\"a\":\"\x01\"}",
      "{" + deep + "}",
      "{\"a\":" + deep + "}",
      "not json",
  };
  // Each odd line between ordinary ones, and all of them in one block.
  for (const auto& odd : odd_lines) {
    expect_block_peeks_as_lines_alone({kDelta, kStarted, odd, kDelta, kStarted, kDelta}, odd);
    expect_block_peeks_as_lines_alone({odd, kDelta}, odd);
    expect_block_peeks_as_lines_alone({kDelta, odd}, odd);
  }
  std::vector<std::string> all = odd_lines;
  all.insert(all.begin(), kDelta);
  expect_block_peeks_as_lines_alone(all, "all odd lines");
}

TEST(LineParser, a_long_block_peeks_together_as_each_line_alone) {
  // Far more than one stretch the parser takes at a time, with a line longer
  // than such a stretch in between.
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    lines.push_back(i % 7 == 0 ? kStarted : kDelta);
    if (i == 1500) lines.push_back(R"({"method":"x","params":{"text":")" + std::string(100'000, 'y') + R"("}})");
  }
  lines.push_back(R"({"last":true})");
  expect_block_peeks_as_lines_alone(lines, "long block");
}

TEST(LineParser, lines_outside_the_block_or_out_of_order_are_peeked_alone) {
  const Block block({kDelta, kStarted, "[1]", kDelta});
  LineParser parser;
  parser.begin_block(std::string_view(block.text).substr(0, block.size));
  EXPECT_TRUE(see(parser, block.views[1]).item);
  // Back to a line already passed.
  EXPECT_EQ(see(parser, block.views[0]).method, "item/agentMessage/delta");
  const Block other({R"({"id":1})"});
  EXPECT_TRUE(see(parser, other.views[0]).has_id);
  EXPECT_EQ(see(parser, block.views[3]).method, "item/agentMessage/delta");
}

}  // namespace
}  // namespace quellmar::protocol::acp
