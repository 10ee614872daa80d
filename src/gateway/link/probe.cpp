#include "gateway/link/probe.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "gateway/link/desktop_client.hpp"

namespace quellmar::gateway {

awaitable<bool> probe_desktop(StoredConnection entry, std::chrono::steady_clock::duration limit) {
  auto url = parse_ws_url(entry.address);
  if (!url || url->scheme != "wss" || url->path != "/ws" || url->query) co_return false;
  url->path = "/probe";
  auto tls = pinned_tls_config(entry.certificate_sha256);
  if (!tls) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  DesktopWsRequest request{std::move(*url), {}};
  std::shared_ptr<const PinnedTlsConfig> config = std::move(tls).value();
  DesktopConnectOutcome outcome = co_await connect_desktop_socket(request, std::move(config), deadline);
  if (!outcome.socket) co_return false;
  // Only until the close frame is written: a peer that never answers it
  // holds the probe no longer.
  co_await outcome.socket->send_close();
  co_return true;
}

awaitable<Result<OrderedJson>> probe_saved_connections(SavedConnectionsContext ctx,
                                                       std::chrono::steady_clock::duration limit) {
  auto list = co_await read_saved_connections(ctx);
  if (!list) co_return std::move(list).take_error();
  OrderedJson out = OrderedJson::array();
  if (list->empty()) co_return out;

  // Every probe starts now; the results land in their own slots and the last
  // one to finish wakes this task.
  struct Shared {
    std::vector<std::uint8_t> available;
    std::atomic<std::size_t> remaining;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    Shared(boost::asio::any_io_executor ex, std::size_t n) : available(n, false), remaining(n), done(ex, 1) {}
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex, list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    StoredConnection entry = (*list)[i];
    boost::asio::co_spawn(
        ex,
        [shared, i, entry = std::move(entry), limit]() -> awaitable<void> {
          const bool ok = co_await probe_desktop(entry, limit);
          shared->available[i] = ok ? 1 : 0;  // one writer per slot; the count and the channel order it before the read
          if (shared->remaining.fetch_sub(1) == 1) shared->done.try_send(boost::system::error_code{});
        },
        boost::asio::detached);
  }
  co_await shared->done.async_receive(boost::asio::as_tuple(use_awaitable));
  for (std::size_t i = 0; i < list->size(); ++i) {
    OrderedJson o = OrderedJson::object();
    o["id"] = (*list)[i].id;
    o["available"] = shared->available[i] != 0;
    out.push_back(std::move(o));
  }
  co_return out;
}

}  // namespace quellmar::gateway
