/*
 * Lists, switches, deletes and generates companions, whose index and picture folders lie under the
 * application data directory. Commands that touch the index take the store lock, do the file work
 * on a blocking thread and answer with JSON text. Generation draws the idle picture first, then
 * four more at once with it as their reference, and takes the lock only to store the result. It
 * therefore reads the index twice: once early to refuse a request that cannot fit, and again under
 * the lock before changing it.
 */
#include "companion/commands.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "companion/picture.hpp"
#include "companion/store.hpp"
#include "companion/text.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/random.hpp"

namespace quellmar::companion {

namespace fs = std::filesystem;

namespace {

// Cuts the plain id at 8, 12, 16 and 20, so 32 digits become groups of 8-4-4-4-12, 36 characters
// with the hyphens.
std::string hyphenated_uuid() {
  const std::string plain = uuid_v4_simple();
  return plain.substr(0, 8) + "-" + plain.substr(8, 4) + "-" + plain.substr(12, 4) + "-" + plain.substr(16, 4) + "-" +
         plain.substr(20);
}

// Loads the store and answers with the views of the whole list.
Result<std::string> views_answer(const fs::path& dir, const CompanionStore& store) {
  // Works from the store the caller passes in, so the answer shows the change just made without
  // reading the index again.
  auto views = load_companion_views(dir, store);
  if (!views) return std::move(views).take_error();
  return companion_views_json(*views);
}

// One state picture of a generation: what it is asked with and what came
// back. The four that run at once each own one.
struct StateJob {
  std::string_view state;
  std::string prompt;
  // Empty until fetch_state has run for this job; read only after all four have been joined.
  std::optional<Result<std::string>> picture;
};

// What the four requests have in common. The references point at objects of companion_generate,
// which stays suspended until the requests have ended.
struct SharedRequest {
  const ImageServiceSettings& settings;
  const CompanionGenerationProvider& provider;
  const ReferencePicture& reference;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Index of the job that failed first, 0 to 3, or -1 while none has.
  std::atomic<int> first_failure{-1};
};

awaitable<void> fetch_state(core::Runtime& runtime, SharedRequest& shared, StateJob& job, int index) {
  job.picture = co_await runtime.run_blocking([&] {
    auto picture =
        generate_companion_image(shared.settings, shared.provider, job.prompt, &shared.reference, shared.cancel);
    if (!picture) {
      // The first failure ends the generation: the other requests stop at
      // their next progress tick and their results are dropped.
      int none = -1;
      // The exchange succeeds only while the value is still -1. If job 2 fails first, 2 is stored
      // and the others are cancelled; when job 0 then fails because of that, it finds 2 and
      // changes nothing, so the error reported is the cause and not a cancellation.
      if (shared.first_failure.compare_exchange_strong(none, index)) shared.cancel->store(true);
    }
    return picture;
  });
}

// Writes the five pictures (and the reference) into a new folder, then adds
// the manifest to the store as it is now.
Result<CompanionView> store_companion(const fs::path& dir, const CompanionGenerationRequest& request,
                                      const std::array<std::string, 5>& pictures,
                                      const std::optional<ReferenceImage>& reference) {
  CompanionManifest manifest;
  manifest.id = hyphenated_uuid();
  // The id doubles as the folder name. A failure after the folder is made leaves it without an
  // index entry, to be dealt with by the sweep in companion_list.
  const fs::path folder = dir / manifest.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{"无法创建陪伴角色目录: " + ec.message()};

  CompanionView view;
  for (std::size_t i = 0; i < kCompanionStates.size(); ++i) {
    const std::string state(kCompanionStates[i]);
    // The type is read from the bytes themselves, so the file extension and the data URL agree
    // with what the service really sent; a picture sniffed as png becomes idle.png.
    auto format = sniff_image_format(pictures[i]);
    if (!format) return std::move(format).take_error();
    const std::string file = state + "." + format->extension;
    auto written = write_file_atomic(folder / file, pictures[i]);
    if (!written) return Error{"无法保存 " + state + " 状态素材: " + written.error()};
    manifest.assets.emplace_back(state, file);
    view.assets.emplace_back(state, data_url(format->mime_type, pictures[i]));
  }
  if (reference) {
    const std::string file = "reference." + reference->extension;
    auto written = write_file_atomic(folder / file, reference->bytes);
    if (!written) return Error{"无法保存参考图片: " + written.error()};
    manifest.reference_file = file;
  }
  manifest.name = std::string(trim(request.name));
  manifest.kind = request.kind;
  manifest.requirements = std::string(trim(request.requirements));
  manifest.created_at = now_ms();
  manifest.model = std::string(trim(request.provider.model));

  // Read again: a command that ran while the pictures were drawn (a switch
  // or a deletion) must not be undone by saving the copy read before.
  auto store = load_companion_store(dir);
  if (!store) return std::move(store).take_error();
  // The newest companion goes to the front of the list.
  store->companions.insert(store->companions.begin(), manifest);
  // The limit is tested again because another companion may have been switched on while the
  // pictures were drawn. The new one is then stored switched off, and the finished pictures are
  // not lost.
  const bool enabled = store->active_ids.size() < kMaxEnabledCompanions;
  if (enabled) store->active_ids.push_back(manifest.id);
  if (auto saved = save_companion_store(dir, *store); !saved) return std::move(saved).take_error();

  view.id = manifest.id;
  view.name = manifest.name;
  view.kind = manifest.kind;
  view.requirements = manifest.requirements;
  // The assets follow the order of kCompanionStates, so the first one is the idle picture.
  view.image_data_url = view.assets.front().second;
  view.created_at = manifest.created_at;
  view.enabled = enabled;
  view.model = manifest.model;
  return view;
}

}  // namespace

awaitable<Result<std::string>> companion_list(CompanionContext context) {
  auto dir = companions_dir_path(context.data_dir);
  if (!dir) co_return std::move(dir).take_error();
  // Held for the sweep: a generation's new folder is named by no entry
  // until the generation has written the index.
  auto guard = co_await context.store_lock.lock();
  co_return co_await context.runtime.run_blocking([&]() -> Result<std::string> {
    auto store = load_companion_store(*dir);
    if (!store) return std::move(store).take_error();
    sweep_unnamed_folders(*dir, *store);
    return views_answer(*dir, *store);
  });
}

awaitable<Result<std::string>> companion_set_enabled(CompanionContext context, std::string id, bool enabled) {
  auto dir = companions_dir_path(context.data_dir);
  if (!dir) co_return std::move(dir).take_error();
  // The guard lives in the coroutine's frame, so the lock is held across the whole blocking read,
  // change and save.
  auto guard = co_await context.store_lock.lock();
  co_return co_await context.runtime.run_blocking([&]() -> Result<std::string> {
    auto store = load_companion_store(*dir);
    if (!store) return std::move(store).take_error();
    auto& companions = store->companions;
    // An unknown id is refused for switching off as well as for switching on.
    if (std::none_of(companions.begin(), companions.end(), [&](const auto& m) { return m.id == id; })) {
      return Error{"找不到要更新的陪伴角色"};
    }
    auto& active = store->active_ids;
    if (enabled) {
      // Switching on a companion that is already on succeeds even at the limit, and adds no second
      // entry.
      if (std::find(active.begin(), active.end(), id) == active.end()) {
        if (active.size() >= kMaxEnabledCompanions) {
          return Error{"最多同时开启 " + std::to_string(kMaxEnabledCompanions) + " 个陪伴角色"};
        }
        active.push_back(id);
      }
    } else {
      std::erase(active, id);
    }
    if (auto saved = save_companion_store(*dir, *store); !saved) return std::move(saved).take_error();
    return views_answer(*dir, *store);
  });
}

awaitable<Result<std::string>> companion_delete(CompanionContext context, std::string id) {
  auto dir = companions_dir_path(context.data_dir);
  if (!dir) co_return std::move(dir).take_error();
  auto guard = co_await context.store_lock.lock();
  co_return co_await context.runtime.run_blocking([&]() -> Result<std::string> {
    auto store = remove_companion(*dir, id);
    if (!store) return std::move(store).take_error();
    return views_answer(*dir, *store);
  });
}

awaitable<Result<std::string>> companion_generate(CompanionContext context, CompanionGenerationRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto checked = check_generation_request(request); !checked) co_return std::move(checked).take_error();
  auto dir = companions_dir_path(context.data_dir);
  if (!dir) co_return std::move(dir).take_error();
  core::Runtime& runtime = context.runtime;

