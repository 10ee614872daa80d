#pragma once
// The request hub: requests sent to agents that wait for their response,
// requests agents sent to the user that wait for an answer, the one request
// counter of all kinds, the active kind and the three translators.
//
// The two maps are separate locks and no operation holds both; every hold is
// a single insert, removal or copy, never across a send, wait or event.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/kept_sessions.hpp"
#include "core/agent_kind.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::agents {

/// How a waiting request ends: the agent's result or an error text.
using RequestOutcome = Result<Json>;
using Completion = core::OneshotSender<RequestOutcome>;

/// A request sent to an agent, waiting for its response.
struct PendingProviderRequest {
  std::string method;  // as the caller gave it, before translation
  Json params;         // as the caller gave them
  Completion completion;
  AgentKind kind = AgentKind::codex;
  /// The agent process it was queued for (ConversationHolders::process).
  std::uint64_t process = 0;
};

/// An agent's request shown to the user, waiting for the answer.
struct PendingServerRequest {
  Json message;  // exactly as the page was sent it (after translation)
  AgentKind kind = AgentKind::codex;
};

/// A turn the page was told has started and not yet that it ended.
struct RunningTurn {
  AgentKind kind = AgentKind::codex;
  std::string thread_id;
  std::string turn_id;
  /// An item the page was told has started "inProgress" and not yet that it
  /// completed: its id, and the item as it was when it started (compact JSON
  /// text, read only if the runtime ends first).
  struct Item {
    std::string id;
    std::string text;
  };
  std::vector<Item> running_items;
};

/// The turns running by what went to the page, so that the end of a runtime
/// can end them there too. Short sections under a plain mutex.
class RunningTurns {
 public:
  void started(AgentKind kind, std::string thread_id, std::string turn_id);
  void completed(AgentKind kind, std::string_view thread_id, std::string_view turn_id);
  /// An item of a running turn started; kept while its status is "inProgress".
  void item_started(AgentKind kind, std::string_view thread_id, std::string_view turn_id, const Json& item);
  /// The same for an item "inProgress" with the id `item_id`, given as its
  /// compact JSON text (made only when the turn runs).
  void item_started(AgentKind kind, std::string_view thread_id, std::string_view turn_id, std::string_view item_id,
                    const std::function<std::string()>& item_text);
  void item_completed(AgentKind kind, std::string_view thread_id, std::string_view turn_id, std::string_view item_id);
  /// Removes and returns the running turns of `kind`, oldest first.
  std::vector<RunningTurn> take(AgentKind kind);

 private:
  std::mutex mutex_;
  std::vector<RunningTurn> turns_;
};

/// One lock per conversation of an agent kind: what makes the agent's process
/// take a conversation up, and the requests about it that need the process to
/// hold it, go one after another (a prompt that comes while the conversation
/// is loaded waits for the load).
class ConversationLocks {
 public:
  awaitable<core::LockGuard> lock(AgentKind kind, std::string_view thread_id);

 private:
  std::mutex mutex_;
  // Never shrinks, as the translators' session tables do not.
  std::unordered_map<std::string, std::unique_ptr<core::AsyncMutex>> locks_;
};

/// Which process of an agent holds which conversation, for Codex, whose
/// conversations (threads) belong to the app-server process, or the daemon
/// link, that started, resumed or forked them. Each install of a kind's
/// runtime begins a process of its own number, put in with its sender under
/// the sender slot's lock; a request is stamped with the number read with
/// the sender it is queued on, under the same lock; and the answer of a
/// request that takes a conversation up ("thread/start", "thread/resume",
/// "thread/fork") records it under the number it was stamped with, whenever
/// that answer is read. Short sections under a plain mutex.
class ConversationHolders {
 public:
  /// A new process of `kind` begins: called with its sender slot locked,
  /// as the process's sender is put in.
  void process_started(AgentKind kind);
  /// The number of `kind`'s process now in its sender slot (0 before the
  /// first): read with the slot locked, so it names the sender read with it.
  [[nodiscard]] std::uint64_t process(AgentKind kind) const;

  /// A request that takes a conversation up was answered with `result`
  /// (the page's shape: the conversation under "thread"), as the process
  /// `process` answers it. Other methods are ignored.
  void answered(AgentKind kind, std::string_view method, const Json& params, const Json& result, std::uint64_t process);
  /// Whether the process `process` of `kind` took `thread_id` up.
  [[nodiscard]] bool holds(AgentKind kind, std::string_view thread_id, std::uint64_t process) const;
  /// The "thread/resume" that takes `thread_id` up in a new process: with
  /// the working folder, approval policy and sandbox it was last taken up
  /// with (without them the agent falls back to its own defaults).
  [[nodiscard]] Json resume_params(AgentKind kind, std::string_view thread_id) const;

