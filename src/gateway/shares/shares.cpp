/*
 * Checks, stores and serves shared HTML pages, held only in memory in a map from share id to page.
 * Page commands and device methods both pass through the same rules into ShareStore, and the page
 * route looks documents up there by id. One mutex guards the map, shared for reads and exclusive
 * for changes; a change is announced after it is released. Documents are held by shared_ptr, so a
 * response can go on sending one that has since been deleted. Links are not stored: each listing
 * builds them from the address it is given.
 */
#include "gateway/shares/shares.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/clock.hpp"
#include "core/random.hpp"

namespace quellmar::gateway {

namespace {

constexpr std::string_view kBadThreadId = "分享请求缺少有效的会话 ID";
constexpr std::string_view kBadShareId = "分享链接标识无效";
constexpr std::string_view kBadTitle = "分享标题不能超过 80 个字符且不能包含控制字符";
constexpr std::string_view kBadDocument = "分享页面格式无效";
constexpr std::string_view kDocumentScript = "分享页面不能包含脚本";
constexpr std::string_view kDocumentTooLarge = "分享内容超过 8 MB 限制";
constexpr std::string_view kNoAddress = "局域网网关尚未就绪";
constexpr std::string_view kNoLink = "无法生成分享地址";
constexpr std::string_view kNoGateway = "请先开启局域网连接";

Error error(std::string_view text) { return Error{std::string(text)}; }

// ---- UTF-8 ------------------------------------------------------------------

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

/// The code point at `at`; a malformed sequence reads as U+FFFD of one byte.
CodePoint decode(std::string_view text, std::size_t at) {
  // Callers must pass `at` below text.size(), as the lead byte is read unchecked. Bytes go through
  // unsigned char because a plain char may be negative above 0x7F.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the length, and a stray continuation byte (0x80 to 0xBF) gives 0. For E5
  // 88 86 the length is 3 and the mask 0x0F keeps 5; adding six bits at a time makes 0x148, then
  // 0x5206.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A sequence cut off by the end of the text is malformed too. Reporting a length of 1 keeps the
  // callers' loops moving forward.
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return {value, length};
}

// Covers C0, DEL and C1, so tab and line breaks count as controls.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space set, which includes the ideographic space U+3000 but not the zero-width
// space U+200B.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on code points because the bytes 0x80 to 0x9F are also ordinary continuation bytes: a
// byte-wise test would refuse the character E5 88 86.
bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decode(text, at);
    if (is_control(c.value)) return true;
    at += c.length;
  }
  return false;
}

// The result is a view into `text` and lives no longer than it does. Text that is all white space
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint c = decode(text, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  // Scan forward, remembering where the last non-blank code point ended.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const CodePoint c = decode(text, at);
    at += c.length;
    if (!is_white_space(c.value)) end = at;
  }
  return text.substr(begin, end - begin);
}

// A malformed byte counts as one character, matching how decode steps over it.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += decode(text, at).length;
  return count;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Looks at each '<' for the letters of the tag in either ASCII case. What follows is not examined,
// so "<SCRIPT src" and "<scripted" both match.
bool contains_script_tag(std::string_view document) {
  constexpr std::string_view tag = "<script";
  for (std::size_t at = document.find('<'); at != std::string_view::npos; at = document.find('<', at + 1)) {
    // Too few bytes remain for the tag here, and a later '<' would have fewer still, so the search
    // can end.
    if (document.size() - at < tag.size()) return false;
    bool match = true;
    for (std::size_t i = 1; i < tag.size() && match; ++i) match = ascii_lower(document[at + i]) == tag[i];
    if (match) return true;
  }
  return false;
}

// ---- URLs ---------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

// ---- rules --------------------------------------------------------------------

Result<void> check_share_thread_id(std::string_view thread_id) {
  // The limit counts bytes, not characters: 341 three-byte characters (1023 bytes) fit, 342 do
  // not.
  if (thread_id.empty() || thread_id.size() > 1024 || has_control(thread_id)) return error(kBadThreadId);
  return {};
}

Result<void> check_share_id(std::string_view share_id) {
  // Exactly 64 hex digits in either case; the text is only checked, not converted to one case.
  if (share_id.size() != 64 || !std::all_of(share_id.begin(), share_id.end(), is_hex)) return error(kBadShareId);
  return {};
}

