// Git branches against real repositories made here, and against small
// scripts standing in for git where git's own behaviour cannot show the case
// (the arguments passed, how git is run, a git that fails silently).

#include "workspace/git_branches.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.hpp"
#include "files_test_support.hpp"

namespace quellmar::workspace {
namespace {

namespace fs = std::filesystem;
using testing::block_on;
using testing::quoted;
using testing::read_all;
using testing::sh;
using testing::TempDir;
using testing::write_script;

// Checks listing and switching branches, first with the real git on repositories made here, then
// with a script in its place. make_repo() and in() build the repositories, using these settings so
// that commits work and the first branch is "main" whatever the machine's own configuration says.
// list() and switch_to() run the coroutines to their end and take an optional GitRunner.
// recording_git() supplies one that logs its arguments, so a test can check what git was asked, or
// that it was not run at all.
constexpr const char* kGit = "git -c user.name=Test -c user.email=test@example.invalid -c init.defaultBranch=main";

class GitBranchesTest : public ::testing::Test {
 protected:
  // A repository with one commit on main holding a.txt.
  fs::path make_repo(const std::string& name = "repo") {
    const fs::path repo = dir.path() / name;
    fs::create_directories(repo);
    in(repo, "init -q");
    // dir.write takes a path below the temporary directory, so the absolute path is made relative
    // again.
    dir.write(fs::relative(repo / "a.txt", dir.path()), "first\n");
    in(repo, "add a.txt");
    in(repo, "commit -q -m first");
    return repo;
  }

  // Runs a fixture command and records git's own output if it fails. The arguments go to the shell
  // unquoted, so callers quote what needs it. It returns void because ASSERT_EQ leaves the
  // function with a bare return.
  void in(const fs::path& repo, const std::string& git_args) {
    const auto run = sh(std::string(kGit) + " -C " + quoted(repo.string()) + " " + git_args);
    ASSERT_EQ(run.status, 0) << git_args << ": " << run.output;
  }

  Result<std::vector<GitBranch>> list(const std::string& cwd, GitRunner git = {}) {
    return block_on(runtime, [&] { return list_git_branches(runtime, git, cwd); });
  }
  Result<GitBranch> switch_to(const std::string& cwd, const std::string& branch, GitRunner git = {}) {
    return block_on(runtime, [&] { return switch_git_branch(runtime, git, cwd, branch); });
  }

  // A stand-in for git that writes each argument on its own line to a log,
  // then runs `then`.
  GitRunner recording_git(const std::string& then = "exit 0") {
    log = dir.path() / "git-args.log";
    // Appending keeps the arguments of several git commands from one operation in order. The exit
    // status of `then` becomes that of the whole script, which is how a test chooses between
    // success and failure.
    return GitRunner{write_script(dir, "fake-git", "printf '%s\\n' \"$@\" >> " + quoted(log.string()) + "\n" + then)};
  }
  // The log file appears only when the script first runs, so an empty string here means that git
  // was not started.
  std::string logged() const { return fs::exists(log) ? read_all(log) : std::string(); }

  // Puts a list on one line with a star after the current branch, such as "main* other", so one
  // comparison covers order, names and mark.
  static std::string names(const std::vector<GitBranch>& branches) {
    std::string out;
    for (const auto& b : branches) out += (out.empty() ? "" : " ") + b.name + (b.current ? "*" : "");
    return out;
  }