  /// A paired device's request that takes a conversation up was queued for
  /// the process `process` under its own id: the answer with that id
  /// (device_answered) records the conversation.
  void device_request_queued(AgentKind kind, const Json& id, std::string method, Json params, std::uint64_t process);
  /// An answer of `kind`'s agent that no request of this side waits for.
  void device_answered(AgentKind kind, const Json& message);

 private:
  struct Held {
    std::uint64_t process = 0;
    Json settings;  // what a resume in a later process passes again
  };
  struct DeviceRequest {
    std::string method;
    Json params;
    std::uint64_t process = 0;
  };
  void record(AgentKind kind, std::string_view method, const Json& params, const Json& result, std::uint64_t process);

  mutable std::mutex mutex_;
  std::array<std::uint64_t, 3> processes_{};
  // By "{kind}:{thread id}". Never shrinks, as the conversation locks do not.
  std::unordered_map<std::string, Held> threads_;
  // By "{kind}:{id}"; only those of the current processes are kept.
  std::unordered_map<std::string, DeviceRequest> device_requests_;
};

/// Where a page request stands among those the page sent: the page's run
/// (a text of its own, new each time the page loads) and the request's
/// number in that run, counted as the page sends. Requests of the page reach
/// the hub on threads of their own and may overtake each other on the way;
/// this is the order they were sent in. A paired device's requests and this
/// side's own carry none.
struct RequestOrder {
  std::string run;
  std::uint64_t number = 0;
};

/// Whether the request of order `a` was sent before the one of order `b`:
/// known only of two requests of one page run.
[[nodiscard]] bool sent_before(const std::optional<RequestOrder>& a, const std::optional<RequestOrder>& b);

/// The prompts of each conversation on their way to its translator: from
/// the moment the page's request reaches the hub, through the wait for the
/// conversation's earlier requests and for the load that takes it up, until
/// the translator takes the prompt (to write it now, or to hold it back until
/// the load has settled). A Stop of the conversation withdraws those sent
/// before it, whatever turn it names: before the agent has named the turn
/// the page names none. Without an order (a request the page did not
/// number), a prompt counts as sent before every Stop that finds it on its
/// way and after every Stop before its start. A prompt sent before a Stop
/// that reached the hub first starts withdrawn. The translator's step for a
/// prompt and a Stop's withdrawal of a prompt it holds back run under the
/// one plain mutex (never a send or a wait), so that the two never cross.
class PromptMarks {
 public:
  /// A prompt of the conversation, sent as `order`, starts on its way: its mark.
  [[nodiscard]] std::uint64_t start(AgentKind kind, std::string_view thread_id,
                                    const std::optional<RequestOrder>& order = std::nullopt);
  /// Whether a Stop has withdrawn the prompt `mark` on its way.
  [[nodiscard]] bool withdrawn(std::uint64_t mark);
  /// The prompt `mark` reaches its translator: `translate(withdrawn)` runs
  /// under the lock, and the mark goes. A prompt it hands on to the agent
  /// (written now or held back) is the conversation's latest handed on.
  protocol::RequestTranslation take(std::uint64_t mark,
                                    const std::function<protocol::RequestTranslation(bool withdrawn)>& translate);
  /// The prompt `mark` ended before it reached its translator (a mark taken
  /// already is fine).
  void forget(std::uint64_t mark);
  /// A Stop of the conversation, sent as `order`: withdraws its prompts on
  /// their way sent before it, and those sent before it that are still to
  /// come, and runs `held()` (the translator's withdrawal of the prompt it
  /// holds back) under the same lock, unless that prompt was sent after the
  /// Stop. The Stop's answer when either withdrew anything.
  std::optional<Json> stop(AgentKind kind, std::string_view thread_id, const std::optional<RequestOrder>& order,
                           const std::function<std::optional<Json>()>& held);
  /// Whether the conversation's prompt handed on to the agent last was sent
  /// after a Stop sent as `order`: what the agent has of it then is not that
  /// Stop's to stop.
  [[nodiscard]] bool handed_on_after(AgentKind kind, std::string_view thread_id, const RequestOrder& order);

