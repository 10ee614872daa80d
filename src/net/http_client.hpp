#pragma once
// A small blocking HTTP client over libcurl for requests to provider services.
//
// - Every request has a time limit (covering all redirect hops together).
// - Proxies come from HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (and
//   their lower-case forms), read by us through an injectable lookup: curl
//   itself ignores upper-case HTTP_PROXY and would read the process
//   environment directly.
// - Redirects are followed by us, not by curl, so that headers that carry
//   credentials are dropped as soon as a redirect leaves the origin (scheme,
//   host, port) the request was made for. curl's own protection covers only
//   "Authorization" and would forward an "x-api-key".
//
// Calls block: run them on the runtime's blocking pool.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env_lookup.hpp"
#include "core/result.hpp"

namespace quellmar::net {

struct HttpClientOptions {
  /// Total time for one request, redirects included.
  std::chrono::milliseconds timeout{20000};
  int max_redirects = 10;
  /// When false, a redirect is answered as the response it is (its status
  /// and headers) instead of being followed.
  bool follow_redirects = true;
  /// Larger bodies are refused rather than held in memory.
  std::size_t max_body_bytes = 64u * 1024 * 1024;
  /// Where the proxy variables are read; the process environment by default.
  core::EnvLookup env = core::process_env_lookup();
};

struct HttpRequest {
  std::string url;
  /// Name and value; names are sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Lower-case names of the headers that carry credentials: they are sent
  /// only to the origin of `url`.
  std::set<std::string> credential_headers;
  /// When given and set, the transfer stops at its next progress tick (at
  /// most about a second later) and the call fails with "request cancelled".
  std::shared_ptr<const std::atomic<bool>> cancel;
};

/// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  /// Present for a file part.
  std::optional<std::string> file_name;
  /// Sent as the part's Content-Type when present.
  std::optional<std::string> content_type;
};

/// The body of a POST: bytes with their content type, or a multipart form
/// (when `parts` is not empty; curl then chooses the boundary).
struct HttpBody {
  std::string content_type;
  std::string bytes;
  std::vector<MultipartPart> parts;

  [[nodiscard]] static HttpBody raw(std::string content_type, std::string bytes) {
    return HttpBody{std::move(content_type), std::move(bytes), {}};
  }
  [[nodiscard]] static HttpBody multipart(std::vector<MultipartPart> parts) {
    return HttpBody{{}, {}, std::move(parts)};
  }
};

struct HttpResponse {
  long status = 0;
  std::string reason;     // the status line's reason phrase, possibly empty
  std::string final_url;  // after redirects
  std::string body;
  /// Set when the status and headers arrived but reading the body failed
  /// (time limit, connection lost, too large); `body` is then incomplete.
  std::optional<std::string> body_error;

  /// "HTTP status 401 Unauthorized for url (…)" for a status from 400 to
  /// 599; nothing otherwise.
  [[nodiscard]] std::optional<std::string> status_error() const;
};

/// The proxy curl should use for `url` ("" for none) and the NO_PROXY list
/// ("" when none), from `env`. Lower-case names win over upper-case ones.
struct ProxySettings {
  std::string proxy;
  std::string no_proxy;
};
[[nodiscard]] ProxySettings proxy_settings_for(const std::string& url, const core::EnvLookup& env);

/// The standard reason phrase of a status code ("Service Unavailable" for
/// 503), "<unknown status code>" for one without.
[[nodiscard]] std::string_view standard_reason_phrase(long status);

class HttpClient {
 public:
  /// Makes a client; the HTTP library is set up by the first request, which
  /// fails with curl's text if it cannot be.
  [[nodiscard]] static Result<HttpClient> create(HttpClientOptions options = {});

  /// Sends a GET. Fails (with a text naming the URL and the cause) when no
  /// status and headers could be received: bad URL, invalid header value,
  /// connection, TLS, proxy, time limit, too many redirects. Any status is a
  /// response; see HttpResponse::status_error.
  [[nodiscard]] Result<HttpResponse> get(const HttpRequest& request) const;

  /// Sends a POST with `body`; failures and responses as for get. A 307 or
  /// 308 redirect repeats the POST with its body; 301, 302 and 303 continue
  /// with a GET without body, as browsers do.
  [[nodiscard]] Result<HttpResponse> post(const HttpRequest& request, const HttpBody& body) const;

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request, const HttpBody* body) const;
  HttpClientOptions options_;
};

}  // namespace quellmar::net
