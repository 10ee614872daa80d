#pragma once
// The page's updater operations ("updater:check",
// "updater:download_and_install", and the release of an update handle),
// run on the application's runtime. Checks and downloads block on the
// network, so they run on the runtime's blocking pool; stopping the service
// (or destroying it) abandons a transfer that is still running.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/page_calls.hpp"
#include "updater/updater.hpp"

namespace quellmar::updater {

class UpdaterService {
 public:
  /// `settings` is read for every call (the environment may name an update
  /// host); tests hand in their own.
  using SettingsSource = std::function<Settings()>;

  UpdaterService(core::Runtime& runtime, core::EventSink& events, SettingsSource settings);
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;
  ~UpdaterService();

  /// Answers an update handle ({rid, version, …}) or null.
  void check(shell::CommandArgs args, shell::CallReply reply);
  /// Downloads and installs the update of `rid`, sending its progress as
  /// events named `channel`.
  void download_and_install(shell::CommandArgs args, shell::CallReply reply);
  /// Releases an update handle; anything else is ignored.
  void close_resource(const Json& args);
  /// Abandons running transfers; calls after it fail at once.
  void stop();

 private:
  struct Handles {
    std::mutex mutex;
    std::uint64_t next_rid = 1;
    std::map<std::uint64_t, Update> updates;
    std::atomic<bool> stopped{false};
  };
  core::Runtime& runtime_;
  core::EventSink& events_;
  SettingsSource settings_;
  // Shared with running tasks, which may outlive a call.
  std::shared_ptr<Handles> handles_ = std::make_shared<Handles>();
};

}  // namespace quellmar::updater
