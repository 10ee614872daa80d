// The record of the ACP conversations kept from run to run: its file, and
// which of an agent's refusals mean that a conversation is gone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agents/kept_sessions.hpp"
#include "support/temp_dir.hpp"

namespace quellmar::agents {
namespace {

// The readings use stores created after the writes, so what they list must have come through the
// file and not from the memory of the first store.
TEST(KeptSessions, the_record_is_kept_newest_first_owner_only_and_read_back_by_a_later_run) {
  quellmar::testing::TempDir dir;
  const auto data = dir.path() / "data";
  // The test does not create this folder, so the first `keep` has to cope with its absence.
  const auto in_data = [data]() -> Result<std::filesystem::path> { return data; };
  {
    KeptSessionStore store;
    store.data_dir = in_data;
    ASSERT_TRUE(store.keep(AgentKind::grok, {"a", "/work/a", "first", 10}).ok());
    ASSERT_TRUE(store.keep(AgentKind::grok, {"b", "/work/b", "second", 20}).ok());
    // Keeping a known id replaces its entry and moves it to the front: a(10), b(20) becomes a(30),
    // b(20), not three entries.
    ASSERT_TRUE(store.keep(AgentKind::grok, {"a", "/work/a", "first, answered", 30}).ok());
    ASSERT_TRUE(store.keep(AgentKind::cursor, {"c", "/work/c", "other kind", 5}).ok());
  }
  const auto file = kept_sessions_file(data, AgentKind::grok);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  KeptSessionStore later;
  later.data_dir = in_data;
  const std::vector<KeptSession> expected = {{"a", "/work/a", "first, answered", 30}, {"b", "/work/b", "second", 20}};
  EXPECT_EQ(later.list(AgentKind::grok), expected);
  EXPECT_EQ(later.list(AgentKind::cursor).size(), 1u);
  ASSERT_TRUE(later.forget(AgentKind::grok, "a").ok());
  ASSERT_TRUE(later.forget(AgentKind::grok, "never kept").ok());

  // A fresh store shows that `forget` changed the file and not just the list held by `later`.
  KeptSessionStore third;
  third.data_dir = in_data;
  EXPECT_EQ(third.list(AgentKind::grok), (std::vector<KeptSession>{{"b", "/work/b", "second", 20}}));
}

TEST(KeptSessions, a_record_that_cannot_be_used_gives_no_entries) {
  EXPECT_TRUE(read_kept_sessions("not json").empty());
  // A bare array is refused as a whole, because entries are looked for under "sessions".
  EXPECT_TRUE(read_kept_sessions(R"([{"id":"a","cwd":"/w"}])").empty());
  // Entries that could not be loaded again (no id, no folder) are skipped.
  const auto kept = read_kept_sessions(
      R"({"sessions":[{"id":"","cwd":"/w"},{"id":"b","cwd":" "},{"id":"c"},{"id":"d","cwd":"/w","updatedAt":-1}]})");
  // A missing title reads as "" and a time of -1 as 0; neither costs the entry.
  EXPECT_EQ(kept, (std::vector<KeptSession>{{"d", "/w", "", 0}}));
}

// The code -32603 occurs with both answers, so there the text in "data" decides, and "not found"
// about a file is not enough. A bare string is no error object and never counts as gone.
TEST(KeptSessions, an_agent_says_a_session_is_gone_in_its_own_words) {
  const struct {
    const char* error;
    bool gone;
  } cases[] = {
      {R"({"code":-32002,"message":"Resource not found"})", true},
      {R"({"code":-32602,"message":"Session not found: sess-1"})", true},
      {R"({"code":-32603,"message":"Internal error","data":{"details":"No previous sessions found for this project."}})",
       true},
      {R"({"code":-32603,"message":"Internal error","data":{"details":"Incorrect API key provided"}})", false},
      {R"({"code":-32603,"message":"Internal error","data":"file not found: notes.md"})", false},
      {R"({"code":-32602,"message":"Invalid params"})", false},
      {R"("Session not found")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(says_session_is_gone(Json::parse(c.error)), c.gone) << c.error;
}

}  // namespace
}  // namespace quellmar::agents
