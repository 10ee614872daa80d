#pragma once
// The incoming-message pump: every message an agent runtime delivers passes
// through handle_provider_message, one at a time per runtime and in arrival
// order. Responses complete their waiting requests; everything else goes
// through the kind's translator; agent requests that wait for the user are
// kept; finished conversations are marked unread; pushes are triggered; and
// each resulting message reaches the page as the kind's message event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/daemon/link_timings.hpp"
#include "agents/envelopes.hpp"
#include "agents/hooks.hpp"
#include "agents/hub.hpp"
#include "agents/runtime.hpp"
#include "core/channel.hpp"
#include "core/events.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

/// The shared handles a runtime's tasks keep, cloned out of AppState so that
/// no task holds AppState itself.
struct AgentContext {
  core::Runtime* runtime = nullptr;
  core::EventSink* events = nullptr;
  std::shared_ptr<ProviderHub> hub;
  core::BroadcastSender device_events;
  std::shared_ptr<const AgentHooks> hooks;
  /// The heartbeat of a Codex daemon link started with this context.
  DaemonLinkTimings daemon_link{};
};

/// A chunk or tool call read from an ACP line ahead of the relay (the same
/// type as protocol::acp::LineUpdate); monostate when the line holds none.
using ReadUpdate =
    std::variant<std::monostate, protocol::ProviderProtocol::TextChunk, protocol::ProviderProtocol::ToolCallUpdate>;

/// Where a message came from. Only a linked desktop may speak for this
/// application itself ("quellmar/" notifications such as its queue); a local
/// agent child (or the Codex daemon) never may.
enum class MessageOrigin { agent, linked_desktop };

/// Handles one message text of `kind`. Never fails: whatever cannot be used
/// is dropped.
awaitable<void> handle_provider_message(const AgentContext& ctx, AgentKind kind, std::string_view text,
                                        MessageOrigin origin = MessageOrigin::agent);
/// The same for a text already parsed (the reader parses each line once for
/// the devices' envelope and for this); `parsed` failed when it is not JSON.
/// Taken by value: the message moves on into the translator.
awaitable<void> handle_provider_message(const AgentContext& ctx, AgentKind kind, Result<Json> parsed,
                                        MessageOrigin origin = MessageOrigin::agent);

/// Hands a message made on this side for the page (the end of a turn whose
/// runtime ended, say) the steps an agent's translated message takes: the
/// unread mark, the push, the running turns and the kind's message event.
awaitable<void> deliver_page_message(const AgentContext& ctx, AgentKind kind, const Json& message);

/// An item's start or end that a reader ahead of the relay read from a
/// Codex line (protocol::acp::ItemNote), its texts kept in the reader's
/// arena.
struct CodexItemRead {
  bool started = false;
  std::string_view thread_id;
  std::string_view turn_id;
  std::string_view item_id;
  /// An item started "inProgress": the item as compact JSON text.
  std::optional<std::string_view> running_item;
};

/// The road of one local runtime's output lines, kept by its reader from line
/// to line. Each line (UTF-8, not blank, as read) is parsed once: devices get
/// it in its envelope as written, a Codex notification that the pump has no
/// use for goes to the page as its own text, and everything else is handled
/// by handle_provider_message's rules. Answers the translator gives the agent
/// at once go out through `reply`.
class LineRelay {
 public:
  LineRelay(AgentKind kind, std::shared_ptr<SenderSlot> reply);
  ~LineRelay();
  LineRelay(LineRelay&&) noexcept;

  /// Relays one line without its line end, in two steps so that the lines
  /// that need no waiting (most of them) cost no coroutine: relay_now does
  /// all that can be done at once and answers `refused`, with nothing done,
  /// when the line is not UTF-8 (the reader then ends the runtime); blank
  /// lines are skipped. After `handle`, handle_pending() must be awaited
  /// before the next line, with the line's bytes unchanged. At least
  /// core::LineBlock::kPadding readable bytes must follow the line (the
  /// parser reads a little past its end).
  ///
  /// The devices' envelopes of consecutive lines are gathered and published
  /// together: after EnvelopeBatcher::kBatch lines, by flush(), which the
  /// reader calls before it waits for more output and at its end, and
  /// before a handled line publishes something of its own (a queue's change
  /// when a turn completes). The page's texts of consecutive lines, handled
  /// ones included, are likewise written into one text and handed to the
  /// page together (core::emit_slices): by end_block() and flush(), and
  /// before a handled line publishes something of its own.
  enum class Step { done, refused, handle };
  Step relay_now(const AgentContext& ctx, std::string_view line);
  /// relay_now() for a Codex line a CodexLineReader found passing straight
  /// through, or an item's start or end it read: the same result without
  /// parsing the line again. `value` is the line's JSON value without the
  /// white space around it (json_value_text), so that the relay need not
  /// look at the line's bytes at all.
  Step relay_straight(const AgentContext& ctx, std::string_view value);
  Step relay_item(const AgentContext& ctx, std::string_view value, const CodexItemRead& item);
  /// relay_now() for an ACP line that an AcpLineReader read ahead: the same
  /// result without parsing the line again when it found a chunk or a tool
  /// call (which is taken from `update`). `line` is then the line's JSON
  /// value (json_value_text), so that the relay need not look at its bytes.
  Step relay_read(const AgentContext& ctx, std::string_view line, ReadUpdate& update);
  awaitable<void> handle_pending(const AgentContext& ctx);
  /// Publishes the envelopes gathered so far, and hands the page its texts.
  void flush(const AgentContext& ctx);
  /// Says that the lines relayed until end_block() lie in `lines`, which
  /// `keeper` keeps alive (and unchanged) for as long as anyone holds it:
  /// the page's texts and the devices' envelopes of those lines are then
  /// slices of `lines` instead of copies, and hold `keeper`.
  void begin_block(std::shared_ptr<const void> keeper, std::string_view lines);
  /// Hands the page the texts of the lines relayed so far; the reader calls
  /// it once a block of lines is through. The block begin_block() lent is
  /// no longer used (the page and the devices may still hold it).
  void end_block(const AgentContext& ctx);

