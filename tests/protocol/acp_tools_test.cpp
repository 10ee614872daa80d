// Tool calls as items, file edits as diffs, to-do lists as checklists.

#include "protocol/acp_tools.hpp"
#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

// Turns literal tool calls into thread items and compares them with the items the page should
// receive. The first tests feed rows of tool call JSON through this helper, with "/session" as the
// fallback working directory, and cover commands, file changes, plans and dynamic tool calls in
// turn. The last two go a step further: one writes items over older ones in place, the other
// builds a tool call up in a record from partial updates. Both measure their result against an
// item made in one go by acp::tool_call_item, so they rely on what the earlier tables establish.
Json item(const char* tool_call) { return acp::tool_call_item(J(tool_call), "/session"); }

TEST(AcpTools, shell_commands_become_command_executions) {
  // expected is itself JSON text, so a string keeps its inner quotes and "null" stands for a JSON
  // null.
  struct Case {
    const char* tool_call;
    const char* field;
    const char* expected;
  };
  // Unusable values fall back or drop out. ["git","status",1] loses the number and joins to "git
  // status"; [1,2] leaves nothing, so the title steps in, and without a title the fixed word does.
  // For the exit code, a present exitCode wins even when it cannot be used: 1.5 beside exit_code 2
  // gives null, not 2. 18446744073709551615 is 2^64-1, beyond a signed 64-bit integer, and gives
  // null too.
  const Case cases[] = {
      {R"({"kind":"execute","rawInput":{"command":["git","status",1]}})", "command", R"("git status")"},
      {R"({"kind":"execute","title":"Run it","rawInput":{"command":""}})", "command", R"("Run it")"},
      {R"({"kind":"execute","title":"Run it","rawInput":{"command":[1,2]}})", "command", R"("Run it")"},
      {R"({"kind":"execute"})", "command", R"("工具")"},
      {R"({"kind":"execute","rawInput":{"cwd":"/x"}})", "cwd", R"("/x")"},
      {R"({"kind":"execute","rawInput":{"cwd":3}})", "cwd", R"("/session")"},
      {R"({"kind":"execute","content":[{"type":"diff","path":"a"}]})", "aggregatedOutput", "null"},
      {R"({"kind":"execute","content":[{"type":"content","content":{"type":"text","text":"a"}},
          {"type":"content","content":{"type":"image"}},{"type":"content","content":{"type":"text","text":"b"}}]})",
       "aggregatedOutput", R"("a\nb")"},
      {R"({"kind":"execute","rawOutput":{"exit_code":2}})", "exitCode", "2"},
      {R"({"kind":"execute","rawOutput":{"exitCode":-1}})", "exitCode", "-1"},
      {R"({"kind":"execute","rawOutput":{"exitCode":1.5,"exit_code":2}})", "exitCode", "null"},
      {R"({"kind":"execute","rawOutput":{"exitCode":"1"}})", "exitCode", "null"},
      {R"({"kind":"execute","rawOutput":{"exitCode":18446744073709551615}})", "exitCode", "null"},
      {R"({"kind":"execute","status":"pending"})", "status", R"("inProgress")"},
      {R"({"kind":"execute","status":"failed"})", "status", R"("failed")"},
      {R"({"kind":"execute"})", "durationMs", "null"},
  };
  for (const auto& c : cases) {
    const Json out = item(c.tool_call);
    EXPECT_EQ(out["type"], "commandExecution") << c.tool_call;
    EXPECT_EQ(out[c.field], J(c.expected)) << c.tool_call;
    // The relay's road writes the same item as text from the packed record.
    acp::ToolCallRecord record;
    record.merge(J(c.tool_call));
    std::string text;
    // No row has a toolCallId, so the id passed here must equal the one tool_call_item falls back
    // to, or the texts would differ.
    ASSERT_TRUE(acp::append_command_item_text(text, record, "/session", "cursor-tool")) << c.tool_call;
    EXPECT_EQ(text, json::to_text(out)) << c.tool_call;
  }
}

