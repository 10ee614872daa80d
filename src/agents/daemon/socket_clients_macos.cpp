// Which processes hold a connection to the daemon's socket, on macOS: lsof
// lists the Unix sockets of exactly the daemon's and the desktop family's
// processes, numeric and without names looked up; the holders of a socket
// are read from lsof's listing of every process's Unix sockets.

#include <cstdlib>
#include <set>
#include <string>

#include "agents/daemon/process_inspection.hpp"
#include "agents/launch/discovery.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

awaitable<Result<std::vector<std::uint32_t>>> daemon_socket_clients(core::Runtime&,
                                                                    const std::vector<std::uint32_t>& daemon_ids,
                                                                    const std::vector<std::uint32_t>& family,
                                                                    const std::filesystem::path& socket_path) {
  std::string pids;
  for (auto list : {&daemon_ids, &family}) {
    for (std::uint32_t pid : *list) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
  }
  core::ProcessOptions options;
  options.program = "/usr/sbin/lsof";
  options.args = {"-n", "-a", "-U", "-p", pids};
  options.kill_on_drop = true;
  const auto run = co_await run_command_with_limit(std::move(options), std::chrono::seconds(8));
  if (const auto* failed = std::get_if<CommandFailed>(&run))
    co_return Error{"无法检查 Codex daemon 连接: " + failed->error};
  if (std::holds_alternative<CommandTimedOut>(run)) co_return Error{"检查 Codex daemon 连接超时"};
  const auto& output = std::get<core::CommandOutput>(run);
  if (!output.status.success()) co_return Error{"无法读取 Codex daemon 连接状态"};
  const std::set<std::uint32_t> members(family.begin(), family.end());
  co_return daemon_clients_from_lsof(lossy_utf8(output.stdout_text), path_text(socket_path), members);
}

awaitable<Result<std::vector<std::uint32_t>>> socket_holders(core::Runtime& runtime,
                                                             std::vector<std::filesystem::path> folders) {
  namespace fs = std::filesystem;
  auto find_names = [folders = std::move(folders)] {
    std::set<std::string> names;
    for (const auto& folder : folders) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        if (!fs::is_socket(fs::status(entry.path(), entry_ec))) continue;
        names.insert(entry.path().string());
        const fs::path resolved = fs::canonical(entry.path(), entry_ec);
        if (!entry_ec) names.insert(resolved.string());
      }
    }
    return names;
  };
  const std::set<std::string> names = co_await runtime.run_blocking(find_names);
  if (names.empty()) co_return std::vector<std::uint32_t>{};
  core::ProcessOptions options;
  options.program = "/usr/sbin/lsof";
  options.args = {"-n", "-U", "-F", "pn"};
  options.kill_on_drop = true;
  const auto run = co_await run_command_with_limit(std::move(options), std::chrono::seconds(8));
  if (const auto* failed = std::get_if<CommandFailed>(&run))
    co_return Error{"无法检查 Codex daemon 进程: " + failed->error};
  if (std::holds_alternative<CommandTimedOut>(run)) co_return Error{"检查 Codex daemon 进程超时"};
  // Fields one a line: "p<pid>" opens a process, "n<name>" names one of its
  // sockets. lsof fails when some process cannot be read; what it listed
  // still counts.
  const std::string text = lossy_utf8(std::get<core::CommandOutput>(run).stdout_text);
  std::vector<std::uint32_t> holders;
  std::uint32_t pid = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('p')) {
      pid = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(1)).c_str(), nullptr, 10));
    } else if (line.starts_with('n') && pid != 0 && names.contains(std::string(line.substr(1))) &&
               (holders.empty() || holders.back() != pid)) {
      holders.push_back(pid);
    }
  }
  co_return holders;
}

}  // namespace quellmar::agents