// Turns raw input into the form the store keeps. Success without a value means the title was
// blank, which callers store as "no title"; that is different from an error.
Result<std::optional<std::string>> normalize_share_title(std::string_view title) {
  const std::string_view trimmed = trim_white_space(title);
  // Runs on the trimmed text, so outer blanks do not use up the limit and a trailing newline is
  // simply dropped, while a newline inside the title is refused.
  if (code_points(trimmed) > kMaxShareTitleChars || has_control(trimmed)) return error(kBadTitle);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

Result<void> check_share_document(std::string_view document) {
  // The prefix must match from the first byte, so even a leading space is refused. The checks run
  // in order and the first failure decides the message; the size limit is in bytes.
  if (!document.starts_with(kShareDocumentPrefix)) return error(kBadDocument);
  if (contains_script_tag(document)) return error(kDocumentScript);
  if (document.size() > kMaxShareDocumentBytes) return error(kDocumentTooLarge);
  return {};
}

// Keeps the host, user info and port of the gateway address and replaces scheme and path, so the
// result is an https link ending in "/share/" and the id. The id is appended as given; callers
// pass ids from the store.
Result<std::string> share_link(std::string_view address, std::string_view share_id) {
  // The address is the gateway's own session address, "wss://host:port/ws";
  // this reads the hierarchical form the URL Standard gives such addresses.
  const std::size_t colon = address.find(':');
  const bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                         std::isalpha(static_cast<unsigned char>(address[0])) &&
                         std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
  // A scheme needs a letter first and at least one character before the colon, so an address
  // starting with ':' stops here.
  if (!scheme_ok) return error("relative URL without a base");
  const std::string scheme = lower(address.substr(0, colon));
  if (!is_special_scheme(scheme)) return error(kNoLink);

  // Skips however many slashes or backslashes follow the scheme, including none, as the URL
  // Standard does for special schemes.
  std::string_view rest = address.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // Path, query or fragment ends the authority. If none is there, find_first_of gives npos and
  // substr takes the whole remainder.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string userinfo;
  // Splits at the last '@', so earlier ones stay in the user info. The '@' is kept with it, which
  // lets the parts be joined again without a separator.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host has colons of its own, so splitting at the last colon would cut "[::1]"
  // apart. With "[::1]:8443" the host becomes "[::1]" and the port "8443".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return error("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return error("invalid IPv6 address");
      port = after.substr(1);
    }
  } else if (const std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
  }
  if (host.empty()) return error("empty host");
  // An empty port passes, so "host:" gives the same link as "host".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return error("invalid port number");
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Leading zeros are gone by now, so "00443" arrives as "443" and "0" stays "0". Testing the
  // length first means stoul sees at most five digits and cannot overflow; 65535 passes, 65536
  // does not.
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return error("invalid port number");
  }
  // The default port of https is dropped, as the URL Standard does.
  std::string url = "https://" + userinfo + lower(host);
  if (!port.empty() && port != "443") url += ":" + std::string(port);
  url += "/share/";
  url += share_id;
  return url;
}

// ---- records ------------------------------------------------------------------

OrderedJson to_json(const ThreadShare& share) {
  OrderedJson out = OrderedJson::object();
  out["id"] = share.id;
  out["threadId"] = share.thread_id;
  out["url"] = share.url;
  out["createdAt"] = share.created_at;
  // A share without a title carries an explicit null, so the key is present in both cases.
  out["title"] = share.title ? OrderedJson(*share.title) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const CreatedShare& share) {
  OrderedJson out = OrderedJson::object();
  out["id"] = share.id;
  out["url"] = share.url;
  out["createdAt"] = share.created_at;
  return out;
}

OrderedJson to_json(const std::vector<ThreadShare>& shares) {
  OrderedJson out = OrderedJson::array();
  for (const auto& share : shares) out.push_back(to_json(share));
  return out;
}

// The returned function holds both arguments by reference, so they must outlive it and any store
// it is given to.
std::function<void()> share_announcer(core::EventSink& events, const core::BroadcastSender& devices) {
  return [&events, &devices] {
    events.emit_text(kSharesChangedEvent, "null");
    // Sent to whoever listens; nobody listening is fine.
    (void)devices.send(std::string(kSharesChangedNotification));
  };
}

// ---- the store ----------------------------------------------------------------

ShareStore::ShareStore(ShareStoreHooks hooks) : hooks_(std::move(hooks)) {
  // Fills in missing hooks, since calling an empty std::function throws and the methods below call
  // them without a check. A custom make_id must produce ids that check_share_id accepts, or the
  // route and the delete commands will refuse them.
  if (!hooks_.make_id) hooks_.make_id = [] { return random_token(); };
  if (!hooks_.now_ms) hooks_.now_ms = [] { return quellmar::now_ms(); };
  if (!hooks_.announce) hooks_.announce = [] {};
}

