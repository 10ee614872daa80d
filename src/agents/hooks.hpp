#pragma once
// What the agent subsystem reaches in its neighbours: the prompt queue (unread
// marks, a linked desktop's queue), the push service, the LAN gateway and the
// Cursor model list. The application wires these once while AppState is
// built; a member left empty means that neighbour does nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/agent_kind.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace quellmar::agents {

/// One push notification request, as the incoming-message pump decides it.
struct PushEvent {
  std::string key;  // de-duplication key
  std::string title;
  std::string body;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<Json> request_id;  // approvals only
  std::string category;            // "approval", "completed" or "error"
  AgentKind kind = AgentKind::codex;
  /// The approval can be answered with a plain confirmation.
  bool actionable = false;

  bool operator==(const PushEvent&) const = default;
};

/// Hands push events to the push service. Must return at once: the pump
/// calls it inline and never waits for delivery (the service runs each
/// event as its own task).
class PushTriggers {
 public:
  virtual ~PushTriggers() = default;
  virtual void trigger(PushEvent event) = 0;
};

class NoPushTriggers final : public PushTriggers {
 public:
  void trigger(PushEvent) override {}
};

struct AgentHooks {
  /// Adds a conversation to the queue's unread set and publishes the queue
  /// when it was not there yet. Awaited, so the queue's change reaches the
  /// page before the message that caused it.
  std::function<awaitable<void>(std::string thread_id)> mark_thread_unread;
  /// A linked desktop announced its prompt queue: `snapshot` is the raw
  /// member; the queue reads it and tells the page (never the devices).
  std::function<void(const Json& snapshot)> linked_queue_changed;
  /// Stops the LAN gateway before the agents are stopped.
  std::function<awaitable<void>()> stop_gateway;
  /// The answer to Cursor's "model/list", which never reaches the agent.
  std::function<awaitable<Json>()> cursor_model_list;
  std::shared_ptr<PushTriggers> push = std::make_shared<NoPushTriggers>();
};

}  // namespace quellmar::agents
