/*
 * Builds one picture of the desktop application and the daemon from a single process listing, a
 * probe of the control socket and a lookup of who holds connections to it.
 * inspect_codex_daemon_connection drives that path: command lines pick out desktop and daemon
 * pids, parent links widen the desktop pids to whole process trees, and socket clients are traced
 * back up those links to a desktop process. The text parsers are pure functions, and no state is
 * kept between calls. Stopping processes is a separate path, which runs /bin/kill and polls until
 * the pids are gone.
 */
#include "agents/daemon/process_inspection.hpp"

#include <charconv>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agents/daemon/daemon_link.hpp"
#include "agents/launch/codex_launch.hpp"
#include "agents/launch/discovery.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

namespace {

namespace fs = std::filesystem;

// Spelled out by hand so the answer depends neither on the locale nor on the sign of `char`, as
// std::isspace would.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words are views into `text`, so its storage must outlive them. Runs of white space collapse
// and no word is ever empty: "  a  b " gives "a" and "b".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Takes one optional leading '+', then digits to the very end: "+5" gives 5, while "", "++5", "-5"
// and "5x" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  // Parsed in 64 bits so that 4294967296, one past the 32-bit range, is read whole and then
  // refused by the comparison; still longer numbers fail in from_chars itself.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || value > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The word up to the next white space, and the rest after that white space.
std::pair<std::string_view, std::string_view> next_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  std::string_view rest = text.substr(end);
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  return {text.substr(0, end), rest};
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Suspends only the calling coroutine, not its thread; the timer lives in the coroutine frame
// until the wait ends.
awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// `started` is false when kill could not be launched, and only then is `error` filled. `success`
// is kill's own exit status and says nothing unless `started` is set.
struct KillRun {
  bool started = false;
  bool success = false;
  std::string error;
};

// "/bin/kill <signal> <pid>", our standard streams inherited, awaited.
awaitable<KillRun> run_kill(const char* signal, std::uint32_t pid) {
  core::ProcessOptions options;
  options.program = "/bin/kill";
  options.args = {signal, std::to_string(pid)};
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
  auto child = core::ChildProcess::start(co_await boost::asio::this_coro::executor, options);
  if (!child) co_return KillRun{false, false, child.error()};
  const core::ExitStatus status = co_await child.value().wait();
  co_return KillRun{true, status.success(), {}};
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled. A kill that cannot be
// started or that exits with failure reads as "not alive".
awaitable<bool> is_alive(std::uint32_t pid) {
  const KillRun run = co_await run_kill("-0", pid);
  // A stopped daemon's helper whose parent (this process as subreaper, or the
  // system's) reaps only now and then has nothing left to stop.
  co_return run.started&& run.success && !core::has_ended_unreaped(pid);
}

}  // namespace

// Fixed macOS bundle paths; whether a file is there is checked later by
// find_codex_desktop_executable.
std::vector<fs::path> default_codex_desktop_executables() {
  return {"/Applications/ChatGPT.app/Contents/MacOS/ChatGPT", "/Applications/Codex.app/Contents/MacOS/Codex"};
}

std::optional<ProcessEntry> parse_process_line(std::string_view line) {
  // ps pads its number columns on the left, and next_word would return an empty word for text that
  // starts with a blank.
  line = trim_unicode(line);
  auto [pid_word, after_pid] = next_word(line);
  const auto pid = parse_u32(pid_word);
  if (!pid) return std::nullopt;
  // Only the two numbers are cut off, so the command keeps its inner spaces: "123 1 /path --opt"
  // leaves "1 /path --opt", then "/path --opt".
  auto [ppid_word, command] = next_word(after_pid);
  const auto ppid = parse_u32(ppid_word);
  if (!ppid || command.empty()) return std::nullopt;
  return ProcessEntry{*pid, *ppid, std::string(command)};
}

awaitable<Result<std::vector<ProcessEntry>>> list_processes() {
  core::ProcessOptions options;
  options.program = "/bin/ps";
  // The "=" after each column name gives it an empty heading, so ps prints no header line that
  // would need skipping.
  options.args = {"-axo", "pid=,ppid=,command="};
  options.pipe_stdin = false;
  options.kill_on_drop = false;
  auto child = core::ChildProcess::start(co_await boost::asio::this_coro::executor, options);
  if (!child) co_return Error{"无法检查 Codex 进程: " + child.error()};
  auto output = child.value().take_stdout();
  auto errors = child.value().take_stderr();
  auto text = co_await output->read_all();
  (void)co_await errors->read_all();
  const core::ExitStatus status = co_await child.value().wait();
  // Looked at only after the wait, so the child has been awaited even when reading its output
  // failed.
  if (!text) co_return Error{"无法检查 Codex 进程: " + text.error()};
  if (!status.success()) co_return Error{"无法检查当前 Codex 进程"};
  std::vector<ProcessEntry> processes;
  const std::string lines = lossy_utf8(text.value());
  std::size_t start = 0;
  // A last line without a newline is still read, since `end` falls back to the size; a final
  // newline puts `start` at the size and adds no empty line.
  while (start < lines.size()) {
    auto end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string_view line(lines.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_process_line(line)) processes.push_back(std::move(*entry));
    start = end + 1;
  }
  co_return processes;
}

// Climbs parent links from `pid`. With 30 under 20 and 20 under 10, asking for 30 and ancestor 10
// visits 30, 20, 10 and answers true.
bool is_same_or_descendant(const std::vector<ProcessEntry>& processes, std::uint32_t pid, std::uint32_t ancestor) {
  std::map<std::uint32_t, std::uint32_t> parent;
  for (const auto& p : processes) parent[p.pid] = p.ppid;
  std::set<std::uint32_t> visited;
  std::uint32_t current = pid;
  for (;;) {
    // Parent links taken from a listing may form a loop; meeting a pid twice ends the climb, which
    // would otherwise never stop.
    if (!visited.insert(current).second) return false;
    // Tested before the lookup, so a pid equals itself even when it is not in the list.
    if (current == ancestor) return true;
    const auto found = parent.find(current);
    if (found == parent.end()) return false;
    if (found->second == 0 || found->second == current) return false;
    current = found->second;
  }
}

bool is_codex_desktop_command(std::string_view command, const std::vector<fs::path>& executables) {
  for (const auto& executable : executables) {
    const std::string& path = executable.native();
    // Compares against the whole command line rather than its first word, because an executable
    // path may itself contain spaces.
    if (!command.starts_with(path)) continue;
    const std::string_view rest = command.substr(path.size());
    // The prefix alone is not enough: ".../MacOS/Codex-helper" starts with ".../MacOS/Codex" but
    // is another program.
    if (rest.empty() || is_ascii_space(rest.front())) return true;
    // Unicode white space right after the path counts too.
    if (trim_unicode(rest).data() != rest.data()) return true;
  }
  return false;
}

bool is_codex_daemon_server_command(const std::optional<std::string>& executable, std::string_view command) {
  const auto words = split_words(command);
  if (words.empty()) return false;
  std::string_view first = words.front();
  while (!first.empty() && (first.front() == '\'' || first.front() == '"')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == '\'' || first.back() == '"')) first.remove_suffix(1);
  const std::string_view name = last_component(first);
  if (!is_valid_utf8(name)) return false;
  const bool named = name == "codex" || (executable && name == last_component(*executable));
  if (!named) return false;
  std::size_t at = 1;
  while (at < words.size() && words[at] != "app-server") ++at;
  if (at == words.size()) return false;
  // Only the word directly after the first "app-server" marks the management command.
  if (at + 1 < words.size() && words[at + 1] == "daemon") return false;
  for (std::size_t i = at + 1; i < words.size(); ++i) {
    if (words[i] == "--listen" && i + 1 < words.size() && words[i + 1].starts_with("unix://")) return true;
    if (words[i].starts_with("--listen=unix://")) return true;
  }
  return false;
}