namespace {

// A missing address and an empty one both mean the gateway is not ready.
Result<std::string> usable_address(const std::optional<std::string>& address) {
  if (!address || address->empty()) return error(kNoAddress);
  return *address;
}

}  // namespace

// Everything that can be refused is settled before the lock is taken, so a failed request neither
// evicts a page nor announces a change.
Result<CreatedShare> ShareStore::create(std::string_view thread_id, std::string document,
                                        std::optional<std::string_view> title,
                                        const std::optional<std::string>& address) {
  if (auto ok = check_share_thread_id(thread_id); !ok) return std::move(ok).take_error();
  if (auto ok = check_share_document(document); !ok) return std::move(ok).take_error();
  std::optional<std::string> stored_title;
  if (title) {
    auto normal = normalize_share_title(*title);
    if (!normal) return std::move(normal).take_error();
    stored_title = std::move(*normal);
  }
  auto gateway_address = usable_address(address);
  if (!gateway_address) return std::move(gateway_address).take_error();
  // The id comes first because the link ends in it; the url stays empty until share_link succeeds.
  CreatedShare created{hooks_.make_id(), {}, hooks_.now_ms()};
  auto link = share_link(*gateway_address, created.id);
  if (!link) return std::move(link).take_error();
  created.url = std::move(*link);

  // The document is moved into a shared, constant string, so handing it to a reader later copies a
  // pointer rather than the text.
  Page page{std::string(thread_id), std::make_shared<const std::string>(std::move(document)), std::move(stored_title),
            created.created_at};
  std::shared_ptr<const std::string> evicted;  // released after the lock
  {
    std::unique_lock lock(mutex_);
    // Makes room before inserting: with N pages at a limit of N, one pass leaves N - 1 and the
    // insert brings it back to N. The page with the earliest creation time goes, whichever thread
    // it belongs to.
    while (pages_.size() >= kMaxSharePages) {
      auto oldest = std::min_element(pages_.begin(), pages_.end(), [](const auto& a, const auto& b) {
        return a.second.created_at < b.second.created_at;
      });
      evicted = std::move(oldest->second.document);
      pages_.erase(oldest);
    }
    pages_.insert_or_assign(created.id, std::move(page));
  }
  // Called without the lock because the mutex is not recursive: a listener that asked the store
  // for its list from here would otherwise deadlock.
  hooks_.announce();
  return created;
}

Result<std::vector<ThreadShare>> ShareStore::list(const std::optional<std::string>& address) const {
  // Checked even when there are no pages, so an empty store still answers with an error while the
  // address is missing.
  auto gateway_address = usable_address(address);
  if (!gateway_address) return std::move(gateway_address).take_error();
  std::vector<ThreadShare> shares;
  {
    std::shared_lock lock(mutex_);
    shares.reserve(pages_.size());
    for (const auto& [id, page] : pages_) {
      auto link = share_link(*gateway_address, id);
      // One address serves the whole list, so a link that cannot be built fails the entire call
      // instead of dropping a row.
      if (!link) return std::move(link).take_error();
      shares.push_back({id, page.thread_id, std::move(*link), page.created_at, page.title});
    }
  }
  // Newest first, with the id settling equal times so the order is repeatable: (100, b), (200, c),
  // (100, a) becomes c, a, b. The rows are copies, so no lock is needed.
  std::sort(shares.begin(), shares.end(), [](const ThreadShare& a, const ThreadShare& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
  });
  return shares;
}

bool ShareStore::remove(std::string_view share_id) {
  // Declared outside the locked block so that a large document, if this was its last owner, is
  // freed after other threads can enter.
  std::shared_ptr<const std::string> removed;
  {
    std::unique_lock lock(mutex_);
    auto it = pages_.find(share_id);
    // An unknown id changes nothing, so it is not announced.
    if (it == pages_.end()) return false;
    removed = std::move(it->second.document);
    pages_.erase(it);
  }
  hooks_.announce();
  return true;
}

// Stores the title as given, so callers normalise it first; nullopt clears it. A known id is
// announced even if the title stays the same.
bool ShareStore::update_title(std::string_view share_id, std::optional<std::string> title) {
  {
    std::unique_lock lock(mutex_);
    auto it = pages_.find(share_id);
    if (it == pages_.end()) return false;
    it->second.title = std::move(title);
  }
  hooks_.announce();
  return true;
}

