#pragma once
// The "quellmar/…" methods a paired device calls and the gateway answers
// itself, without an agent: attachments, file previews, Git branches and the
// prompt queue. The device session hands each request message it does not
// forward to an agent to serve_gateway_method and queues the reply.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/channel.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/git_branches.hpp"

namespace quellmar::workspace {
struct SharedQueue;
}

namespace quellmar::gateway {

/// JSON-RPC error codes of the gateway's own methods.
inline constexpr int kInvalidParams = -32602;
inline constexpr int kStageFailed = -32010;
inline constexpr int kPreviewFailed = -32011;
inline constexpr int kQueueRefused = -32020;
inline constexpr int kGitListFailed = -32030;
inline constexpr int kGitSwitchFailed = -32031;

/// What the workspace methods reach.
struct WorkspaceMethodContext {
  core::Runtime& runtime;
  /// The desktop page, told of queue changes.
  core::EventSink& events;
  /// Every device session, told of queue changes.
  const core::BroadcastSender& device_events;
  std::shared_ptr<workspace::SharedQueue> queue;
  std::filesystem::path staging_dir;
  /// The same containment as the window's previews: the application data
  /// directory is never served.
  workspace::PreviewScope preview_scope;
  workspace::GitRunner git;
};

/// Whether `method` is one serve_gateway_method answers.
[[nodiscard]] bool is_gateway_method(std::string_view method);

/// The reply to one request message: {"id", "result"} or {"id", "error":
/// {"code", "message"}}, "id" copied from the request (null when absent).
/// Nothing when the request's method is not a gateway method.
[[nodiscard]] awaitable<std::optional<OrderedJson>> serve_gateway_method(const WorkspaceMethodContext& ctx,
                                                                         const Json& request);

}  // namespace quellmar::gateway