awaitable<std::optional<std::string>> find_codex_desktop_executable(core::Runtime& runtime,
                                                                    std::vector<fs::path> executables) {
  for (const auto& executable : executables) {
    // Captures its own copy of the path, so the check does not depend on the loop variable's
    // lifetime.
    auto check = [executable] {
      std::error_code ec;
      // The error_code overload makes a missing or unreadable path count as "not found" instead of
      // throwing.
      return fs::is_regular_file(executable, ec);  // follows symbolic links
    };
    const bool found = co_await runtime.run_blocking(check);
    if (found) co_return executable.string();
  }
  co_return std::nullopt;
}

// An empty list succeeds on the first pass without a pause. Any error returns at once, leaving the
// pids after it unsignalled.
awaitable<Result<void>> terminate_processes(std::vector<std::uint32_t> pids) {
  for (std::uint32_t pid : pids) {
    const KillRun run = co_await run_kill("-TERM", pid);
    if (!run.started) co_return Error{"无法停止 Codex 进程 " + std::to_string(pid) + ": " + run.error};
    if (!run.success) {
      // kill also fails when the process has already gone, which is the wanted outcome; only a
      // process that is still alive makes this an error.
      const bool alive = co_await is_alive(pid);
      if (alive) co_return Error{"无法停止 Codex 进程 " + std::to_string(pid)};
    }
  }
  // Twenty passes with 100 ms between them give the 2 s of grace, plus the time the kill runs
  // take. One survivor is enough to go on waiting.
  for (int pass = 0; pass < 20; ++pass) {
    bool any_alive = false;
    for (std::uint32_t pid : pids) {
      const bool alive = co_await is_alive(pid);
      if (alive) {
        any_alive = true;
        break;
      }
    }
    if (!any_alive) co_return Result<void>{};
    co_await pause(std::chrono::milliseconds(100));
  }
  // Each pid is checked again, so SIGKILL goes only to those that outlasted the grace period. The
  // function returns once the signals are sent, without a second wait.
  for (std::uint32_t pid : pids) {
    const bool alive = co_await is_alive(pid);
    if (!alive) continue;
    const KillRun run = co_await run_kill("-KILL", pid);
    if (!run.started) co_return Error{"无法结束 Codex 进程 " + std::to_string(pid) + ": " + run.error};
    if (!run.success) co_return Error{"无法结束 Codex 进程 " + std::to_string(pid)};
  }
  co_return Result<void>{};
}

