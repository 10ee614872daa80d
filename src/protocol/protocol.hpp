#pragma once
// The translator between the page's app-server-shaped protocol and one agent
// kind's own protocol. The agent-connection code calls it at four points; it
// never sends, receives or blocks, and may be called from several tasks at
// once (each implementation guards its own state).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace quellmar::protocol {

/// What to do with one request of the page.
struct RequestTranslation {
  /// Answer the page at once; nothing goes to the agent.
  struct Respond {
    Json result;
  };
  /// Send the agent a notification, then answer the page with `result`.
  struct Notify {
    Json params;
    Json result;
    std::string method;
    /// Agent requests the notification settles: each {"id", "result"} goes
    /// to the agent after it, and the request is no longer waiting.
    std::vector<Json> answers;
  };
  /// Send the agent a request under an id of the caller's making. With
  /// `early`, answer the page with it at once and still hand the agent's
  /// later response to translate_response.
  struct Forward {
    std::optional<Json> early;
    Json params;
    std::string method;
    /// A prompt held back: the page gets `early` at once, and the caller
    /// writes the request only once release_prompt() for this turn says so.
    struct Held {
      std::string thread_id;
      std::string turn_id;
    };
    std::optional<Held> held = std::nullopt;
  };
  /// Refuse the page's request with this text.
  struct Fail {
    std::string text;
  };
  std::variant<Respond, Notify, Forward, Fail> action;
};

/// A conversation as this desktop keeps it from run to run, for an agent that
/// lists no sessions of its own.
struct KeptSession {
  std::string id;
  std::string cwd;
  std::string title;
  std::uint64_t updated_at = 0;  // Unix seconds
  bool operator==(const KeptSession&) const = default;
};

/// The outcome of one agent response as the caller hands it over.
using ResponseOutcome = std::variant<Json /*result*/, std::string /*error text*/>;

struct TranslatedResponse {
  ResponseOutcome result;
  /// {"method", "params"} messages for the page, delivered in order after
  /// the result.
  std::vector<Json> notifications;
};

class ProviderProtocol {
 public:
  virtual ~ProviderProtocol() = default;
  virtual RequestTranslation translate_request(std::string method, Json params) = 0;
  virtual TranslatedResponse translate_response(const std::string& method, const Json& params,
                                                ResponseOutcome outcome) = 0;
  /// A notification or request of the agent; nothing when it yields nothing
  /// for the page.
  virtual std::optional<Json> translate_incoming(Json message) = 0;

  /// The whole translation of an agent message: what goes to the page, and an
  /// answer that goes straight back to the agent (the error for a request the
  /// translator refuses, so that the agent is never left waiting).
  struct Incoming {
    std::optional<Json> page;
    std::optional<Json> agent_reply;
    /// Messages for the page that go before `page` (the items a turn the
    /// agent ended left running, completed before the turn's end).
    std::vector<Json> page_before;
  };
  virtual Incoming translate_incoming_message(Json message) { return {translate_incoming(std::move(message)), {}, {}}; }

  /// A streamed answer or thought chunk of an ACP session update, read by the
  /// caller straight from the agent's line: the session update
  /// {"sessionId": session_id, "update": {"sessionUpdate":
  /// "agent_message_chunk" or "agent_thought_chunk", "messageId": message_id
  /// (when a string), "content": {"type": "text", "text": text}}}. Every
  /// text is valid UTF-8.
  struct TextChunk {
    enum class Kind { answer, thought };
    Kind kind = Kind::answer;
    std::string_view session_id;
    std::string_view text;
    std::optional<std::string_view> message_id;
  };
  /// What translate_incoming_message makes of such an update: its effect,
  /// and the page's notification as its compact text (the same text, written
  /// without a value tree) appended to `page`. `handled` is false for a
  /// translator without this road: the caller then takes the general one.
  struct ChunkWritten {
    bool handled = false;
    bool written = false;  // a notification was appended
  };
  virtual ChunkWritten write_text_chunk(const TextChunk&, std::string& /*page*/) { return {}; }
  /// The same, with the notification as a text of its own.
  struct ChunkTranslation {
    bool handled = false;
    std::optional<std::string> page;
  };
  ChunkTranslation translate_text_chunk(const TextChunk& chunk) {
    std::string page;
    const ChunkWritten written = write_text_chunk(chunk, page);
    return {written.handled, written.written ? std::optional(std::move(page)) : std::nullopt};
  }

  /// A tool call or an update of one, read by the caller straight from the
  /// agent's line: the session update {"sessionId": session_id, "update":
  /// {"sessionUpdate": "tool_call" or "tool_call_update", "toolCallId":
  /// tool_call_id, ...}}. `members` are the update's members that change the
  /// call's item, packed as one object (PackedValue), each value as the
  /// general reader would have read it: each key once (the last of a key
  /// given twice counts), only those an item is made of
  /// (acp::ToolCallRecord::keeps), and without those whose value is null
  /// ("unchanged"). Every text is valid UTF-8.
  struct ToolCallUpdate {
    std::string_view session_id;
    std::string_view tool_call_id;
    std::string_view members;
  };
  /// The same as write_text_chunk, for a tool call: the effect and the
  /// notification of translate_incoming_message, the notification written
  /// around the item's text instead of from a value tree of the whole of it.
  virtual ChunkWritten write_tool_call(ToolCallUpdate, std::string& /*page*/) { return {}; }
  ChunkTranslation translate_tool_call(ToolCallUpdate tool_call) {
    std::string page;
    const ChunkWritten written = write_tool_call(std::move(tool_call), page);
    return {written.handled, written.written ? std::optional(std::move(page)) : std::nullopt};
  }