std::size_t ShareStore::remove_thread(std::string_view thread_id) {
  // Collects the documents so that their memory is released on return, after the lock, and their
  // number becomes the result.
  std::vector<std::shared_ptr<const std::string>> removed;
  {
    std::unique_lock lock(mutex_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      if (it->second.thread_id == thread_id) {
        removed.push_back(std::move(it->second.document));
        // erase returns the next entry, so the loop steps forward itself only when nothing was
        // removed.
        it = pages_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // One announcement covers the whole batch, and none is made when the thread had no shares.
  if (!removed.empty()) hooks_.announce();
  return removed.size();
}

std::shared_ptr<const std::string> ShareStore::find_document(std::string_view token) const {
  // Takes a share of ownership while the lock is held, so the text stays valid after return even
  // if the page is removed. Stays null when no id matches.
  std::shared_ptr<const std::string> found;
  std::shared_lock lock(mutex_);
  // Every id is compared whole; no comparison stops at the first differing
  // character, and the walk does not stop at a match.
  for (const auto& [id, page] : pages_) {
    if (constant_time_equal(id, token)) found = page.document;
  }
  return found;
}

std::size_t ShareStore::size() const {
  std::shared_lock lock(mutex_);
  return pages_.size();
}

// ---- the route ----------------------------------------------------------------

std::string_view share_unavailable_page() {
  // The adjacent literals join into one string with static storage, so the returned view remains
  // valid for the life of the program.
  static constexpr std::string_view page =
      R"(<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8">)"
      R"(<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">)"
      R"(<meta name="theme-color" content="#ffffff"><meta name="color-scheme" content="light">)"
      R"(<title>分享不可用 · Quellmar</title><style>)"
      R"(*{box-sizing:border-box}html,body{margin:0;min-height:100%;background:#ffffff})"
      R"(body{display:grid;min-height:100vh;place-items:center;padding:24px;color:#1f2420;)"
      R"(font-family:-apple-system,"PingFang SC","Noto Sans CJK SC",sans-serif})"
      R"(.share-unavailable{width:min(420px,100%);padding:32px 28px;border:1px solid #dfe3da;border-radius:16px;)"
      R"(background:#ffffff;box-shadow:0 16px 44px #26312912;text-align:center})"
      R"(.share-unavailable-mark{display:grid;width:44px;height:44px;margin:0 auto 16px;place-items:center;)"
      R"(border-radius:50%;color:#a34a3c;background:#f6ebe8;font-size:22px;line-height:1})"
      R"(.share-unavailable-label{margin:0 0 8px;color:#2d7b5c;font-size:11px;font-weight:800;letter-spacing:.13em;)"
      R"(text-transform:uppercase}h1{margin:0;font-size:20px;line-height:1.3})"
      R"(.share-unavailable-copy{margin:10px 0 0;color:#72776f;font-size:13px;line-height:1.6})"
      R"(</style></head><body><main class="share-unavailable">)"
      R"(<div class="share-unavailable-mark" aria-hidden="true">×</div>)"
      R"(<p class="share-unavailable-label">QUELLMAR · SHARE</p><h1>这个分享链接不可用</h1>)"
      R"(<p class="share-unavailable-copy">链接无效、分享已被删除，或分享它的 Quellmar 已重新启动。</p>)"
      R"(</main></body></html>)";
  return page;
}

// Gives found and unavailable pages the same headers. "no-store" keeps browsers from showing a
// stored copy after a share is deleted, and "no-referrer" keeps the link, which contains the id,
// out of requests made from the page.
HttpResponse share_page_response(unsigned status, std::string html) {
  HttpResponse response;
  response.status = status;
  response.headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"content-security-policy", std::string(kSharePagePolicy)},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
  };
  response.body = std::move(html);
  return response;
}

HttpResponse serve_share_page(const ShareStore* store, std::string_view token) {
  // A malformed token is turned away before the store is walked. No store, a malformed token and
  // an unknown id all end in the same 404 page, so the answer does not tell them apart.
  if (store != nullptr && check_share_id(token)) {
    if (auto document = store->find_document(token)) {
      // The stored document itself goes out: slow readers share it rather
      // than each holding a copy until they are done.
      HttpResponse response = share_page_response(200, {});
      response.shared_body = std::move(document);
      return response;
    }
  }
  return share_page_response(404, std::string(share_unavailable_page()));
}

// ---- commands -----------------------------------------------------------------

Result<OrderedJson> create_thread_share(ShareStore* store, const std::optional<std::string>& address,
                                        std::string_view thread_id, std::string document,
                                        std::optional<std::string> title) {
  if (store == nullptr) return error(kNoGateway);
  // A view into `title`, which lives until this function returns and so outlasts the call to
  // create.
  std::optional<std::string_view> given;
  if (title) given = *title;
  auto created = store->create(thread_id, std::move(document), given, address);
  if (!created) return std::move(created).take_error();
  return to_json(*created);
}

