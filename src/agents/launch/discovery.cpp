#include "agents/launch/discovery.hpp"

#include <cstdlib>

#include "agents/text_summary.hpp"
#include "core/process.hpp"

namespace quellmar::agents {

namespace {

namespace fs = std::filesystem;

// The application bundle and the package manager's folder of Apple silicon
// exist only on macOS: elsewhere they are not looked in, nor named in the
// list of places a missing agent was looked for.
#if defined(__APPLE__)
constexpr bool kMacFolders = true;
#else
constexpr bool kMacFolders = false;
#endif

// A variable read as text counts when it is UTF-8 and not only white space;
// it is then used exactly as set.
std::optional<std::string> text_variable(const core::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value) || is_blank(*value)) return std::nullopt;
  return value;
}

// A variable read as a path counts whenever it is set, even empty.
std::optional<fs::path> path_variable(const core::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  return fs::path(*value);
}

fs::path join(fs::path base, std::initializer_list<const char*> parts) {
  for (const char* part : parts) base /= part;
  return base;
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::vector<std::string> codex_binary_candidates(const std::optional<std::string>& codex_binary,
                                                 const core::EnvLookup& env) {
  if (codex_binary && !is_blank(*codex_binary)) return {*codex_binary};
  std::vector<std::string> out;
  if (auto chosen = text_variable(env, "CODEX_BINARY")) out.push_back(*chosen);
  const auto home = path_variable(env, "HOME");
  auto codex_home = path_variable(env, "CODEX_HOME");
  if (!codex_home && home) codex_home = *home / ".codex";
  if (codex_home) out.push_back(path_text(join(*codex_home, {"packages", "standalone", "current", "codex"})));
  if (kMacFolders) out.push_back("/Applications/ChatGPT.app/Contents/Resources/codex");
  if (home) out.push_back(path_text(join(*home, {".local", "bin", "codex"})));
  if (kMacFolders) out.push_back("/opt/homebrew/bin/codex");
  out.push_back("/usr/local/bin/codex");
  out.push_back("codex");
  return out;
}

std::vector<std::string> find_cursor_agent_binary(const core::EnvLookup& env) {
  std::vector<std::string> out;
  if (auto chosen = text_variable(env, "CURSOR_AGENT_BINARY")) out.push_back(*chosen);
  if (auto home = user_home_dir(env)) out.push_back(path_text(join(*home, {".local", "bin", "cursor-agent"})));
  out.push_back("cursor-agent");
  out.push_back("agent");
  return out;
}

std::vector<std::string> find_grok_binary(const core::EnvLookup& env) {
  std::vector<std::string> out;
  if (auto chosen = text_variable(env, "GROK_BINARY")) out.push_back(*chosen);
  if (auto home = user_home_dir(env)) {
    out.push_back(path_text(join(*home, {".local", "bin", "grok"})));
    out.push_back(path_text(join(*home, {".grok", "bin", "grok"})));
  }
  // The reverse of Codex's order of the two package-manager folders.
  out.emplace_back("/usr/local/bin/grok");
  if (kMacFolders) out.emplace_back("/opt/homebrew/bin/grok");
  out.emplace_back("grok");
  return out;
}

std::optional<fs::path> user_home_dir(const core::EnvLookup& env) {
  if (auto home = path_variable(env, "HOME")) return home;
  return path_variable(env, "USERPROFILE");
}

fs::path codex_home_dir(const fs::path& home, const core::EnvLookup& env) {
  if (auto codex_home = path_variable(env, "CODEX_HOME")) return *codex_home;
  return home / ".codex";
}

Result<fs::path> codex_daemon_socket_path(const core::EnvLookup& env) {
  // Reads HOME itself: the daemon never looks at USERPROFILE.
  auto codex_home = path_variable(env, "CODEX_HOME");
  if (!codex_home) {
    auto home = path_variable(env, "HOME");
    if (!home) return Error{"无法确定 Codex home 目录"};
    codex_home = *home / ".codex";
  }
  return join(*codex_home, {"app-server-control", "app-server-control.sock"});
}

awaitable<CommandRunResult> run_command_with_limit(core::ProcessOptions options, std::chrono::seconds limit) {
  options.pipe_stdin = false;  // inherited from the application
  auto run = co_await core::run_command(options, limit);
  if (run) co_return std::move(run).value();
  if (run.error_kind() == ErrorKind::timed_out) co_return CommandTimedOut{};
  co_return CommandFailed{run.error()};
}

}  // namespace quellmar::agents
