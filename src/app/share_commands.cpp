/*
 * Binds the commands that create, list, rename and delete thread shares. Each handler hands its
 * arguments to one gateway coroutine, together with the gateway held in the application state, and
 * returns the answer unchanged. The handlers keep only a reference to the state, which must
 * therefore outlive them.
 */
#include "gateway/shares/share_commands.hpp"
#include "app/commands.hpp"

namespace quellmar::app {

void register_share_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<CreateThreadShareArgs>([&state](CreateThreadShareArgs args) -> awaitable<Result<OrderedJson>> {
    co_return co_await gateway::create_thread_share(state.gateway, args.thread_id, args.document, args.title);
  });
  d.bind<ListThreadSharesArgs>([&state](ListThreadSharesArgs) -> awaitable<Result<OrderedJson>> {
    co_return co_await gateway::list_thread_shares(state.gateway);
  });
  d.bind<DeleteThreadShareArgs>([&state](DeleteThreadShareArgs args) -> awaitable<Result<OrderedJson>> {
    co_return co_await gateway::delete_thread_share(state.gateway, args.share_id);
  });
  d.bind<UpdateThreadShareTitleArgs>([&state](UpdateThreadShareTitleArgs args) -> awaitable<Result<OrderedJson>> {
    co_return co_await gateway::update_thread_share_title(state.gateway, args.share_id, args.title);
  });
  // Keyed by thread id, unlike the single deletion above, which takes a share id.
  d.bind<DeleteThreadSharesArgs>([&state](DeleteThreadSharesArgs args) -> awaitable<Result<OrderedJson>> {
    co_return co_await gateway::delete_thread_shares(state.gateway, args.thread_id);
  });
}

}  // namespace quellmar::app
