// Reading the process list and the socket listing, recognising the desktop
// application and the daemon's server, stopping processes, and the Linux
// view of who is connected to the daemon's socket (real sockets, the
// desktop stand-in as the client).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "agent_fixture.hpp"
#include "agents/daemon/daemon_commands.hpp"
#include "agents/daemon/process_inspection.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::eventually;
using quellmar::testing::run_task;
using quellmar::testing::TempDir;

// A row with a value must parse to exactly that entry, and nullopt means the whole line is
// refused. One leading plus is accepted, so "+1" gives parent 1, while "++5" and a bare "+" are
// not numbers. In the command the inner runs of spaces stay as they are; only the white space
// around it goes, a carriage return included. 4294967295 is the largest pid that still fits.
TEST(ProcessList, lines_parse_into_pid_parent_and_command) {
  struct Case {
    std::string line;
    std::optional<ProcessEntry> entry;
  };
  const Case cases[] = {
      {"  123     1 /Applications/Codex.app/Contents/MacOS/Codex --flag",
       ProcessEntry{123, 1, "/Applications/Codex.app/Contents/MacOS/Codex --flag"}},
      {"7 +1 codex  app-server   --listen unix:// \r", ProcessEntry{7, 1, "codex  app-server   --listen unix://"}},
      {"4294967295 0 x", ProcessEntry{4294967295u, 0, "x"}},
      {"4294967296 1 x", std::nullopt},  // past 32 bits
      {"-5 1 x", std::nullopt},
      {"+ 1 x", std::nullopt},
      {"++5 1 x", std::nullopt},
      {"12a 1 x", std::nullopt},
      {"12 1", std::nullopt},  // no command
      {"12 1   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_line(c.line), c.entry) << c.line;
}

// Runs the real listing, so it covers the parser on whatever the system prints. This process is
// the one entry whose pid and parent the test can know for certain.
TEST(ProcessList, the_system_list_holds_this_process_and_its_parent) {
  core::Runtime runtime(2);
  auto listed = run_task(runtime, list_processes());
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto self = std::find_if(listed.value().begin(), listed.value().end(),
                                 [](const ProcessEntry& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
  // Must be fatal: the next line dereferences the iterator, which is undefined at the end of the
  // list.
  ASSERT_NE(self, listed.value().end());
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
  runtime.stop();
}

// Pid 12 reaches 10 by way of 11, and the reverse question is false because the walk only goes
// upwards. Pids 20 and 21 name each other as parent and 30 names itself, so a walk without a loop
// check would never return.
TEST(ProcessList, ancestry_follows_parents_and_stops_at_loops) {
  const std::vector<ProcessEntry> processes = {{1, 0, "init"},         {10, 1, "app"}, {11, 10, "helper"},
                                               {12, 11, "grandchild"}, {20, 21, "a"},  {21, 20, "b"},
                                               {30, 30, "self"}};
  EXPECT_TRUE(is_same_or_descendant(processes, 10, 10));
  EXPECT_TRUE(is_same_or_descendant(processes, 12, 10));
  EXPECT_FALSE(is_same_or_descendant(processes, 10, 12));
  EXPECT_FALSE(is_same_or_descendant(processes, 20, 99));  // a loop
  EXPECT_FALSE(is_same_or_descendant(processes, 30, 1));
  EXPECT_FALSE(is_same_or_descendant(processes, 99, 1));  // unknown
  // A pid equal to the root matches without being listed at all, as the empty list shows.
  EXPECT_TRUE(is_same_or_descendant({}, 5, 5));
}

// The desktop is told by its full executable path followed by the end of the command or white
// space. That is why CodexHelper, which merely begins with the same path, is refused, and why the
// ideographic space after ChatGPT counts as a separator.
TEST(ProcessList, the_desktop_and_the_daemon_server_are_told_by_their_commands) {
  const auto desktops = default_codex_desktop_executables();
  EXPECT_TRUE(is_codex_desktop_command("/Applications/Codex.app/Contents/MacOS/Codex", desktops));
  EXPECT_TRUE(is_codex_desktop_command("/Applications/Codex.app/Contents/MacOS/Codex --type=main", desktops));
  EXPECT_TRUE(is_codex_desktop_command("/Applications/ChatGPT.app/Contents/MacOS/ChatGPT\u3000x", desktops));
  EXPECT_FALSE(is_codex_desktop_command("/Applications/Codex.app/Contents/MacOS/CodexHelper", desktops));
  EXPECT_FALSE(is_codex_desktop_command("/Applications/Codex.app/Contents/Frameworks/Helper", desktops));

  struct Case {
    // When set, this also decides which program name is accepted: "/opt/bin/codex-nightly" matches
    // a command run from "/x", so the directories need not agree.
    std::optional<std::string> executable;
    std::string command;
    bool server;
  };
  const Case cases[] = {
      {std::nullopt, "codex app-server --listen unix:///tmp/a.sock", true},
      {std::nullopt, "/usr/local/bin/codex app-server --listen=unix:///x", true},
      {std::nullopt, "\"/opt/codex\" app-server --listen unix://", true},
      {std::nullopt, "'codex' -c x app-server --analytics --listen unix://", true},
      {std::nullopt, "codex app-server daemon start", false},
      {std::nullopt, "codex app-server daemon pid-update-loop --listen unix://", false},
      {std::nullopt, "codex app-server --stdio", false},
      {std::nullopt, "codex app-server --listen ws://127.0.0.1:1", false},
      {std::nullopt, "codex --listen unix://", false},
      {std::nullopt, "node codex app-server --listen unix://", false},
      {"/opt/bin/codex-nightly", "/x/codex-nightly app-server --listen unix://", true},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_codex_daemon_server_command(c.executable, c.command), c.server) << c.command;
}

// The match takes two steps: find the addresses of sockets whose name is the path, then find
// family members whose peer is one of them. Here 0x3f1a2b3c4d5e6f71 belongs to the daemon's second
// socket, so 601, 602 and 700 are clients, while 600 points at an address that no listed socket
// has.
TEST(ProcessList, lsof_listings_name_the_family_members_connected_to_the_daemon) {
  // As lsof prints Unix sockets on macOS: the daemon's listening and accepted
  // sockets carry the path, a client's socket names its peer's address.
  const std::string path = "/Users/a/.codex/app-server-control/app-server-control.sock";
  const std::string listing =
      "COMMAND   PID USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n"
      "codex     500 a    10u  unix 0x3f1a2b3c4d5e6f70      0t0      " +
      path +
      "\n"
      "codex     500 a    11u  unix 0x3f1a2b3c4d5e6f71      0t0      " +
      path +
      "\n"
      "Codex     600 a    30u  unix 0x1111111111111111      0t0      ->0x9999999999999999\n"
      "Codex\\x20H 601 a   31u  unix 0x2222222222222222      0t0      ->0x3f1a2b3c4d5e6f71\n"
      "Codex     602 a    32u  unix 0x3333333333333333      0t0      ->0x3f1a2b3c4d5e6f71\n"
      "other     700 a    33u  unix 0x4444444444444444      0t0      ->0x3f1a2b3c4d5e6f71\n"
      "Codex     601 a    34u  unix 0x5555555555555555      0t0      ->\n";
  // 602 is connected too but is not in the given family, so it is left out. 601 has a second
  // socket with an empty peer, which adds nothing.
  EXPECT_EQ(daemon_clients_from_lsof(listing, path, {600, 601}), (std::vector<std::uint32_t>{601}));
  // With 700 in the family it is reported although its command is "other": the pid decides, not
  // the COMMAND column.
  EXPECT_EQ(daemon_clients_from_lsof(listing, path, {600, 601, 602, 700}), (std::vector<std::uint32_t>{601, 602, 700}));
  EXPECT_TRUE(daemon_clients_from_lsof(listing, "/other.sock", {600, 601, 602}).empty());
  // The header is never data, even when it looks like a socket line.
  EXPECT_TRUE(daemon_clients_from_lsof("x 601 a b unix 0xA 0t0 ->0xA\n", path, {601}).empty());
}

// Unknown members such as "other" are ignored and a missing codexBinary leaves the field unset,
// but a codexBinary of the wrong type is an error and is not treated as missing. In the array form
// the position stands for the name, so a second element is refused.
TEST(DaemonCommandArgs, the_config_is_an_object_or_a_one_element_array) {
  auto object = json::read<StartRuntimeConfig>(Json::parse(R"({"codexBinary":"/x/codex","other":1})"));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->codex_binary, "/x/codex");
  auto array = json::read<StartRuntimeConfig>(Json::parse(R"(["/y/codex"])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->codex_binary, "/y/codex");
  EXPECT_FALSE(json::read<StartRuntimeConfig>(Json::parse(R"({})"))->codex_binary);
  EXPECT_FALSE(json::read<StartRuntimeConfig>(Json::parse(R"(["a","b"])")).ok());
  EXPECT_FALSE(json::read<StartRuntimeConfig>(Json::parse(R"({"codexBinary":5})")).ok());
}

class ProcessControlTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime.stop(); }

  /// The desktop stand-in, left running unless killed.
  int start_desktop(std::map<std::string, std::optional<std::string>> env) {
    core::ProcessOptions options;
    options.program = QUELLMAR_FAKE_DESKTOP;
    options.env_overlay = std::move(env);
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
    // Dropping the handle does not end the process, so each test has to end what it starts,
    // through terminate_processes or a signal of its own.
    options.kill_on_drop = false;
    auto child = core::ChildProcess::start(runtime.executor(), options);
    EXPECT_TRUE(child.ok());
    const int pid = child.value().pid();
    // The pid is read before this line because the move empties the local result. Keeping the
    // handle here holds it until the fixture is destroyed.
    children_.push_back(std::move(child).value());
    return pid;
  }
  static bool alive(int pid) {
    // A reaped child is gone; an unreaped one shows as a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // For a pid that no longer exists the file does not open, the text stays empty and the process
    // counts as gone.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // In this file the state letter follows the parenthesis that closes the command name, as in
    // "123 (name) Z 1", so the search finds a zombie.
    return !text.empty() && text.find(") Z") == std::string::npos;
  }

  core::Runtime runtime{4};
  TempDir dir;
  std::vector<core::ChildProcess> children_;
};

// An empty list succeeds at once. With one process that obeys and one that ignores the request,
// the call must wait out its grace period before it kills the second.
TEST_F(ProcessControlTest, terminate_asks_first_and_kills_what_ignores_the_request) {
  EXPECT_TRUE(run_task(runtime, terminate_processes({})).ok());

  const int polite = start_desktop({});
  const int stubborn = start_desktop({{"FAKE_DESKTOP_IGNORE_TERM", "1"}});
  std::this_thread::sleep_for(100ms);  // let it install its signal handling
  const auto started = std::chrono::steady_clock::now();
  auto ended = run_task(
      runtime, terminate_processes({static_cast<std::uint32_t>(polite), static_cast<std::uint32_t>(stubborn)}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_GE(took, 1500ms);  // the polite wait ran out first
  EXPECT_TRUE(eventually([&] { return !alive(polite) && !alive(stubborn); }, test_support::kPatience));
}

TEST_F(ProcessControlTest, the_linux_socket_table_names_the_client_of_the_daemons_socket) {
  // This process plays the daemon: it listens at the socket path and
  // accepts; the stand-in's helper connects to it.
  const auto socket_dir = dir.path() / "codex-home/app-server-control";
  std::filesystem::create_directories(socket_dir);
  const auto path = socket_dir / "app-server-control.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first, so that copying at most one byte less than the array holds leaves the path
  // terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const int desktop =
      start_desktop({{"CODEX_HOME", (dir.path() / "codex-home").string()}, {"CODEX_APP_SERVER_USE_LOCAL_DAEMON", "1"}});
  // Blocks until a client connects, so the connection exists by the time the socket table is read.
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  std::vector<std::uint32_t> family;
  ASSERT_TRUE(eventually(
      [&] {
        auto listed = run_task(runtime, list_processes());
        // The condition may run several times; without this, pids from an earlier try would be
        // counted again.
        family.clear();
        for (const auto& p : listed.value()) {
          if (is_same_or_descendant(listed.value(), p.pid, static_cast<std::uint32_t>(desktop)))
            family.push_back(p.pid);
        }
        // Two means the desktop itself, which counts as its own descendant, and its one helper.
        return family.size() == 2;
      },
      5s));
  // The order of the process list is not relied on, so the helper is whichever of the two is not
  // the desktop.
  const std::uint32_t helper = family[0] == static_cast<std::uint32_t>(desktop) ? family[1] : family[0];
  const std::vector<std::uint32_t> daemon = {static_cast<std::uint32_t>(::getpid())};

  // The desktop is in the family as well but holds no connection, so only the helper may come
  // back.
  auto clients = run_task(runtime, daemon_socket_clients(runtime, daemon, family, path));
  ASSERT_TRUE(clients.ok()) << clients.error();
  EXPECT_EQ(clients.value(), (std::vector<std::uint32_t>{helper}));
  // Another path, or no daemon process: nobody is connected to it.
  EXPECT_TRUE(run_task(runtime, daemon_socket_clients(runtime, daemon, family, dir.path() / "x.sock"))->empty());
  EXPECT_TRUE(run_task(runtime, daemon_socket_clients(runtime, {}, family, path))->empty());

  ::close(accepted);
  ::close(listener);
  ::kill(desktop, SIGKILL);
}

}  // namespace
}  // namespace quellmar::agents