TEST(AcpTools, edits_become_file_changes_with_line_diffs) {
  struct Case {
    const char* kind;
    const char* block;
    const char* expected;  // null: the block gives no change
  };
  // In the edit rows a null oldText makes an add, while an empty one is still an update; an empty
  // or missing newText makes a delete. Kind "delete" decides by itself, even with new text
  // present. The diff is the two header lines, the old lines, a line feed, then the new lines. An
  // empty old side therefore leaves a blank line before "+x", and an empty new side leaves a
  // trailing line feed after "-old".
  const Case cases[] = {
      {"edit", R"({"type":"diff","path":"a.txt","oldText":null,"newText":"x\ny"})",
       R"({"path":"a.txt","kind":"add","diff":"--- a.txt\n+++ a.txt\n\n+x\n+y"})"},
      {"edit", R"({"type":"diff","path":"a.txt","oldText":"","newText":"x\r\n"})",
       R"({"path":"a.txt","kind":"update","diff":"--- a.txt\n+++ a.txt\n\n+x"})"},
      {"edit", R"({"type":"diff","path":"a.txt","oldText":"old\n"})",
       R"({"path":"a.txt","kind":"delete","diff":"--- a.txt\n+++ a.txt\n-old\n"})"},
      {"edit", R"({"type":"diff","path":"a.txt","oldText":"a\n\nb","newText":""})",
       R"({"path":"a.txt","kind":"delete","diff":"--- a.txt\n+++ a.txt\n-a\n-\n-b\n"})"},
      {"delete", R"({"type":"diff","path":"a.txt","oldText":"a","newText":"b"})",
       R"({"path":"a.txt","kind":"delete","diff":"--- a.txt\n+++ a.txt\n-a\n+b"})"},
      {"move", R"({"type":"diff","path":"b","oldText":"1","newText":"2"})",
       R"({"path":"b","kind":"update","diff":"--- b\n+++ b\n-1\n+2"})"},
      {"edit", R"({"type":"diff","newText":"x"})", nullptr},
      {"edit", R"({"type":"content","path":"a"})", nullptr},
      {"edit", R"("diff")", nullptr},
  };
  for (const auto& c : cases) {
    auto change = acp::diff_change(c.kind, J(c.block));
    if (c.expected == nullptr) {
      EXPECT_FALSE(change.has_value()) << c.block;
    } else {
      // Must stop the test here, because the next line dereferences the optional.
      ASSERT_TRUE(change.has_value()) << c.block;
      EXPECT_EQ(*change, J(c.expected)) << c.block;
    }
  }
  // The text block adds no entry to changes, a missing oldText counts as an add just like null,
  // and a missing status reads as inProgress.
  EXPECT_EQ(
      item(R"({"kind":"edit","toolCallId":"e","content":[{"type":"diff","path":"p","newText":"n"},{"type":"text"}]})"),
      J(R"({"type":"fileChange","id":"e","status":"inProgress",
                  "changes":[{"path":"p","kind":"add","diff":"--- p\n+++ p\n\n+n"}]})"));
  // Content that is not an array gives an empty change list rather than an error.
  EXPECT_EQ(item(R"({"kind":"delete","content":"x","status":"completed"})"),
            J(R"({"type":"fileChange","id":"cursor-tool","status":"completed","changes":[]})"));
}

