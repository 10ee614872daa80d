#pragma once
// The Git branches of a conversation's working directory: listed and switched
// by running the "git" tool there. Nothing is cached; every call runs git
// afresh, and Git's own error output reaches the user unchanged.
//
//   GitRunner git;  // "git" from PATH
//   auto branches = co_await list_git_branches(runtime, git, cwd);

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::workspace {

/// One local branch.
struct GitBranch {
  std::string name;  // short name as git prints it ("main", "feature/x")
  bool current = false;
};

/// {"name", "current"} in that order.
[[nodiscard]] OrderedJson to_json(const GitBranch& branch);
[[nodiscard]] OrderedJson to_json(const std::vector<GitBranch>& branches);

/// Which program runs as git.
struct GitRunner {
  std::filesystem::path program = "git";  // looked up in PATH when relative
};

/// Runs git with "-C", the canonical `cwd`, then `args`, for as long as it
/// takes: a git killed halfway (a switch) would leave a half-changed tree
/// and its lock behind. It runs without a terminal's help: its standard input
/// closed, no prompt for credentials, no pager. Gives git's standard output
/// (lossy UTF-8, untrimmed) on exit status 0; otherwise its standard error,
/// trimmed, or "Git 操作失败" when that is empty.
awaitable<Result<std::string>> run_git(core::Runtime& runtime, const GitRunner& git, std::string cwd,
                                       std::vector<std::string> args);

/// The local branches sorted by the bytes of their names; the checked-out one
/// is marked current (none on a detached HEAD).
awaitable<Result<std::vector<GitBranch>>> list_git_branches(core::Runtime& runtime, const GitRunner& git,
                                                            std::string cwd);

/// Switches to `branch` (trimmed; refused before Git runs when Git would not
/// take it as a branch name: empty, beginning with "-", holding a control
/// character, a space or one of "~^:?*[\\", "..", "@{", a component beginning
/// with "." or ending with ".lock", and the like) and answers it as the
/// current branch.
awaitable<Result<GitBranch>> switch_git_branch(core::Runtime& runtime, const GitRunner& git, std::string cwd,
                                               std::string branch);

}  // namespace quellmar::workspace