  // Read without the lock, as this copy only serves to refuse early, before any picture is
  // requested. It is never saved.
  auto store = co_await runtime.run_blocking([&] { return load_companion_store(*dir); });
  if (!store) co_return std::move(store).take_error();
  if (store->companions.size() >= kMaxStoredCompanions) {
    co_return Error{"最多保存 " + std::to_string(kMaxStoredCompanions) + " 个陪伴角色，请先删除不需要的角色"};
  }
  if (store->active_ids.size() >= kMaxEnabledCompanions) {
    co_return Error{"最多同时开启 " + std::to_string(kMaxEnabledCompanions) + " 个陪伴角色，请先关闭一个再生成"};
  }
  std::optional<ReferenceImage> reference;
  // A blank reference counts as none.
  if (request.reference_data_url && !trim(*request.reference_data_url).empty()) {
    auto parsed = parse_reference_image(*request.reference_data_url);
    if (!parsed) co_return std::move(parsed).take_error();
    reference = std::move(parsed).value();
  }

  const std::string name(trim(request.name));
  std::array<std::string, 5> pictures;
  {
    const std::string prompt =
        build_companion_prompt(request.kind, name, "idle", reference.has_value(), request.requirements);
    std::optional<ReferencePicture> user_picture;
    if (reference) user_picture = ReferencePicture{reference->bytes, reference->mime_type};
    // Drawn alone and first, since the other states need it as their reference. The user's own
    // picture, if given, goes into this request only.
    auto idle = co_await runtime.run_blocking([&] {
      return generate_companion_image(context.images, request.provider, prompt,
                                      user_picture ? &*user_picture : nullptr);
    });
    if (!idle) co_return std::move(idle).take_error();
    pictures[0] = std::move(idle).value();
  }
  auto idle_format = sniff_image_format(pictures[0]);
  if (!idle_format) co_return std::move(idle_format).take_error();