  /// The agent's runtime has ended: what only served its live conversation
  /// (requests waiting for the user, partial tool calls) may go.
  virtual void runtime_ended() {}

  /// The conversation a page request is about, when the agent's process must
  /// hold it before the request reaches the agent: such requests of one
  /// conversation take turns with what makes the process take it up.
  virtual std::optional<std::string> conversation_of(std::string_view /*method*/, const Json& /*params*/) {
    return std::nullopt;
  }
  /// Before the page's request `method` about the conversation `thread_id`:
  /// the agent request that has the agent's current process take the
  /// conversation up (one an earlier process of the agent made or loaded),
  /// in the agent's protocol. Nothing when the request does not need it, the
  /// process has it, or the agent offers no way to. The caller sends it as a
  /// request of the page method kAttachMethod with params {"threadId"}, whose
  /// response translate_response then ends the attach.
  struct Attach {
    std::string method;
    Json params;
  };
  virtual std::optional<Attach> attach_request(std::string_view /*method*/, std::string_view /*thread_id*/) {
    return std::nullopt;
  }
  static constexpr std::string_view kAttachMethod = "thread/attach";
  /// Whether the held prompt of the turn `turn_id` (RequestTranslation's
  /// Forward::held) may be written now. `send`: the translator counts it as
  /// written from here on (what the agent sends next is its turn), so the
  /// caller writes it before anything else of the conversation; `wait`: ask
  /// again after `wait` at the latest; `dropped`: it is no longer held (it
  /// was withdrawn, or its turn ended meanwhile) and must not be sent.
  struct PromptRelease {
    enum class Step { send, wait, dropped };
    Step step = Step::send;
    std::chrono::milliseconds wait{0};
  };
  virtual PromptRelease release_prompt(std::string_view /*thread_id*/, std::string_view /*turn_id*/) { return {}; }
  /// A page request that withdraws a prompt still held back (a Stop of its
  /// turn): its result, given at once, with nothing sent to the agent and
  /// without waiting for the conversation's other requests. Nothing when the
  /// request is not one, or no prompt is held: it then goes the usual way.
  virtual std::optional<Json> withdraw_prompt(std::string_view /*method*/, const Json& /*params*/) {
    return std::nullopt;
  }
  /// A Stop of the conversation (the page's "turn/interrupt" `params`) that
  /// none of its prompts with the agent asks for: when the agent has nothing
  /// of the conversation to stop (no prompt of it written and unanswered, no
  /// request of it waiting for the user), what is shown as running of it ends
  /// here and this is the Stop's answer, with nothing sent. Nothing when the
  /// agent must hear the Stop: it then goes the usual way.
  virtual std::optional<Json> settle_stop(const Json& /*params*/) { return std::nullopt; }
  /// The page's prompt request `method` that a Stop withdrew before it was
  /// translated (while it waited for its conversation to be taken up): the
  /// page's answer, with nothing for the agent. A prompt's turn is recorded,
  /// ended interrupted. Refused by a translator that holds no turns.
  virtual RequestTranslation translate_withdrawn(const std::string& /*method*/, const Json& /*params*/) {
    return {RequestTranslation::Fail{"请求已停止"}};
  }
  /// The result to send back for the agent's request `id`. It leaves the
  /// translator's record of that request in place: a send that fails must be
  /// retryable with the same translation.
  virtual Json translate_answer(const Json& id, Json answer) = 0;
  /// Called once the writer has accepted the answer to the agent's request
  /// `id`: the translator may now drop what it kept for that request.
  virtual void forget_agent_request(const Json& id) = 0;
  /// Whether the agent lists its own sessions; nothing until it has said.
  virtual std::optional<bool> lists_sessions() { return std::nullopt; }
  /// The session `id` as it would be kept, when known with a working folder.
  virtual std::optional<KeptSession> kept_session(std::string_view /*id*/) { return std::nullopt; }
  /// Makes kept sessions known that are not known yet; their history is
  /// loaded from the agent when they are read.
  virtual void keep_sessions(const std::vector<KeptSession>& /*sessions*/) {}
  /// A paired device sent the agent `message` in the agent's own protocol
  /// (it translates for itself): what this side must know to follow the
  /// conversation it drives live.
  virtual void device_request_sent(const Json& /*message*/) {}
};

/// Codex speaks the page's protocol itself: everything passes unchanged.
class PassthroughProtocol final : public ProviderProtocol {
 public:
  RequestTranslation translate_request(std::string method, Json params) override {
    return {RequestTranslation::Forward{std::nullopt, std::move(params), std::move(method)}};
  }
  TranslatedResponse translate_response(const std::string&, const Json&, ResponseOutcome outcome) override {
    return {std::move(outcome), {}};
  }
  std::optional<Json> translate_incoming(Json message) override { return message; }
  Json translate_answer(const Json&, Json answer) override { return answer; }
  void forget_agent_request(const Json&) override {}
};

}  // namespace quellmar::protocol
