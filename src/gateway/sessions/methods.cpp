/*
 * Answers the requests the gateway serves itself by calling into the workspace functions.
 * serve_gateway_method reads the method, copies the id and passes the request to one handler,
 * which checks its params, awaits one workspace call and wraps the outcome with success or
 * failure. Missing or unreadable params answer kInvalidParams before that call starts; an error
 * from the call answers with the handler's own code. Handlers hold references and pointers into
 * the request across their awaits, so the caller must keep it alive until the reply is there.
 */
#include "gateway/sessions/methods.hpp"

#include <array>
#include <string_view>

#include "workspace/attachments.hpp"
#include "workspace/queue_command.hpp"
#include "workspace/queue_wire.hpp"

namespace quellmar::gateway {

namespace {

// is_gateway_method searches this list, while serve_gateway_method compares the names itself. A
// new method has to go into both: named only here, it would be claimed and then get no reply.
constexpr std::array<std::string_view, 5> kMethods = {
    "quellmar/attachment/stage", "quellmar/file/read",  "quellmar/git/list",
    "quellmar/git/switch",       "quellmar/queue/sync",
};

// The id goes through text to get from Json to OrderedJson with its type intact: 7 comes back as a
// number and "7" as a string.
OrderedJson request_id(const Json& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("id");
  return it == request.end() ? OrderedJson(nullptr) : OrderedJson::parse(it->dump());
}

// A param of the request, when "params" is an object that has it.
const Json* param(const Json& request, std::string_view name) {
  // Absent params, params given as an array and a missing name all answer null, so handlers treat
  // them alike.
  if (!request.is_object()) return nullptr;
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return nullptr;
  auto it = params->find(name);
  return it == params->end() ? nullptr : &*it;
}

// Points at the string inside the request instead of copying it. An empty string is still a value
// here, and its meaning is left to the workspace call.
const std::string* text_param(const Json& request, std::string_view name) {
  const Json* value = param(request, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// OrderedJson keeps insertion order, so "id" is written ahead of "result".
OrderedJson success(OrderedJson id, OrderedJson result) {
  OrderedJson reply = OrderedJson::object();
  reply["id"] = std::move(id);
  reply["result"] = std::move(result);
  return reply;
}

OrderedJson failure(OrderedJson id, int code, std::string message) {
  OrderedJson reply = OrderedJson::object();
  reply["id"] = std::move(id);
  reply["error"] = {{"code", code}, {"message", std::move(message)}};
  return reply;
}

// A missing upload and an unreadable one share an error code and differ only in the message.
awaitable<OrderedJson> stage(const WorkspaceMethodContext& ctx, const Json& request, OrderedJson id) {
  const Json* value = param(request, "upload");
  if (value == nullptr) co_return failure(std::move(id), kInvalidParams, "缺少文件内容");
  auto upload = json::read<workspace::AttachmentUpload>(*value);
  if (!upload) co_return failure(std::move(id), kInvalidParams, upload.error());
  auto staged = co_await workspace::stage_attachment(ctx.runtime, ctx.staging_dir, std::move(*upload));
  if (!staged) co_return failure(std::move(id), kStageFailed, staged.error());
  co_return success(std::move(id), workspace::to_json(*staged));
}

awaitable<OrderedJson> read_file(const WorkspaceMethodContext& ctx, const Json& request, OrderedJson id) {
  const std::string* path = text_param(request, "path");
  const std::string* cwd = text_param(request, "cwd");
  if (path == nullptr || cwd == nullptr) co_return failure(std::move(id), kInvalidParams, "缺少文件路径或工作目录");
  std::vector<std::string> session_paths;
  if (const Json* list = param(request, "sessionPaths"); list != nullptr && list->is_array()) {
    // The session paths are optional: elements that are not strings are skipped, and a missing
    // list is passed on as an empty one.
    for (const Json& element : *list) {
      if (element.is_string()) session_paths.push_back(element.get<std::string>());
    }
  }
  // Copied because the context is const and serves other requests too; the copy can then be moved
  // into the call.
  workspace::PreviewScope scope = ctx.preview_scope;
  auto preview =
      co_await workspace::preview_local_file(ctx.runtime, std::move(scope), *path, *cwd, std::move(session_paths));
  if (!preview) co_return failure(std::move(id), kPreviewFailed, preview.error());
  co_return success(std::move(id), workspace::to_json(*preview));
}

awaitable<OrderedJson> git_list(const WorkspaceMethodContext& ctx, const Json& request, OrderedJson id) {
  const std::string* cwd = text_param(request, "cwd");
  if (cwd == nullptr) co_return failure(std::move(id), kInvalidParams, "缺少工作目录");
  auto branches = co_await workspace::list_git_branches(ctx.runtime, ctx.git, *cwd);
  if (!branches) co_return failure(std::move(id), kGitListFailed, branches.error());
  co_return success(std::move(id), workspace::to_json(*branches));
}

awaitable<OrderedJson> git_switch(const WorkspaceMethodContext& ctx, const Json& request, OrderedJson id) {
  const std::string* cwd = text_param(request, "cwd");
  const std::string* branch = text_param(request, "branch");
  if (cwd == nullptr || branch == nullptr) co_return failure(std::move(id), kInvalidParams, "缺少工作目录或分支名称");
  auto switched = co_await workspace::switch_git_branch(ctx.runtime, ctx.git, *cwd, *branch);
  if (!switched) co_return failure(std::move(id), kGitSwitchFailed, switched.error());
  co_return success(std::move(id), workspace::to_json(*switched));
}

// The operation is read completely before the queue is reached, so an unreadable one changes
// nothing. ctx.queue is dereferenced directly and must not be null.
awaitable<OrderedJson> queue_sync(const WorkspaceMethodContext& ctx, const Json& request, OrderedJson id) {
  const Json* value = param(request, "operation");
  if (value == nullptr) co_return failure(std::move(id), kInvalidParams, "缺少队列操作");
  auto operation = workspace::read_queue_operation(*value);
  if (!operation) co_return failure(std::move(id), kInvalidParams, operation.error());
  auto synced = co_await workspace::sync_queue(*ctx.queue, ctx.events, ctx.device_events, std::move(*operation));
  if (!synced) co_return failure(std::move(id), kQueueRefused, synced.error());
  co_return success(std::move(id), workspace::queue_sync_result_to_ordered(*synced));
}

}  // namespace

// The comparison is exact: letter case and surrounding spaces matter.
bool is_gateway_method(std::string_view method) {
  for (std::string_view known : kMethods) {
    if (known == method) return true;
  }
  return false;
}

awaitable<std::optional<OrderedJson>> serve_gateway_method(const WorkspaceMethodContext& ctx, const Json& request) {
  if (!request.is_object()) co_return std::nullopt;
  auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string()) co_return std::nullopt;
  const std::string& method = method_it->get_ref<const std::string&>();
  // A request without "id" is served all the same and gets a reply whose "id" is null.
  OrderedJson id = request_id(request);
  if (method == "quellmar/attachment/stage") co_return co_await stage(ctx, request, std::move(id));
  if (method == "quellmar/file/read") co_return co_await read_file(ctx, request, std::move(id));
  if (method == "quellmar/git/list") co_return co_await git_list(ctx, request, std::move(id));
  if (method == "quellmar/git/switch") co_return co_await git_switch(ctx, request, std::move(id));
  if (method == "quellmar/queue/sync") co_return co_await queue_sync(ctx, request, std::move(id));
  co_return std::nullopt;
}

}  // namespace quellmar::gateway