TEST(AcpTools, to_do_tools_become_plan_checklists) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"title":"Todolist cleanup","rawInput":{"entries":[{"text":"a","status":"done"}]}})", "- [x] a"},
      {R"({"title":"更新待办","rawInput":{"items":[{"title":"Ship","status":"pending"}]}})", "- [ ] Ship"},
      {R"({"title":"Write","rawInput":{"todos":[{"content":"Write tests","status":"completed"}]}})",
       "- [x] Write tests"},
      {R"({"title":"TODO","rawInput":{"todos":[],"plan":"free text"}})", "free text"},
      {R"({"title":"todo","rawInput":{"plan":5,"text":"ignored"}})", ""},
      {R"({"title":"todo","rawInput":{"text":"t"}})", "t"},
      {R"({"title":"todo"})", ""},
  };
  for (const auto& [tool_call, text] : cases) {
    const Json out = item(tool_call);
    EXPECT_EQ(out["type"], "plan") << tool_call;
    EXPECT_EQ(out["text"], text) << tool_call;
    EXPECT_FALSE(out.contains("status")) << tool_call;
  }
}

TEST(AcpTools, plan_entries_render_as_a_markdown_checklist) {
  // The first text member present decides: content 5 drops the entry although a title follows.
  // Blank texts and entries that are not objects drop out as well. Text is trimmed, and its
  // further lines are indented by two spaces so they stay inside their list item.
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"content":"Write tests","status":"completed"},{"title":"Ship","status":"pending"}])",
       "- [x] Write tests\n- [ ] Ship"},
      {R"([{"content":5,"title":"ignored"},{"content":"  "},{"text":"t","status":"complete"},"s",null])", "- [x] t"},
      {R"([{"content":"  first\nsecond\r\nthird\n  ","status":"done"}])", "- [x] first\n  second\n  third"},
      {R"([])", ""},
      {R"(null)", ""},
      {R"({"content":"x"})", ""},
      {R"("text")", ""},
  };
  for (const auto& [entries, text] : cases) {
    const Json value = J(entries);
    EXPECT_EQ(acp::plan_markdown(&value), text) << entries;
  }
  // A null pointer stands for an absent member, unlike the row above that holds a JSON null.
  EXPECT_EQ(acp::plan_markdown(nullptr), "");
}

TEST(AcpTools, other_tools_become_dynamic_tool_calls) {
  EXPECT_EQ(item(R"({"toolCallId":"f","title":"Fetch","kind":"fetch","status":"completed","rawInput":{"url":"u"},
                     "content":[{"type":"content","content":{"type":"text","text":"page"}}]})"),
            J(R"({"type":"dynamicToolCall","id":"f","tool":"Fetch","arguments":{"url":"u"},"status":"completed",
                  "contentItems":[{"type":"content","content":{"type":"text","text":"page"}}],
                  "success":true,"durationMs":null})"));
  // success has three states: true once completed, false once failed, null while the call is still
  // running.
  EXPECT_EQ(item(R"({"status":"failed"})")["success"], false);
  EXPECT_EQ(item(R"({"status":"in_progress"})")["success"], nullptr);
  // Missing content becomes an empty array, but missing arguments stay null.
  EXPECT_EQ(item(R"({})")["contentItems"], Json::array());
  EXPECT_EQ(item(R"({})")["arguments"], nullptr);
}

