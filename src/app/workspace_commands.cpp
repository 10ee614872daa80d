/*
 * Binds the commands for git branches, file previews, attachments and the provider queue. The
 * public function at the end binds the queue command and calls three local helpers for the other
 * groups. Those handlers move their arguments into a workspace coroutine, then turn its value into
 * JSON or pass its error on; the queue command returns a string instead.
 */
#include "app/commands.hpp"
#include "workspace/attachment_picker.hpp"
#include "workspace/attachments.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar::app {

namespace {

void register_git_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<GitListBranchesArgs>([&state](GitListBranchesArgs args) -> awaitable<Result<OrderedJson>> {
    // Made anew for each call; it stays in the coroutine's frame until the awaited listing is
    // over.
    const workspace::GitRunner git;
    auto branches = co_await workspace::list_git_branches(state.runtime, git, std::move(args.cwd));
    if (!branches) co_return std::move(branches).take_error();
    co_return workspace::to_json(*branches);
  });
  d.bind<GitSwitchBranchArgs>([&state](GitSwitchBranchArgs args) -> awaitable<Result<OrderedJson>> {
    const workspace::GitRunner git;
    auto switched =
        co_await workspace::switch_git_branch(state.runtime, git, std::move(args.cwd), std::move(args.branch));
    if (!switched) co_return std::move(switched).take_error();
    co_return workspace::to_json(*switched);
  });
}

void register_preview_command(shell::Dispatcher& d, AppState& state) {
  d.bind<ProviderReadFileArgs>([&state](ProviderReadFileArgs args) -> awaitable<Result<OrderedJson>> {
    // The scope keeps the application data directory out of every preview.
    workspace::PreviewScope scope;
    // The argument struct was taken by value, so this call owns it and may move its fields out.
    auto preview = co_await workspace::preview_local_file(state.runtime, std::move(scope), std::move(args.path),
                                                          std::move(args.cwd), std::move(args.session_paths));
    if (!preview) co_return std::move(preview).take_error();
    co_return workspace::to_json(*preview);
  });
}

void register_attachment_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<ProviderStageAttachmentArgs>([&state](ProviderStageAttachmentArgs args) -> awaitable<Result<OrderedJson>> {
    // The directory is worked out from the environment on each call, not once at registration.
    auto dir = workspace::attachment_staging_dir(core::process_env_lookup());
    auto staged = co_await workspace::stage_attachment(state.runtime, std::move(dir), std::move(args.upload));
    if (!staged) co_return std::move(staged).take_error();
    co_return workspace::to_json(*staged);
  });
  d.bind<ProviderPickAndStageAttachmentsArgs>(
      [&state](ProviderPickAndStageAttachmentsArgs args) -> awaitable<Result<OrderedJson>> {
        // Adapts the shell's file dialog to the picker, which speaks in its own request and
        // completion types. The lambda refers to the shell alone, so it does not depend on this
        // handler's arguments.
        workspace::OpenPickerDialog dialog = [&shell = state.shell](const workspace::PickerDialogRequest& request,
                                                                    workspace::PickerDialogDone done) {
          shell::FileDialogOptions options;
          options.multiple = request.multiple;
          for (const auto& filter : request.filters) options.filters.push_back({filter.name, filter.mime_types});
          shell.open_file_dialog(std::move(options), std::move(done));
        };
        auto dir = workspace::attachment_staging_dir(core::process_env_lookup());
        auto staged = co_await workspace::pick_and_stage_attachments(state.runtime, std::move(dialog), std::move(dir),
                                                                     std::move(args.picker_mode));
        if (!staged) co_return std::move(staged).take_error();
        // An explicit array, so that an answer with no staged files is [] and keeps its type.
        OrderedJson list = OrderedJson::array();
        for (const auto& file : *staged) list.push_back(workspace::to_json(file));
        co_return list;
      });
}

}  // namespace

void register_workspace_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<ProviderSyncQueueArgs>([&state](ProviderSyncQueueArgs args) -> awaitable<Result<std::string>> {
    // The queue is dereferenced when the command runs, not when it is bound, so state.queue must
    // be set before the first call.
    co_return co_await workspace::provider_sync_queue(*state.queue, state.shell, state.device_events,
                                                      std::move(args.operation));
  });
  register_git_commands(d, state);
  register_preview_command(d, state);
  register_attachment_commands(d, state);
}

}  // namespace quellmar::app
