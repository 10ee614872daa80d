#include "gateway/shares/share_commands.hpp"
#include "app/commands.hpp"

namespace quellmar::app {

void register_share_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_async("create_thread_share", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string thread_id, document;
    std::optional<std::string> title;
    if (!args.required("threadId", thread_id) || !args.required("document", document) ||
        !args.optional("title", title)) {
      co_return args.failure();
    }
    co_return co_await gateway::create_thread_share(state.gateway, thread_id, document, title);
  });
  d.bind_async("list_thread_shares", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    co_return co_await gateway::list_thread_shares(state.gateway);
  });
  d.bind_async("delete_thread_share", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string share_id;
    if (!args.required("shareId", share_id)) co_return args.failure();
    co_return co_await gateway::delete_thread_share(state.gateway, share_id);
  });
  d.bind_async("update_thread_share_title", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string share_id, title;
    if (!args.required("shareId", share_id) || !args.required("title", title)) co_return args.failure();
    co_return co_await gateway::update_thread_share_title(state.gateway, share_id, title);
  });
  d.bind_async("delete_thread_shares", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string thread_id;
    if (!args.required("threadId", thread_id)) co_return args.failure();
    co_return co_await gateway::delete_thread_shares(state.gateway, thread_id);
  });
}

}  // namespace quellmar::app
