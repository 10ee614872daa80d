// Which processes hold a connection to the daemon's socket, on macOS: lsof
// lists the Unix sockets of exactly the daemon's and the desktop family's
// processes, numeric and without names looked up.

#include "agents/daemon/process_inspection.hpp"
#include "agents/launch/discovery.hpp"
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

}  // namespace quellmar::agents
