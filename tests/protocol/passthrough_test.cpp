// Codex speaks the page's protocol: its translator changes nothing.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::protocol {
namespace {

TEST(Passthrough, codex_messages_pass_unchanged_in_both_directions) {
  PassthroughProtocol p;
  const Json params = {{"threadId", "t"}, {"input", {{{"type", "text"}, {"text", "hi"}}}}};
  // The names run from ordinary ones to "cursor/initialize" and "anything", to show that none gets
  // special treatment: each comes back as a Forward with the same name and params.
  for (auto method : {"turn/start", "thread/fork", "review/start", "cursor/initialize", "anything"}) {
    auto tr = p.translate_request(method, params);
    // get_if gives null when the action holds another alternative, so the ASSERT has to come
    // before the dereferences below.
    auto* fwd = std::get_if<RequestTranslation::Forward>(&tr.action);
    ASSERT_NE(fwd, nullptr) << method;
    EXPECT_EQ(fwd->method, method);
    EXPECT_EQ(fwd->params, params);
    EXPECT_FALSE(fwd->early.has_value());
  }

  const Json result = {{"turn", {{"id", "x"}}}};
  auto ok = p.translate_response("turn/start", params, ResponseOutcome{result});
  EXPECT_EQ(ok.result, ResponseOutcome{result});
  EXPECT_TRUE(ok.notifications.empty());
  auto err = p.translate_response("turn/start", params, ResponseOutcome{std::string("bad")});
  EXPECT_EQ(err.result, ResponseOutcome{std::string("bad")});
  EXPECT_TRUE(err.notifications.empty());

  const Json request = {{"id", 3}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"x", 1}}}};
  EXPECT_EQ(p.translate_incoming(request), request);
  const Json notification = {{"method", "item/agentMessage/delta"}, {"params", {{"delta", "d"}}}};
  EXPECT_EQ(p.translate_incoming(notification), notification);

  const Json answer = {{"decision", "accept"}};
  EXPECT_EQ(p.translate_answer(3, answer), answer);
  // Only the number 3 appeared as a request id above. The string "3" is a different JSON value,
  // and its answer still passes unchanged.
  EXPECT_EQ(p.translate_answer("3", answer), answer);
  // Dropping the id makes no difference to a later answer, so the order of forgetting and
  // answering does not matter here.
  p.forget_agent_request(3);
  EXPECT_EQ(p.translate_answer(3, answer), answer);
}

}  // namespace
}  // namespace quellmar::protocol
