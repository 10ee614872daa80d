#include "app/commands.hpp"
#include "gateway/shares.hpp"

namespace quellmar::app {

namespace {

/// The share store of the running gateway, or null while none runs.
std::shared_ptr<gateway::ShareStore> running_share_store(AppState& state) {
  return state.running_share_store ? state.running_share_store() : nullptr;
}

}  // namespace

void register_share_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_async("create_thread_share", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string thread_id, document;
    std::optional<std::string> title;
    if (!args.required("threadId", thread_id) || !args.required("document", document) ||
        !args.optional("title", title)) {
      co_return args.failure();
    }
    auto store = running_share_store(state);
    co_return gateway::create_thread_share(store.get(), thread_id, std::move(document), std::move(title));
  });
  d.bind_async("list_thread_shares", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    auto store = running_share_store(state);
    co_return gateway::list_thread_shares(store.get());
  });
  d.bind_async("delete_thread_share", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string share_id;
    if (!args.required("shareId", share_id)) co_return args.failure();
    auto store = running_share_store(state);
    co_return gateway::delete_thread_share(store.get(), share_id);
  });
  d.bind_async("update_thread_share_title", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string share_id, title;
    if (!args.required("shareId", share_id) || !args.required("title", title)) co_return args.failure();
    auto store = running_share_store(state);
    co_return gateway::update_thread_share_title(store.get(), share_id, title);
  });
  d.bind_async("delete_thread_shares", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string thread_id;
    if (!args.required("threadId", thread_id)) co_return args.failure();
    auto store = running_share_store(state);
    co_return gateway::delete_thread_shares(store.get(), thread_id);
  });
}

}  // namespace quellmar::app
