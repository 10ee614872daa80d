#include "workspace/git_branches.hpp"

#include <algorithm>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"

namespace quellmar::workspace {

namespace fs = std::filesystem;

OrderedJson to_json(const GitBranch& branch) {
  OrderedJson out = OrderedJson::object();
  out["name"] = branch.name;
  out["current"] = branch.current;
  return out;
}

OrderedJson to_json(const std::vector<GitBranch>& branches) {
  OrderedJson out = OrderedJson::array();
  for (const auto& branch : branches) out.push_back(to_json(branch));
  return out;
}

namespace {

// Whether Git would take `name` as a branch name: the rules of a reference
// under "refs/heads/" and, beyond them, no name that Git reads as something
// else ("-" and "@{-1}" for the branch checked out before, "HEAD"), as
// `git check-ref-format --branch` judges.
bool valid_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name == "HEAD") return false;
  if (name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  std::string_view rest = name;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The working directory as git will see it, or the text for why not.
Result<fs::path> resolve_work_dir(const std::string& cwd) {
  // The system reads a path only up to a NUL, which would name another folder.
  if (cwd.find('\0') != std::string::npos) return Error{"当前会话的工作目录不存在"};
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(cwd), ec);
  if (ec) return Error{"当前会话的工作目录不存在"};
  const fs::file_status status = fs::status(canonical, ec);
  if (ec) return Error{"无法读取工作目录信息"};
  if (!fs::is_directory(status)) return Error{"当前会话的工作目录无效"};
  return canonical;
}

// C0 and C1 control characters; the text is UTF-8, so C1 characters are the
// two-byte sequences C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

awaitable<Result<std::string>> run_git(core::Runtime& runtime, const GitRunner& git, std::string cwd,
                                       std::vector<std::string> args) {
  auto resolve = [cwd] { return resolve_work_dir(cwd); };
  auto dir = co_await runtime.run_blocking(std::move(resolve));
  if (!dir) co_return std::move(dir).take_error();

  core::ProcessOptions options;
  options.program = git.program;
  options.args = {"-C", dir->string()};
  options.args.insert(options.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // A prompt would wait for ever on a terminal nobody looks at.
  options.env_overlay["GIT_TERMINAL_PROMPT"] = "0";
  options.env_overlay["GIT_PAGER"] = "cat";
  // Never killed: not when it takes long, not when the caller stops waiting.
  options.kill_on_drop = false;
  auto output = co_await core::run_command(options, std::chrono::milliseconds::max());
  if (!output) co_return Error{"无法执行 Git：" + output.error()};
  if (output->status.success()) co_return lossy_utf8(output->stdout_text);
  const std::string message(trim_unicode(lossy_utf8(output->stderr_text)));
  if (message.empty()) co_return Error{"Git 操作失败"};
  co_return Error{message};
}

awaitable<Result<std::vector<GitBranch>>> list_git_branches(core::Runtime& runtime, const GitRunner& git,
                                                            std::string cwd) {
  // Named argument lists: see the g++ 12 note in docs/architecture.md.
  std::vector<std::string> show_current{"branch", "--show-current"};
  auto shown = co_await run_git(runtime, git, cwd, std::move(show_current));
  if (!shown) co_return std::move(shown).take_error();
  const std::string current(trim_unicode(*shown));

  std::vector<std::string> list_heads{"for-each-ref", "--format=%(refname:short)", "refs/heads"};
  auto refs = co_await run_git(runtime, git, cwd, std::move(list_heads));
  if (!refs) co_return std::move(refs).take_error();

  std::vector<GitBranch> branches;
  std::string_view rest = *refs;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view name = trim_unicode(rest.substr(0, end));
    if (!name.empty()) branches.push_back(GitBranch{std::string(name), name == current});
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // std::string compares like memcmp, i.e. by unsigned bytes.
  std::stable_sort(branches.begin(), branches.end(),
                   [](const GitBranch& a, const GitBranch& b) { return a.name < b.name; });
  co_return branches;
}

awaitable<Result<GitBranch>> switch_git_branch(core::Runtime& runtime, const GitRunner& git, std::string cwd,
                                               std::string branch) {
  std::string name(trim_unicode(branch));
  if (has_control_character(name) || !valid_branch_name(name)) co_return Error{"分支名称无效"};
  std::vector<std::string> switch_args{"switch", "--", name};
  auto switched = co_await run_git(runtime, git, std::move(cwd), std::move(switch_args));
  if (!switched) co_return std::move(switched).take_error();
  co_return GitBranch{std::move(name), true};
}

}  // namespace quellmar::workspace
