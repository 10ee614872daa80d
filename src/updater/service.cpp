/*
 * Answers the page's update calls by running the blocking updater functions as tasks on the
 * runtime. A successful check stores the found update under a new number, and the download call
 * looks it up by that number, so a check has to come before a download. The table of updates and
 * the stop flag sit in one shared Handles object, which each task holds on to. Progress reaches
 * the page as events, the outcome through the reply.
 */
#include "updater/service.hpp"

#include <algorithm>

namespace quellmar::updater {

namespace {

constexpr std::uint64_t kMaxTimeoutMs = 3'600'000;

// The page's time limit in milliseconds; absent or null takes `fallback`.
bool read_timeout(shell::CommandArgs& args, std::uint32_t fallback, std::uint32_t& out) {
  std::optional<std::uint64_t> timeout;
  if (!args.optional("timeout", timeout)) return false;
  // Zero counts as absent, since curl takes a zero timeout as no limit. The cap of one hour comes
  // before the cast, so a huge value cannot wrap: 7,200,000 becomes 3,600,000.
  out = timeout && *timeout > 0 ? static_cast<std::uint32_t>(std::min(*timeout, kMaxTimeoutMs)) : fallback;
  return true;
}

Json download_event_json(const DownloadEvent& e) {
  using Kind = DownloadEvent::Kind;
  switch (e.kind) {
    case Kind::Started:
      return {{"event", "Started"},
              {"data", {{"contentLength", e.content_length ? Json(*e.content_length) : Json(nullptr)}}}};
    case Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
    case Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

constexpr const char* kStoppedText = "the updater has stopped";

}  // namespace

UpdaterService::UpdaterService(core::Runtime& runtime, core::EventSink& events, SettingsSource settings)
    : runtime_(runtime), events_(events), settings_(std::move(settings)) {}

UpdaterService::~UpdaterService() { stop(); }

// Only raises the flag and does not wait. A running transfer sees it through settings.cancelled at
// curl's next progress callback and then fails as abandoned.
void UpdaterService::stop() { handles_->stopped.store(true); }

void UpdaterService::check(shell::CommandArgs args, shell::CallReply reply) {
  std::uint32_t timeout = 0;
  if (!read_timeout(args, 30'000, timeout)) return reply(false, args.error());
  if (handles_->stopped.load()) return reply(false, kStoppedText);
  Settings settings = settings_();
  runtime_.spawn([this, handles = handles_, settings = std::move(settings), timeout,
                  reply = std::move(reply)]() mutable -> awaitable<void> {
    settings.cancelled = &handles->stopped;
    auto found = co_await runtime_.run_blocking([&] { return updater::check(settings, timeout); });
    if (!found) co_return reply(false, found.error());
    if (!*found) co_return reply(true, "null");
    std::uint64_t rid = 0;
    std::string answer;
    {
      std::lock_guard lock(handles->mutex);
      rid = handles->next_rid++;
      // The text is made first, because the next line moves the update away.
      answer = json::to_text(updater::update_to_json(**found, rid));
      handles->updates.emplace(rid, std::move(**found));
    }
    reply(true, std::move(answer));
  });
}

void UpdaterService::download_and_install(shell::CommandArgs args, shell::CallReply reply) {
  std::string channel;
  std::uint64_t rid = 0;
  std::uint32_t timeout = 0;
  if (!args.required("rid", rid) || !args.required("channel", channel) || !read_timeout(args, 600'000, timeout)) {
    return reply(false, args.error());
  }
  if (!core::is_valid_event_name(channel)) return reply(false, args.invalid("channel", "not a valid event name"));
  // A copy is taken under the lock, so closing the handle during the download does not affect it.
  // The entry stays in the table, so a failed install can be tried again with the same rid.
  std::optional<Update> update;
  {
    std::lock_guard lock(handles_->mutex);
    const auto it = handles_->updates.find(rid);
    if (it != handles_->updates.end()) update = it->second;
  }
  if (!update) return reply(false, "no update is available");
  if (handles_->stopped.load()) return reply(false, kStoppedText);
  Settings settings = settings_();
  runtime_.spawn([this, handles = handles_, settings = std::move(settings), update = std::move(*update), timeout,
                  channel = std::move(channel), reply = std::move(reply)]() mutable -> awaitable<void> {
    settings.cancelled = &handles->stopped;
    const updater::OnDownloadEvent on_event = [this, &channel](const DownloadEvent& e) {
      events_.emit(channel, download_event_json(e));
    };
    auto done = co_await runtime_.run_blocking(
        [&] { return updater::download_and_install(settings, update, timeout, on_event); });
    if (!done) co_return reply(false, done.error());
    reply(true, "null");
  });
}

void UpdaterService::close_resource(const Json& args) {
  if (!args.is_object()) return;
  const auto rid = args.find("rid");
  // Negative numbers and texts are passed over here, and erasing an unknown rid does nothing.
  if (rid == args.end() || !rid->is_number_unsigned()) return;
  std::lock_guard lock(handles_->mutex);
  handles_->updates.erase(rid->get<std::uint64_t>());
}

}  // namespace quellmar::updater