 private:
  struct Mark {
    std::string conversation;  // held_prompt_key()
    std::optional<RequestOrder> order;
    bool withdrawn = false;
  };
  std::mutex mutex_;
  std::uint64_t next_ = 0;               // guarded by mutex_
  std::map<std::uint64_t, Mark> marks_;  // guarded by mutex_; a few at a time
  // By held_prompt_key(), guarded by mutex_; never shrink, as the
  // conversation locks do not. The latest Stop of each conversation the
  // page numbered, and the order of its prompt handed on last.
  std::unordered_map<std::string, RequestOrder> stops_;
  std::unordered_map<std::string, std::optional<RequestOrder>> handed_on_;
};

using PendingRequests = std::unordered_map<std::string, PendingProviderRequest>;
using ServerRequests = std::unordered_map<std::string, PendingServerRequest>;

/// The translator of an ACP agent kind (cursor or grok).
[[nodiscard]] std::unique_ptr<protocol::ProviderProtocol> make_acp_translator(AgentKind kind);

inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};

class ProviderHub {
 public:
  /// The standard translators: pass-through for Codex, ACP for the others.
  ProviderHub();
  /// Other translators for the two ACP kinds (a scripted peer, say).
  ProviderHub(std::unique_ptr<protocol::ProviderProtocol> cursor, std::unique_ptr<protocol::ProviderProtocol> grok);
  ProviderHub(const ProviderHub&) = delete;
  ProviderHub& operator=(const ProviderHub&) = delete;

  core::Locked<PendingRequests> pending_requests;
  core::Locked<ServerRequests> server_requests;
  RunningTurns running_turns;
  ConversationLocks conversations;
  ConversationHolders holders;
  PromptMarks prompt_marks;
  /// Prompts held back until their conversation's load has settled, by
  /// held_prompt_key(): the id of each one's waiting request.
  core::Locked<std::unordered_map<std::string, std::string>> held_prompts;
  /// The ACP conversations kept from run to run.
  KeptSessionStore kept_sessions;

  [[nodiscard]] protocol::ProviderProtocol& translator(AgentKind kind);

  /// "quellmar-provider:{kind}:{n}" with the next number of the one counter
  /// of all kinds; the first number is 1.
  [[nodiscard]] std::string next_request_id(AgentKind kind);

  /// The kind the page works with; `codex` at start. Connect sets it.
  awaitable<AgentKind> active_kind();
  awaitable<void> set_active_kind(AgentKind kind);

  /// How long a forwarded request waits for its response, on the monotonic
  /// clock from the moment its text was queued. 60 seconds unless changed.
  [[nodiscard]] std::chrono::milliseconds request_timeout() const;
  void set_request_timeout(std::chrono::milliseconds limit);

 private:
  std::atomic<std::uint64_t> next_request_number_{0};
  std::unique_ptr<protocol::ProviderProtocol> cursor_;
  std::unique_ptr<protocol::ProviderProtocol> grok_;
  protocol::PassthroughProtocol codex_;
  core::AsyncRwLock active_lock_;
  AgentKind active_ = AgentKind::codex;  // guarded by active_lock_
  std::atomic<std::int64_t> timeout_ms_{kRequestTimeout.count()};
};

/// "{kind}:{id}": the id's string itself, or its compact JSON text, so the
/// number 7 and the string "7" of one kind share a key.
[[nodiscard]] std::string server_request_key(AgentKind kind, const Json& id);

/// "{kind}:{thread id}": the key of a conversation's held prompt.
[[nodiscard]] std::string held_prompt_key(AgentKind kind, std::string_view thread_id);

/// Removes and returns the waiting request `id`, if any.
awaitable<std::optional<PendingProviderRequest>> take_pending_provider_request(ProviderHub& hub, const std::string& id);

/// Completes every waiting request of `kind` with `text` as the error and
/// removes it; other kinds' requests keep waiting.
awaitable<void> fail_pending_provider_requests(ProviderHub& hub, AgentKind kind, std::string text);

/// The same, each request first ended for its translator with `turn_text`:
/// answers what the translator makes of those ends for the page (an ACP
/// prompt's turn ending failed).
awaitable<std::vector<Json>> fail_pending_provider_requests_for_page(ProviderHub& hub, AgentKind kind, std::string text,
                                                                     std::string turn_text);

/// Removes `kind`'s stored agent requests and answers their messages.
awaitable<std::vector<Json>> take_server_requests(ProviderHub& hub, AgentKind kind);

/// The messages of `kind`'s stored agent requests, ascending by
/// params.startedAtMs (a missing or unusable value sorts as 0).
awaitable<std::vector<Json>> list_pending_server_requests(ProviderHub& hub, AgentKind kind);

}  // namespace quellmar::agents

namespace quellmar::json {
template <>
struct Read<agents::RequestOrder> {
  static Result<agents::RequestOrder> read(const Json& value);
};
}  // namespace quellmar::json
