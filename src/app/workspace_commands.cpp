#include "app/commands.hpp"
#include "workspace/attachment_picker.hpp"
#include "workspace/attachments.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar::app {

namespace {

void register_git_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_async("git_list_branches", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string cwd;
    if (!args.required("cwd", cwd)) co_return args.failure();
    const workspace::GitRunner git;
    auto branches = co_await workspace::list_git_branches(state.runtime, git, std::move(cwd));
    if (!branches) co_return std::move(branches).take_error();
    co_return workspace::to_json(*branches);
  });
  d.bind_async("git_switch_branch", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string cwd, branch;
    if (!args.required("cwd", cwd) || !args.required("branch", branch)) co_return args.failure();
    const workspace::GitRunner git;
    auto switched = co_await workspace::switch_git_branch(state.runtime, git, std::move(cwd), std::move(branch));
    if (!switched) co_return std::move(switched).take_error();
    co_return workspace::to_json(*switched);
  });
}

void register_preview_command(shell::Dispatcher& d, AppState& state) {
  d.bind_async("provider_read_file", [&state](shell::CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string path, cwd;
    std::vector<std::string> session_paths;
    if (!args.required("path", path) || !args.required("cwd", cwd) || !args.required("sessionPaths", session_paths)) {
      co_return args.failure();
    }
    // The scope keeps the application data directory out of every preview.
    workspace::PreviewScope scope;
    auto preview = co_await workspace::preview_local_file(state.runtime, std::move(scope), std::move(path),
                                                          std::move(cwd), std::move(session_paths));
    if (!preview) co_return std::move(preview).take_error();
    co_return workspace::to_json(*preview);
  });
}

void register_attachment_commands(shell::Dispatcher& d, AppState& state) {
  d.bind_async("provider_stage_attachment", [&state](shell::CommandArgs args) -> awaitable<Result<OrderedJson>> {
    workspace::AttachmentUpload upload;
    if (!args.required("upload", upload)) co_return args.failure();
    auto dir = workspace::attachment_staging_dir(core::process_env_lookup());
    auto staged = co_await workspace::stage_attachment(state.runtime, std::move(dir), std::move(upload));
    if (!staged) co_return std::move(staged).take_error();
    co_return workspace::to_json(*staged);
  });
  d.bind_async(
      "provider_pick_and_stage_attachments", [&state](shell::CommandArgs args) -> awaitable<Result<OrderedJson>> {
        std::string mode;
        if (!args.required("pickerMode", mode)) co_return args.failure();
        workspace::OpenPickerDialog dialog = [&shell = state.shell](const workspace::PickerDialogRequest& request,
                                                                    workspace::PickerDialogDone done) {
          shell::FileDialogOptions options;
          options.multiple = request.multiple;
          for (const auto& filter : request.filters) options.filters.push_back({filter.name, filter.mime_types});
          shell.open_file_dialog(std::move(options), std::move(done));
        };
        auto dir = workspace::attachment_staging_dir(core::process_env_lookup());
        auto staged = co_await workspace::pick_and_stage_attachments(state.runtime, std::move(dialog), std::move(dir),
                                                                     std::move(mode));
        if (!staged) co_return std::move(staged).take_error();
        OrderedJson list = OrderedJson::array();
        for (const auto& file : *staged) list.push_back(workspace::to_json(file));
        co_return list;
      });
}

}  // namespace

void register_workspace_commands(shell::Dispatcher& d, AppState& state) {
  d.bind_async_text("provider_sync_queue", [&state](shell::CommandArgs args) -> awaitable<Result<std::string>> {
    Json value;
    if (!args.required("operation", value)) co_return args.failure();
    auto operation = workspace::read_queue_operation(value);
    if (!operation) co_return Error{args.invalid("operation", operation.error())};
    workspace::QueueOperation op = std::move(operation).value();
    co_return co_await workspace::provider_sync_queue(*state.queue, state.shell, state.device_events, std::move(op));
  });
  register_git_commands(d, state);
  register_preview_command(d, state);
  register_attachment_commands(d, state);
}

}  // namespace quellmar::app
