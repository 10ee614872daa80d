#pragma once
// An agent's line looked at before it is read as a value tree: whether it is
// valid JSON, its "id" and "method", and the ACP session updates read straight
// from the parsed line, for the shapes the translator takes without a value
// tree of the whole line: answer and thought chunks, and tool calls; and the
// ids of a Codex item's start or end, which is all the pump follows of it.
// Everything else, and every update of another shape, is for the general road.
// The parser itself stays inside acp_line.cpp.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/protocol.hpp"

namespace quellmar::protocol::acp {

using LineUpdate = std::variant<std::monostate, ProviderProtocol::TextChunk, ProviderProtocol::ToolCallUpdate>;

/// What a relay needs to know of a line before it decides how to handle it.
/// With a member given twice the last one counts, as in every reader
/// downstream.
struct LinePeek {
  bool valid = false;  // one complete JSON value within the depth limit
  bool object = false;
  bool has_id = false;
  std::optional<std::string_view> method;  // a view into the parser's document

  /// A valid object, a notification (no "id") of one of the session update
  /// methods: LineParser::read_update takes its chunk or tool call.
  [[nodiscard]] bool session_update() const;
};

/// An item's start or end in the app-server protocol ("item/started" or
/// "item/completed", a notification), as the record of running turns reads
/// it. The views point into the parser's document until the next peek.
struct ItemNote {
  bool started = false;  // "item/started"
  std::string_view thread_id;
  std::string_view turn_id;
  std::string_view item_id;
  /// "item/started" of an item whose "status" is "inProgress": the record
  /// keeps the item.
  bool running = false;
};

/// A validating JSON parser kept from line to line (its buffers are reused),
/// with the nesting limit of every other reader of outside JSON.
class LineParser {
 public:
  /// Lines above this size are not parsed (the parser would keep a buffer of
  /// their size for as long as it lives): they peek as not valid.
  static constexpr std::size_t kMaxLine = 1024 * 1024;
  /// Bytes after a line's end that the parser may read (and ignores): the
  /// caller's storage must have that many readable bytes there.
  static constexpr std::size_t kPadding = 64;

  LineParser();
  ~LineParser();
  LineParser(LineParser&&) noexcept;
  LineParser& operator=(LineParser&&) noexcept;

  /// Parses `line`, which is followed by kPadding readable bytes.
  ///
  /// The lines of a block named with begin_block() and peeked in order are
  /// parsed many at a time, which costs far less per line than parsing each
  /// alone; the answers are the same. A line outside the block, or one
  /// before a line already peeked, is parsed alone.
  LinePeek peek(std::string_view line);
  /// Names the block of whole lines ("\n" after each, the last one's
  /// optional) that the next lines peeked lie in, in order. The block is
  /// followed by kPadding readable bytes and stays unchanged until the next
  /// begin_block() or end_block().
  void begin_block(std::string_view block);
  /// Forgets the block begin_block() named.
  void end_block();
  /// The chunk or tool call of the line peeked last, when that was a session
  /// update notification (LinePeek::session_update); nothing (monostate) for
  /// any other line or update. The views point into the parser's document
  /// (a tool call's members into the parser itself) until the next peek or
  /// read_update().
  [[nodiscard]] LineUpdate read_update() const;
  /// The line peeked last when it is an item's start or end: a valid
  /// notification whose params hold "threadId" and "turnId" as strings and
  /// an "item" object with a string "id" (the last of a member given twice);
  /// nothing for any other line.
  [[nodiscard]] std::optional<ItemNote> read_item() const;
  /// The "item" of the line read_item() read, as compact JSON text (the
  /// value json::parse gives for the item's own text).
  [[nodiscard]] std::string item_text() const;
  /// The line peeked last as the value json::parse gives for it, when it was
  /// valid; nothing otherwise.
  [[nodiscard]] std::optional<Json> value() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quellmar::protocol::acp