TEST(AcpTools, an_item_written_over_another_is_the_item_made_afresh) {
  // Updates rewrite a stored item in place; whatever stood there before, the
  // result must be exactly the item made anew.
  const char* tool_calls[] = {
      R"({"kind":"execute","title":"ls","rawInput":{"command":"ls","cwd":"/x"},"status":"completed",
          "rawOutput":{"exitCode":0},"content":[{"type":"content","content":{"type":"text","text":"a"}}]})",
      R"({"kind":"execute","status":"pending"})",
      R"({"kind":"edit","content":[{"type":"diff","path":"a","oldText":"x","newText":"y"}],"status":"failed"})",
      R"({"kind":"delete"})",
      R"({"title":"todo","rawInput":{"todos":[{"content":"one","status":"done"}]}})",
      R"({"title":"Fetch","rawInput":[1,{"a":null}],"content":{"type":"content"},"status":"completed"})",
      R"({"title":"Fetch","status":"in_progress"})",
  };
  // Starting values that are not tool items: null, an empty object, an array, and an answer and a
  // thought under an id.
  std::vector<Json> before = {nullptr, Json::object(), Json::array({1}),
                              J(R"({"type":"agentMessage","id":"i","text":"t"})"),
                              J(R"({"type":"reasoning","id":"i","summary":[],"content":["x"]})")};
  // Adding the tool calls' own items pairs each call with its own earlier result and with those of
  // the other calls.
  for (const char* tool_call : tool_calls) before.push_back(acp::tool_call_item(J(tool_call), "/s"));
  // The same type with other members than the kind writes.
  before.push_back(J(R"({"type":"commandExecution","id":"i","command":"c","cwd":"/","status":"completed",
                         "aggregatedOutput":null,"exitCode":null,"extra":1})"));
  // This plan has a member too many and lacks its text, so rewriting must both remove and add.
  before.push_back(J(R"({"type":"plan","id":"i","note":"n"})"));
  for (const char* tool_call : tool_calls) {
    Json expected = acp::tool_call_item(J(tool_call), "/s");
    // The id comes from the caller, not from the tool call, so the fresh item needs the same one
    // before comparing.
    expected["id"] = "T:i";
    for (const Json& old : before) {
      Json written = old;
      acp::write_tool_call_item(written, J(tool_call), "/s", "T:i");
      // Comparing text is stricter than comparing values, since member order and number spelling
      // must match too.
      EXPECT_EQ(json::to_text(written), json::to_text(expected)) << tool_call << "\nover " << json::to_text(old);
    }
    // The type can be asked for without building the item, and both answers must agree.
    EXPECT_EQ(acp::tool_call_item_type(J(tool_call)), expected["type"]);
  }
}

TEST(AcpTools, merging_keeps_what_an_update_does_not_repeat) {
  // Renders a record under a fixed id, so the toolCallId merged into it does not show in the
  // result.
  auto item_of = [](const acp::ToolCallRecord& record) {
    Json item;
    acp::write_tool_call_item(item, record.fields(), "/s", "T:c");
    return item;
  };
  auto expected = [](const char* tool_call) {
    Json item = acp::tool_call_item(J(tool_call), "/s");
    item["id"] = "T:c";
    return item;
  };
  acp::ToolCallRecord acc;
  acc.merge(J(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"T","content":[1,2]})"));
  // A null title leaves "T" standing, while content is replaced whole: [1,2] becomes [3], not
  // [1,2,3].
  acc.merge(J(R"({"sessionUpdate":"tool_call_update","title":null,"content":[3],"status":"completed"})"));
  EXPECT_EQ(item_of(acc), expected(R"({"title":"T","content":[3],"status":"completed"})"));
  acc.merge(J("[1]"));  // not an update: nothing changes
  acc.set("kind", J(R"("execute")"));
  acc.set("rawInput", J(R"({"command":"ls"})"));
  acc.set("rawInput", nullptr);  // unchanged
  EXPECT_EQ(item_of(acc), expected(R"({"title":"T","kind":"execute","rawInput":{"command":"ls"},"content":[3],
                                       "status":"completed"})"));
  // A copy changes on its own; a record moved from holds nothing.
  acp::ToolCallRecord copy = acc;
  copy.set("status", "failed");
  // The new title is longer than the "T" it replaces, and the command read below must survive that
  // growth.
  copy.set("title", "a longer title than before");
  EXPECT_EQ(item_of(copy)["status"], "failed");
  EXPECT_EQ(item_of(copy)["command"], "ls");
  // The original still reads completed, so the copy's changes did not reach it.
  EXPECT_EQ(item_of(acc)["status"], "completed");
  const acp::ToolCallRecord moved = std::move(acc);
  EXPECT_EQ(item_of(moved)["status"], "completed");
  // Reading acc after the move is deliberate: it must render like a tool call without members.
  EXPECT_EQ(item_of(acc), expected("{}"));
}

}  // namespace
}  // namespace quellmar::protocol::testing
