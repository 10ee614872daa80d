#pragma once
// Which agent messages deserve a push notification to the user's phones, and
// with what text: approvals the agent waits for, finished turns and errors.

#include <optional>
#include <string>
#include <vector>

#include "agents/hooks.hpp"
#include "core/agent_kind.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

/// The push for one message of `kind` as the page receives it (after
/// translation); nothing for messages that do not notify.
[[nodiscard]] std::optional<PushEvent> push_decision(AgentKind kind, const Json& message);

/// A string as compact_text with 240 characters; an array's string elements
/// joined with spaces, likewise; nothing for anything else.
[[nodiscard]] std::optional<std::string> summary_text(const Json* value);

/// Appends `text` unless it is absent or already in `lines`.
void push_distinct_text(std::vector<std::string>& lines, std::optional<std::string> text);

}  // namespace quellmar::agents
