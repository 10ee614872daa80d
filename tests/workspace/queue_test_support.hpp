#pragma once
// Small builders shared by the queue tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/prompt_queue.hpp"

namespace quellmar::workspace::testing {

/// A valid queued message as the page sends it.
inline Json message(const std::string& id, const std::string& thread, const std::string& text = "prompt") {
  return Json{{"id", id},
              {"threadId", thread},
              {"text", text},
              {"createdAt", 1700000000000},
              {"attachments", Json::array()},
              {"provider", "codex"}};
}

/// The ids of the snapshot's messages, in queue order.
inline std::vector<std::string> ids(const QueueSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& m : snapshot.messages) out.push_back(m->value.value("id", std::string("?")));
  return out;
}
inline std::vector<std::string> ids(const PromptQueue& queue) { return ids(queue.snapshot()); }

/// Applies an operation that must succeed.
inline QueueOutcome applied(PromptQueue& queue, QueueOperation op, std::uint64_t now = 1'000'000) {
  auto outcome = queue.apply(std::move(op), now);
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
  return outcome.ok() ? outcome.value() : QueueOutcome{};
}

/// The error text of an operation that must fail.
inline std::string refused(PromptQueue& queue, QueueOperation op, std::uint64_t now = 1'000'000) {
  auto outcome = queue.apply(std::move(op), now);
  EXPECT_FALSE(outcome.ok());
  return outcome.ok() ? std::string() : outcome.error();
}

inline std::string claimed_id(const QueueOutcome& outcome) {
  return outcome.claimed ? outcome.claimed->value.value("id", std::string("?")) : std::string("<none>");
}

}  // namespace quellmar::workspace::testing
