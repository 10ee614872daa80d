#pragma once
// Share pages: static HTML documents of conversations, made by the page, kept
// in memory by the running gateway under a random share id and served to
// anyone on the local network who has the link. Nothing is written to disk; a
// store lives and dies with the gateway that holds it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway/server/http.hpp"

namespace quellmar::gateway {

inline constexpr std::size_t kMaxSharePages = 64;
inline constexpr std::size_t kMaxShareDocumentBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxShareTitleChars = 80;
inline constexpr std::string_view kShareDocumentPrefix = "<!doctype html><html";
/// The notification every device receives when the shares change.
inline constexpr std::string_view kSharesChangedNotification = R"({"method":"quellmar/share/changed","params":{}})";
inline constexpr std::string_view kSharesChangedEvent = "thread-shares-changed";

// The rules for what callers pass. Each refuses with the user's text.
[[nodiscard]] Result<void> check_share_thread_id(std::string_view thread_id);
[[nodiscard]] Result<void> check_share_id(std::string_view share_id);
/// The trimmed title, or none for a blank one.
[[nodiscard]] Result<std::optional<std::string>> normalize_share_title(std::string_view title);
/// Prefix, then no script tag, then size.
[[nodiscard]] Result<void> check_share_document(std::string_view document);

/// The link of a share: the gateway's session address with the scheme
/// "https", the path "/share/<id>" and no query or fragment.
[[nodiscard]] Result<std::string> share_link(std::string_view address, std::string_view share_id);

/// One entry of a share list; the document itself is never listed.
struct ThreadShare {
  std::string id;
  std::string thread_id;
  std::string url;
  std::uint64_t created_at = 0;
  std::optional<std::string> title;
};

struct CreatedShare {
  std::string id;
  std::string url;
  std::uint64_t created_at = 0;
};

// Commands write members in declared order, device methods in byte order.
[[nodiscard]] OrderedJson to_json(const ThreadShare& share);
[[nodiscard]] OrderedJson to_json(const CreatedShare& share);
[[nodiscard]] OrderedJson to_json(const std::vector<ThreadShare>& shares);

/// What a store needs of the gateway that holds it.
struct ShareStoreHooks {
  /// Announces a change to the page and to every device. Called with no lock held.
  std::function<void()> announce{};
  /// Fresh share ids and the clock; tests replace them.
  std::function<std::string()> make_id{};
  std::function<std::uint64_t()> now_ms{};
};

/// Announces share changes: "thread-shares-changed" to the page and the
/// share notification to every device. Both must outlive the announcer.
[[nodiscard]] std::function<void()> share_announcer(core::EventSink& events, const core::BroadcastSender& devices);

class ShareStore {
 public:
  explicit ShareStore(ShareStoreHooks hooks);

  // `address` is the gateway's session address as its status shows it (none
  // while the gateway has no address yet); links are made from it.

  /// Checks, stores and announces a page; past the limit the oldest page goes.
  [[nodiscard]] Result<CreatedShare> create(std::string_view thread_id, std::string document,
                                            std::optional<std::string_view> title,
                                            const std::optional<std::string>& address);
  /// Newest first; equal times by id.
  [[nodiscard]] Result<std::vector<ThreadShare>> list(const std::optional<std::string>& address) const;
  /// True when a page was removed.
  bool remove(std::string_view share_id);
  /// True when the page exists; its title is replaced (and announced) even
  /// when unchanged. `title` is already normalised.
  bool update_title(std::string_view share_id, std::optional<std::string> title);
  /// How many pages of the conversation were removed.
  std::size_t remove_thread(std::string_view thread_id);

  /// The document stored under `token`. Every stored id is compared in
  /// constant time, so the answer's timing says nothing about near misses.
  [[nodiscard]] std::shared_ptr<const std::string> find_document(std::string_view token) const;

  [[nodiscard]] std::size_t size() const;

 private:
  struct Page {
    std::string thread_id;
    std::shared_ptr<const std::string> document;
    std::optional<std::string> title;
    std::uint64_t created_at = 0;
  };

  ShareStoreHooks hooks_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Page, std::less<>> pages_;
};

// ---- the share route ----------------------------------------------------------

/// The policy of share pages and of the unavailable page: nothing may load or
/// run; inline styles and data: pictures are all a share page uses.
inline constexpr std::string_view kSharePagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; img-src data: blob:; font-src data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";

/// The fixed page for a link that leads nowhere.
[[nodiscard]] std::string_view share_unavailable_page();
[[nodiscard]] HttpResponse share_page_response(unsigned status, std::string html);
/// GET "/share/{token}": the page, or 404 with the unavailable page. A null
/// store (no gateway) finds nothing.
[[nodiscard]] HttpResponse serve_share_page(const ShareStore* store, std::string_view token);

// ---- the page's commands ------------------------------------------------------
// `store` is the running gateway's store, or null while no gateway runs;
// `address` its session address.

[[nodiscard]] Result<OrderedJson> create_thread_share(ShareStore* store, const std::optional<std::string>& address,
                                                      std::string_view thread_id, std::string document,
                                                      std::optional<std::string> title);
[[nodiscard]] Result<OrderedJson> list_thread_shares(const ShareStore* store,
                                                     const std::optional<std::string>& address);
[[nodiscard]] Result<OrderedJson> delete_thread_share(ShareStore* store, std::string_view share_id);
[[nodiscard]] Result<OrderedJson> update_thread_share_title(ShareStore* store, std::string_view share_id,
                                                            std::string_view title);
[[nodiscard]] Result<OrderedJson> delete_thread_shares(ShareStore* store, std::string_view thread_id);

// ---- the devices' methods -----------------------------------------------------

inline constexpr int kInvalidParamsCode = -32602;
inline constexpr int kShareFailureCode = -32020;

struct MethodFailure {
  int code = kShareFailureCode;
  std::string message;
};
using MethodAnswer = std::variant<Json, MethodFailure>;

/// Serves "quellmar/share/create", "/list", "/deleteOne", "/updateTitle" and
/// "/delete" on the store of the gateway that carries the session; none for
/// any other method.
[[nodiscard]] std::optional<MethodAnswer> serve_share_method(ShareStore& store,
                                                             const std::optional<std::string>& address,
                                                             std::string_view method, const Json& params);

}  // namespace quellmar::gateway