std::vector<std::uint32_t> daemon_clients_from_lsof(std::string_view output, std::string_view socket_path,
                                                    const std::set<std::uint32_t>& family) {
  // Lines are collected first because a client's line may come before the daemon line that gives
  // the address it points to.
  std::vector<std::vector<std::string_view>> lines;
  std::size_t start = 0;
  bool header = true;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (!header) lines.push_back(split_words(output.substr(start, end - start)));
    header = false;
    start = end + 1;
  }
  std::set<std::string_view> daemon_sockets;
  for (const auto& words : lines) {
    // For "codex 50 me 12u unix 0xaa 0t0 /h/s" and path "/h/s" this records 0xaa; a later "Codex
    // 70 me 9u unix 0xbb 0t0 ->0xaa" then yields 70 if it is in `family`.
    if (words.size() >= 8 && words.back() == socket_path) daemon_sockets.insert(words[5]);
  }
  std::vector<std::uint32_t> clients;
  for (const auto& words : lines) {
    // Drops blank lines, including the one after a final newline, before words[1] and back() are
    // touched.
    if (words.size() < 2) continue;
    const auto pid = parse_u32(words[1]);
    if (!pid || !family.contains(*pid)) continue;
    const std::string_view last = words.back();
    if (last.size() < 2 || !last.starts_with("->")) continue;
    // One entry per matching line, so a process with two connections appears twice.
    if (daemon_sockets.contains(last.substr(2))) clients.push_back(*pid);
  }
  return clients;
}