  const ReferencePicture idle_reference{pictures[0], idle_format->mime_type};
  SharedRequest shared{context.images, request.provider, idle_reference, std::make_shared<std::atomic<bool>>(false)};
  std::array<StateJob, 4> jobs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Index 0 is the idle state already drawn, so jobs 0 to 3 take states 1 to 4.
    jobs[i].state = kCompanionStates[i + 1];
    // The reference flag is true even without a user picture: these requests carry the idle one.
    jobs[i].prompt = build_companion_prompt(request.kind, name, jobs[i].state, true, request.requirements);
  }
  // A failed request is kept as a value in its job and does not throw, so the join still waits for
  // all four. The blocking work refers to shared and jobs in this frame and must have ended before
  // they go.
  co_await (fetch_state(runtime, shared, jobs[0], 0) && fetch_state(runtime, shared, jobs[1], 1) &&
            fetch_state(runtime, shared, jobs[2], 2) && fetch_state(runtime, shared, jobs[3], 3));
  if (const int failed = shared.first_failure.load(); failed >= 0) {
    co_return std::move(*jobs[static_cast<std::size_t>(failed)].picture).take_error();
  }
  // No failure was recorded, so each job holds a picture here.
  for (std::size_t i = 0; i < jobs.size(); ++i) pictures[i + 1] = std::move(*jobs[i].picture).value();

  // Taken only now, so that other companion commands are not held up while the pictures are drawn.
  auto guard = co_await context.store_lock.lock();
  auto view = co_await runtime.run_blocking([&] { return store_companion(*dir, request, pictures, reference); });
  if (!view) co_return std::move(view).take_error();
  co_return companion_view_json(*view);
}

}  // namespace quellmar::companion
