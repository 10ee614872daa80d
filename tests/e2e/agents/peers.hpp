#pragma once
// The real agents the end-to-end tests and the connect benchmark drive,
// installed from tests/peers/package.json (`npm ci` in tests/peers):
//  - the Codex app server (the native binary of the pinned @openai/codex),
//    run with a fresh Codex home whose config.toml points its model provider
//    at tests/peers/fake_responses.mjs on 127.0.0.1;
//  - tests/peers/acp_agent.mjs, an ACP agent written with the pinned ACP SDK,
//    started in place of Cursor Agent and Grok CLI.
//
// QUELLMAR_PEERS_DIR names tests/peers.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/settings/provider_env.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace quellmar::testing::peers {

namespace fs = std::filesystem;

inline fs::path peers_dir() { return QUELLMAR_PEERS_DIR; }
inline bool installed() { return fs::exists(peers_dir() / "node_modules"); }
inline constexpr const char* kNotInstalled =
    "tests/peers/node_modules is absent: run `npm ci` in tests/peers to drive the real agents";

inline fs::path acp_agent_script() { return peers_dir() / "acp_agent.mjs"; }

/// The native Codex binary of the pinned package, if installed.
inline std::optional<fs::path> codex_binary() {
  const fs::path scope = peers_dir() / "node_modules" / "@openai";
  std::error_code ec;
  if (!fs::exists(scope, ec)) return std::nullopt;
  for (const auto& package : fs::directory_iterator(scope, ec)) {
    const fs::path vendor = package.path() / "vendor";
    if (!package.path().filename().string().starts_with("codex-") || !fs::exists(vendor, ec)) continue;
    for (const auto& triple : fs::directory_iterator(vendor, ec)) {
      const fs::path binary = triple.path() / "bin" / "codex";
      if (fs::exists(binary, ec)) return binary;
    }
  }
  return std::nullopt;
}

/// The Codex binary behind a wrapper that refuses to start the shared daemon,
/// so that a connect runs Codex as its own app-server child (the wrapper
/// execs the binary: the child's pid is Codex's). Written into `folder`.
inline fs::path codex_without_daemon(const fs::path& binary, const fs::path& folder) {
  const fs::path wrapper = folder / "codex-without-daemon";
  std::ofstream(wrapper)
      << "#!/bin/sh\n"
         "if [ \"$1 $2\" = \"app-server daemon\" ]; then echo 'no shared daemon here' >&2; exit 1; fi\n"
         "exec '"
      << binary.string() << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

/// A private folder, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quellmar-peers-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const fs::path& root() const { return root_; }
  fs::path dir(const std::string& name) const {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

 private:
  fs::path root_;
};

/// The processes whose environment mentions `marker` (every agent we start
/// inherits the scratch folder's paths, and so do their children).
inline std::vector<int> processes_marked(const std::string& marker) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (text.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

/// True while /proc knows the process (a zombie counts: it was not waited for).
inline bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

/// tests/peers/fake_responses.mjs on 127.0.0.1, for as long as this lives.
class FakeResponses {
 public:
  FakeResponses(core::Runtime& runtime, const fs::path& log) {
    core::ProcessOptions options;
    options.program = "node";
    options.args = {(peers_dir() / "fake_responses.mjs").string(), "--log", log.string()};
    options.pipe_stderr = false;
    auto started = core::ChildProcess::start(runtime.executor(), options);
    if (!started) return;
    child_.emplace(std::move(started).value());
    input_ = child_->take_stdin();  // held: the service ends when its input does
    output_ = child_->take_stdout();
    auto first = boost::asio::co_spawn(
        runtime.executor(),
        [this]() -> awaitable<std::string> {
          auto line = co_await output_->read_line();
          co_return line&&* line ? **line : std::string();
        },
        boost::asio::use_future);
    if (first.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      child_.reset();  // the read ends with the process
      first.wait();
      return;
    }
    const std::string line = first.get();
    if (line.starts_with("listening ")) port_ = std::stoi(line.substr(10));
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::optional<core::ChildProcess> child_;
  std::optional<core::PipeWriter> input_;
  std::optional<core::LineReader> output_;
  int port_ = 0;
};

/// A Codex home of its own whose model provider is the fake service, a
/// private TMPDIR outside it, a home folder and a working folder.
struct CodexSandbox {
  /// Its folders in `under` within the scratch folder (its root by default).
  explicit CodexSandbox(const Scratch& scratch, const FakeResponses& model, const std::string& under = "")
      : codex_home(scratch.dir(under + "codex-home")),
        tmp(scratch.dir(under + "tmp")),
        home(scratch.dir(under + "home")),
        work(scratch.dir(under + "work")) {
    std::ofstream(codex_home / "config.toml") << "model = \"fake-model\"\n"
                                                 "model_provider = \"fake\"\n"
                                                 "\n"
                                                 "[model_providers.fake]\n"
                                                 "name = \"Fake\"\n"
                                                 "base_url = \""
                                              << model.base_url()
                                              << "\"\n"
                                                 "wire_api = \"responses\"\n"
                                                 "requires_openai_auth = false\n"
                                                 "request_max_retries = 0\n"
                                                 "stream_max_retries = 0\n"
                                                 "\n"
                                                 "[features]\n"
                                                 "plugins = false\n"
                                                 "remote_plugin = false\n"
                                                 "apps = false\n"
                                                 "\n"
                                                 "[analytics]\n"
                                                 "enabled = false\n";
  }
  /// The providerEnv of a connect that uses this sandbox.
  [[nodiscard]] agents::ProviderEnv env() const {
    return {{"CODEX_HOME", codex_home.string()}, {"TMPDIR", tmp.string()}, {"HOME", home.string()}};
  }

  fs::path codex_home, tmp, home, work;
};

}  // namespace quellmar::testing::peers