OrderedJson to_json(const CodexStartupStatus& s) {
  // Absent values become an explicit null, so every key is present in the object.
  auto optional_text = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  out["kind"] = s.kind;
  out["executable"] = optional_text(s.executable);
  out["desktopExecutable"] = optional_text(s.desktop_executable);
  out["processIds"] = s.process_ids;
  out["connectedProcessIds"] = s.connected_process_ids;
  out["codexRunning"] = s.codex_running;
  out["codexConnectedToDaemon"] = s.codex_connected_to_daemon;
  out["message"] = optional_text(s.message);
  return out;
}

awaitable<Result<CodexStartupStatus>> inspect_codex_daemon_connection(const CodexDaemonContext& ctx,
                                                                      std::vector<std::string> candidates) {
  CodexStartupStatus status;
  // Must come before the processes are sorted, since the name of the executable found here also
  // identifies the daemon's server.
  status.executable = co_await probe_codex_version(std::move(candidates), ctx.env.child_overlay);
  std::vector<fs::path> desktops = ctx.desktop_executables;
  status.desktop_executable = co_await find_codex_desktop_executable(*ctx.runtime, std::move(desktops));
  auto listed = co_await list_processes();
  if (!listed) co_return std::move(listed).take_error();
  const std::vector<ProcessEntry>& processes = listed.value();

  std::vector<std::uint32_t> desktop_ids, daemon_ids, family;
  for (const auto& p : processes) {
    if (is_codex_desktop_command(p.command, ctx.desktop_executables)) desktop_ids.push_back(p.pid);
    if (is_codex_daemon_server_command(status.executable, p.command)) daemon_ids.push_back(p.pid);
  }
  // The break lists a process once even when it descends from two desktop processes.
  for (const auto& p : processes) {
    for (std::uint32_t desktop : desktop_ids) {
      if (is_same_or_descendant(processes, p.pid, desktop)) {
        family.push_back(p.pid);
        break;
      }
    }
  }
  const bool socket_accepts = co_await connect_codex_daemon_socket(ctx.env.discovery);

  // Needs both signs to be missing: a desktop that is running counts as installed even if its file
  // was not found at the expected paths.
  if (!status.desktop_executable && desktop_ids.empty()) {
    status.kind = "notInstalled";
    status.message = "本机未找到 Codex Desktop，请先安装 Codex";
    co_return status;
  }
  if (!status.executable) {
    status.kind = "notInstalled";
    status.message = "本机未找到可运行的 Codex CLI，请先安装 Codex";
    co_return status;
  }
  if (desktop_ids.empty()) {
    status.kind = "notRunning";
    co_return status;
  }
  if (!socket_accepts) {
    status.kind = "runningWithoutDaemon";
    status.process_ids = desktop_ids;
    status.codex_running = true;
    status.message = "检测到 Codex Desktop 正以非 daemon 模式运行";
    co_return status;
  }
  auto socket_path = codex_daemon_socket_path(ctx.env.discovery);
  if (!socket_path) co_return std::move(socket_path).take_error();
  auto clients = co_await daemon_socket_clients(*ctx.runtime, daemon_ids, family, socket_path.value());
  if (!clients) co_return std::move(clients).take_error();

  std::vector<std::uint32_t> connected, unconnected;
  // The connection may be held by a helper: if 120 is a child of desktop 100 and is the client,
  // climbing from 120 reaches 100, which then counts as connected.
  for (std::uint32_t desktop : desktop_ids) {
    bool found = false;
    for (std::uint32_t client : clients.value()) {
      if (is_same_or_descendant(processes, client, desktop)) {
        found = true;
        break;
      }
    }
    (found ? connected : unconnected).push_back(desktop);
  }
  status.codex_running = true;
  status.connected_process_ids = connected;
  // A single unconnected desktop decides the verdict. `process_ids` then names only the
  // unconnected ones, while `connected_process_ids` keeps the others.
  if (!unconnected.empty()) {
    status.kind = "runningWithoutDaemon";
    status.process_ids = unconnected;
    status.message = "检测到 Codex Desktop 已启动，但未连接当前 daemon";
    co_return status;
  }
  status.kind = "daemonRunning";
  status.process_ids = desktop_ids;
  status.codex_connected_to_daemon = true;
  co_return status;
}

}  // namespace quellmar::agents