  core::Runtime runtime{2};
  TempDir dir;
  fs::path log;
};

TEST_F(GitBranchesTest, lists_local_branches_in_byte_order_with_the_current_one_marked) {
  const auto repo = make_repo();
  // Byte order puts "B" before the lower-case names, "a" before the longer "a-x", and "ä" last,
  // because its first UTF-8 byte is above all ASCII letters.
  for (const char* b : {"b", "a", "B", "a-x", "feature/x", "ä"}) in(repo, std::string("branch ") + b);

  auto branches = list(repo.string());
  ASSERT_TRUE(branches.ok()) << branches.error();
  EXPECT_EQ(names(*branches), "B a a-x b feature/x main* ä");
  EXPECT_EQ(json::to_text(to_json(*branches).front()), R"({"name":"B","current":false})");
}

TEST_F(GitBranchesTest, a_detached_head_has_no_current_branch) {
  const auto repo = make_repo();
  in(repo, "branch other");
  in(repo, "checkout -q --detach");

  auto branches = list(repo.string());
  ASSERT_TRUE(branches.ok()) << branches.error();
  EXPECT_EQ(names(*branches), "main other");
}

TEST_F(GitBranchesTest, a_repository_without_commits_lists_nothing) {
  const fs::path repo = dir.path() / "empty";
  fs::create_directories(repo);
  // HEAD already names a branch here, but without a commit that branch does not exist yet, so the
  // answer is an empty list and not an error.
  in(repo, "init -q");

  auto branches = list(repo.string());
  ASSERT_TRUE(branches.ok()) << branches.error();
  EXPECT_TRUE(branches->empty());
}

TEST_F(GitBranchesTest, switches_to_a_trimmed_branch_name_and_git_follows) {
  const auto repo = make_repo();
  in(repo, "branch other");

  auto switched = switch_to(repo.string(), "  other\n");
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ(json::to_text(to_json(*switched)), R"({"name":"other","current":true})");
  // Asks again with a separate listing, so the switch is seen in the repository and not only in
  // the answer.
  EXPECT_EQ(names(*list(repo.string())), "main other*");
}

TEST_F(GitBranchesTest, a_dirty_tree_refuses_to_switch_with_gits_own_message) {
  const auto repo = make_repo();
  // The two branches get different contents for a.txt. With an uncommitted edit on main, switching
  // would overwrite that edit, which git refuses to do.
  in(repo, "checkout -q -b other");
  dir.write("repo/a.txt", "changed on other\n");
  in(repo, "commit -q -am other");
  in(repo, "checkout -q main");
  dir.write("repo/a.txt", "uncommitted\n");

  auto switched = switch_to(repo.string(), "other");
  ASSERT_FALSE(switched.ok());
  // The very text git prints for the same switch, trimmed.
  const auto direct = sh("git -C " + quoted(repo.string()) + " switch -- other");
  ASSERT_NE(direct.status, 0);
  // Comparing with what the installed git prints at this moment keeps the test independent of its
  // exact wording.
  EXPECT_EQ(switched.error(), std::string(trim_unicode(direct.output)));
  EXPECT_NE(switched.error().find("a.txt"), std::string::npos);
  // After the refusal main is still the current branch.
  EXPECT_EQ(names(*list(repo.string())), "main* other");
}

TEST_F(GitBranchesTest, an_unknown_branch_gives_gits_message) {
  const auto repo = make_repo();
  auto switched = switch_to(repo.string(), "nope");
  ASSERT_FALSE(switched.ok());
  const auto direct = sh("git -C " + quoted(repo.string()) + " switch -- nope");
  EXPECT_EQ(switched.error(), std::string(trim_unicode(direct.output)));
}

TEST_F(GitBranchesTest, a_folder_outside_any_repository_gives_gits_message) {
  // Git also searches the parent folders, so this test needs a temporary directory that is not
  // itself inside a repository.
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  auto branches = list(plain.string());
  ASSERT_FALSE(branches.ok());
  EXPECT_NE(branches.error().find("not a git repository"), std::string::npos) << branches.error();
}

TEST_F(GitBranchesTest, working_directories_that_cannot_be_used) {
  const auto file = dir.write("file.txt", "x");
  fs::create_symlink(dir.path() / "gone", dir.path() / "broken");
  // The entry with a NUL has six bytes; cut at the NUL it would be "/", which exists, so the whole
  // string has to be judged. A link whose target is gone counts as missing, while a regular file
  // exists but is invalid as a directory.
  const struct {
    std::string cwd;
    const char* error;
  } cases[] = {
      {(dir.path() / "missing").string(), "当前会话的工作目录不存在"},
      {"", "当前会话的工作目录不存在"},
      {std::string("/\0/tmp", 6), "当前会话的工作目录不存在"},
      {(dir.path() / "broken").string(), "当前会话的工作目录不存在"},
      {file.string(), "当前会话的工作目录无效"},
  };
  auto git = recording_git();
  for (const auto& c : cases) {
    auto branches = list(c.cwd, git);
    ASSERT_FALSE(branches.ok()) << c.cwd;
    EXPECT_EQ(branches.error(), c.error) << c.cwd;
  }
  EXPECT_EQ(logged(), "") << "git must not run";
}

TEST_F(GitBranchesTest, branch_names_git_would_not_take_are_refused_before_git_runs) {
  const auto repo = make_repo();
  auto git = recording_git();
  // The entry with a NUL needs its length of 3, or it would be the valid name "a". U+0085 is a
  // control character that takes two bytes in UTF-8.
  const std::vector<std::vector<std::string>> groups = {
      {"", "   ", "a\tb", "a\nb", std::string("a\0b", 3), "a\x7f", "a\u0085b"},  // control characters
      {"-", "-b", "--orphan", "@{-1}", "a@{b", "HEAD"},                          // read as something else
      {"a b", "a~1", "a^", "a:b", "a?", "a*", "a[b", "a\\b"},                    // characters Git refuses
      {"a..b", "a/", "/a", "a//b", "a.", ".a", "a/.b", "a.lock", "a.lock/b"},    // forms Git refuses
  };
  std::vector<std::string> names;
  for (const auto& group : groups) names.insert(names.end(), group.begin(), group.end());
  for (const std::string& name : names) {
    auto switched = switch_to(repo.string(), name, git);
    ASSERT_FALSE(switched.ok()) << name;
    EXPECT_EQ(switched.error(), "分支名称无效") << name;
  }
  EXPECT_EQ(logged(), "");
}

// The names this side takes or refuses are the ones Git itself takes or
// refuses as branch names.
TEST_F(GitBranchesTest, the_branch_name_check_agrees_with_git) {
  const auto repo = make_repo();
  // This git accepts everything, so whether a switch succeeds below depends only on the name check
  // made before git runs.
  auto git = recording_git();
  for (const std::string& name :
       std::vector<std::string>{"feature/x", "über", "a.b",   "a-b",  "v1@2",   "a@b", "a{b}", "x/y.z", "a.lockx",
                                "-",         "-b",   "@{-1}", "@",    "HEAD",   "a b", "a~1",  "a..b",  "a/",
                                "a//b",      "a.",   ".a",    "a/.b", "a.lock", "a:b", "a?",   "a[b",   "a\\b"}) {
    const auto checked =
        sh(std::string(kGit) + " -C " + quoted(repo.string()) + " check-ref-format --branch " + quoted(name) + " 2>&1");
    // The real git gives the expected verdict for each name, so there is no hand-written list of
    // right answers to keep up to date.
    EXPECT_EQ(switch_to(repo.string(), name, git).ok(), checked.status == 0) << name << ": " << checked.output;
  }
}

TEST_F(GitBranchesTest, git_receives_the_canonical_directory_and_the_name_after_a_double_dash) {
  const auto repo = make_repo();
  fs::create_symlink(repo, dir.path() / "link");
  auto git = recording_git();

  auto switched = switch_to((dir.path() / "link").string(), " my-branch ", git);
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ(switched->name, "my-branch");
  // The linked directory is passed as its resolved path and the name without its blanks. After
  // "--" git reads no more options, so the name cannot be taken for one.
  EXPECT_EQ(logged(), "-C\n" + fs::canonical(repo).string() + "\nswitch\n--\nmy-branch\n");
}

TEST_F(GitBranchesTest, a_failing_first_command_ends_the_listing) {
  const auto repo = make_repo();
  auto git = recording_git("echo '  fatal: broken  ' >&2; exit 128");
  auto branches = list(repo.string(), git);
  ASSERT_FALSE(branches.ok());
  EXPECT_EQ(branches.error(), "fatal: broken");
  // The log holds one command only: once asking for the current branch fails, no further git
  // command follows. The message is the script's error output with the blanks trimmed.
  EXPECT_EQ(logged(), "-C\n" + fs::canonical(repo).string() + "\nbranch\n--show-current\n");
}

TEST_F(GitBranchesTest, failures_of_git_itself) {
  const auto repo = make_repo();

  // Git fails here without printing anything, so there is no text to pass on and a fixed message
  // takes its place.
  auto silent = switch_to(repo.string(), "x", recording_git("exit 1"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "Git 操作失败");

  auto missing = list(repo.string(), GitRunner{dir.path() / "no-such-git"});
  ASSERT_FALSE(missing.ok());
  // Finding the text at position 0 means the message starts with it; whatever follows is left out
  // of the comparison.
  EXPECT_EQ(missing.error().rfind("无法执行 Git：", 0), 0u) << missing.error();
}

TEST_F(GitBranchesTest, git_runs_without_a_terminal_to_ask_on) {
  const auto repo = make_repo();
  // Reads its standard input to the end (closed: it never waits for a
  // person), then says how it was asked to run.
  auto git = recording_git("cat >/dev/null; echo \"prompt=$GIT_TERMINAL_PROMPT pager=$GIT_PAGER\" >&2; exit 1");
  // "main" is a valid name, so the script is sure to run, and its failure carries the two
  // variables back as the error text.
  auto switched = switch_to(repo.string(), "main", git);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error(), "prompt=0 pager=cat");
}

}  // namespace
}  // namespace quellmar::workspace