Result<OrderedJson> list_thread_shares(const ShareStore* store, const std::optional<std::string>& address) {
  // No gateway means no pages to show, so this is an empty list and not an error, unlike creating
  // a share.
  if (store == nullptr) return OrderedJson::array();
  auto shares = store->list(address);
  if (!shares) return std::move(shares).take_error();
  return to_json(*shares);
}

Result<OrderedJson> delete_thread_share(ShareStore* store, std::string_view share_id) {
  // The id is checked before the store pointer, so a malformed id is an error even with no
  // gateway, while a valid but unknown one answers false.
  if (auto ok = check_share_id(share_id); !ok) return std::move(ok).take_error();
  return OrderedJson(store != nullptr && store->remove(share_id));
}

Result<OrderedJson> update_thread_share_title(ShareStore* store, std::string_view share_id, std::string_view title) {
  if (auto ok = check_share_id(share_id); !ok) return std::move(ok).take_error();
  auto normal = normalize_share_title(title);
  // A blank title is not an error: it normalises to nullopt, and the update then clears the stored
  // title.
  if (!normal) return std::move(normal).take_error();
  return OrderedJson(store != nullptr && store->update_title(share_id, std::move(*normal)));
}

Result<OrderedJson> delete_thread_shares(ShareStore* store, std::string_view thread_id) {
  if (auto ok = check_share_thread_id(thread_id); !ok) return std::move(ok).take_error();
  // Answers how many shares were removed, with 0 for a missing store as well as for a thread that
  // has none.
  return OrderedJson(store == nullptr ? 0 : store->remove_thread(thread_id));
}

// ---- device methods -----------------------------------------------------------

namespace {

// Null stands for params that are not an object, a missing key or a value that is not a string.
// The pointer leads into `params` and is valid only while that is unchanged.
const std::string* text_member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

MethodFailure invalid(std::string_view text) { return {kInvalidParamsCode, std::string(text)}; }
MethodFailure failed(std::string text) { return {kShareFailureCode, std::move(text)}; }

}  // namespace

// Answers a device's share request from the same store the page commands use. An empty optional
// means the method is not a share method, which differs from a failure, so the caller can handle
// it elsewhere.
std::optional<MethodAnswer> serve_share_method(ShareStore& store, const std::optional<std::string>& address,
                                               std::string_view method, const Json& params) {
  if (method == "quellmar/share/create") {
    const std::string* thread_id = text_member(params, "threadId");
    const std::string* document = text_member(params, "document");
    if (thread_id == nullptr || document == nullptr) return invalid("分享请求缺少静态页面");
    std::optional<std::string_view> title;
    // A title that is not a string is treated as absent; only the thread id and the document are
    // required here.
    if (const std::string* given = text_member(params, "title")) title = *given;
    auto created = store.create(*thread_id, *document, title, address);
    // Once both texts are present, whatever create refuses, a bad title included, is reported with
    // the share failure code. The methods below that take an id check it first and report invalid
    // params instead.
    if (!created) return failed(created.error());
    return json::to_generic(to_json(*created));
  }
  if (method == "quellmar/share/list") {
    auto shares = store.list(address);
    if (!shares) return failed(shares.error());
    return json::to_generic(to_json(*shares));
  }
  if (method == "quellmar/share/deleteOne") {
    const std::string* share_id = text_member(params, "shareId");
    if (share_id == nullptr) return invalid("分享删除请求缺少链接标识");
    if (auto ok = check_share_id(*share_id); !ok) return invalid(ok.error());
    // False means that no such share existed, which is a normal answer and not a failure.
    return Json(store.remove(*share_id));
  }
  if (method == "quellmar/share/updateTitle") {
    const std::string* share_id = text_member(params, "shareId");
    const std::string* title = text_member(params, "title");
    if (share_id == nullptr || title == nullptr) return invalid("分享标题请求缺少链接标识或标题");
    if (auto ok = check_share_id(*share_id); !ok) return invalid(ok.error());
    // Normalised here because update_title stores what it gets; a title of only blanks removes the
    // old one.
    auto normal = normalize_share_title(*title);
    if (!normal) return invalid(normal.error());
    return Json(store.update_title(*share_id, std::move(*normal)));
  }
  if (method == "quellmar/share/delete") {
    const std::string* thread_id = text_member(params, "threadId");
    if (thread_id == nullptr) return invalid("分享删除请求缺少会话 ID");
    if (auto ok = check_share_thread_id(*thread_id); !ok) return invalid(ok.error());
    return Json(store.remove_thread(*thread_id));
  }
  return std::nullopt;
}

}  // namespace quellmar::gateway