 private:
  struct Peeker;
  struct Gathering;
  AgentKind kind_;
  std::shared_ptr<SenderSlot> reply_;
  std::unique_ptr<Peeker> peeker_;
  std::unique_ptr<Gathering> gathering_;         // where handle_pending's messages leave their page texts
  std::optional<Json> pending_;                  // the message relay_now left to handle
  std::optional<std::string_view> pending_raw_;  // its valid text within the line, when known
  EnvelopeBatcher envelopes_;                    // not yet published to the devices
  // The page's texts not yet handed over, one after another, and where each
  // ends; views_ is kept only for its room. A text the page has let go of
  // goes back to the pool (one for all relays, kept from runtime to
  // runtime), so that a steady stream of blocks writes into memory already
  // in use instead of fresh pages.
  struct PageTextPool;
  std::shared_ptr<PageTextPool> page_pool_;
  std::unique_ptr<std::string> page_text_;
  // Each page text not yet handed over, in order: a slice of the lent block,
  // or (with `lent` null) page_text_'s bytes up to `end`.
  struct PageSlice {
    const char* lent = nullptr;
    std::size_t end = 0;  // of page_text_, or the slice's size
  };
  std::vector<PageSlice> page_slices_;
  std::vector<std::string_view> page_views_;
  // The block of lines begin_block() lent, while the relay is in it.
  std::shared_ptr<const void> lent_keeper_;
  std::string_view lent_lines_;
  // The text the next page text goes into (its end then added with
  // add_written_page_text()).
  std::string& page_text();
  void add_written_page_text();
  // A page text of its own: a slice when it lies in the lent block, else a copy.
  void add_page_text(std::string_view text);
  [[nodiscard]] bool lent(std::string_view text) const;
  // Hands the page the texts gathered so far.
  void hand_over_page_texts(const AgentContext& ctx);
  // The devices' envelope of a valid line (`value` without the white space
  // around it), when a device listens.
  void add_envelope(const AgentContext& ctx, std::string_view value);
  // The end of relay_now() for a valid line (`value` without the white space
  // around it) once its envelope is made; `peeked` when the relay's own
  // parser holds the line.
  Step relay_update(const AgentContext& ctx, std::string_view value, ReadUpdate& update, bool peeked);
};

/// The JSON parser a reader ahead of the relay keeps for its lines (the same
/// limits as the relay's own).
struct AheadLineParser;

/// Reads Codex lines ahead of the relay, on another thread: which pass
/// straight through to the page (valid notifications the pump has no use
/// for) and which are an item's start or end, which the pump follows from
/// what is read here; so the relay need not parse those lines itself. Lines
/// follow LineRelay::relay_now's rules (without their line end, padded).
class CodexLineReader {
 public:
  CodexLineReader();
  ~CodexLineReader();
  CodexLineReader(CodexLineReader&&) noexcept;

  /// The block of lines (LineParser::begin_block) the next lines read lie
  /// in, in order: they are parsed many at a time. end_block() forgets it.
  void begin_block(std::string_view lines);
  void end_block();

  enum class Kind : std::uint8_t { unread, straight, item };
  /// What `line` is; for an item, `item` is filled, its texts copied into
  /// `arena`. A line whose texts do not fit in the room the arena has left
  /// (it never grows here, so what it holds stays where it is) is unread.
  Kind read(std::string_view line, std::string& arena, CodexItemRead& item);

 private:
  std::unique_ptr<AheadLineParser> parser_;
};

/// Reads ACP lines ahead of the relay, on another thread: the chunks and
/// tool calls the relay would take from them (LineRelay::relay_read), so
/// that the relay need not parse those lines itself. Lines follow
/// LineRelay::relay_now's rules (without their line end, padded).
class AcpLineReader {
 public:
  AcpLineReader();
  ~AcpLineReader();
  AcpLineReader(AcpLineReader&&) noexcept;
  /// As CodexLineReader's.
  void begin_block(std::string_view lines);
  void end_block();
  /// The chunk or tool call of `line`, its texts copied into `arena`;
  /// nothing (monostate) for any other line, and when the arena has too
  /// little room left for those texts (it never grows here, so what it holds
  /// stays where it is).
  ReadUpdate read(std::string_view line, std::string& arena);

 private:
  std::unique_ptr<AheadLineParser> parser_;
};

/// `text` without the JSON white space around the value it holds.
[[nodiscard]] std::string_view json_value_text(std::string_view text);

/// {"__quellmarProvider": kind, "packet": text} around a text that is valid
/// JSON, which goes in as it is.
[[nodiscard]] std::string wrap_valid_packet(AgentKind kind, std::string_view text);
/// The same, appended to `out`.
void append_valid_packet(std::string& out, AgentKind kind, std::string_view text);

/// {"__quellmarProvider": kind, "packet": message} as compact text when
/// `text` is JSON; the text unchanged otherwise.
[[nodiscard]] std::string wrap_provider_packet(AgentKind kind, std::string_view text);
[[nodiscard]] std::string wrap_provider_packet(AgentKind kind, const Result<Json>& parsed, std::string_view text);

/// The error text of a response's `error` member, from an agent of `kind`
/// (the hints about Grok's key are given for Grok only).
[[nodiscard]] std::string provider_error_text(const Json& error, AgentKind kind);

}  // namespace quellmar::agents
