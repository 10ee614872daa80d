/*
 * Performs blocking HTTP requests with curl, one fresh handle per redirect hop. get and post both
 * run through send, which checks the headers, sets up curl once per process, and then loops: parse
 * the current URL, decide whether credentials may still go along, choose the proxy, transfer, and
 * either return the response or take the next URL. One deadline, fixed before the loop, covers all
 * hops. During a transfer curl's callbacks fill a Transfer, and its flags decide whether a failure
 * becomes an Error or a response with body_error set.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace quellmar::net {

namespace {

using Clock = std::chrono::steady_clock;
using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MimeHandle = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// Progress callback of a cancellable transfer: a non-zero answer makes curl
// stop with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Relaxed order is enough because the flag is only a stop signal and no other data is read on
  // the strength of it.
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1 : 0;
}

// Changes ASCII letters only, so the result does not depend on the process locale. Origins and
// credential header names are compared in this form.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Scheme, host and port: what a credential is bound to.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  // The comparison is exact text, so origin_of has to normalise case and port before an Origin is
  // built.
  bool operator==(const Origin&) const = default;
};

// Reads one part of a parsed URL. The text curl hands out is allocated for the caller, so it is
// copied and then released with curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Gives nothing for text that curl cannot parse as an absolute URL, for example one without a
// scheme, and for a URL that lacks one of the three parts.
std::optional<Origin> origin_of(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  // With this flag curl fills in the scheme's usual port. An https URL without a port yields 443
  // and so equals one that spells out :443, and a redirect between the two keeps its credentials.
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{lower(*scheme), lower(*host), *port};
}

// The characters HTTP allows in a header name. Space, colon and control characters are not among
// them, so a name cannot end early or start another line.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// curl writes header lines as given: a CR or LF in a value would let a secret
// from the settings inject further headers, so such values are refused.
bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Without the cast a byte such as 0xC3 would be negative where char is signed, fall below 0x20
    // and get UTF-8 text refused. Tab is the one control character let through.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// The order of the names is their priority. A variable that is set but empty counts as unset, so
// the search goes on to the next name.
std::optional<std::string> first_set(const core::EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary responses.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer saw, filled by curl's callbacks.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool too_large = false;
  // True once the blank line after the current header block was seen. send uses it to tell a
  // failure before the response from one while reading its body.
  bool headers_done = false;
  std::string reason;

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // The check comes before the append, so body never grows past max_body. With a limit of 10 and
    // 8 bytes held, a chunk of 2 fits, while a chunk of 3 is refused whole and body stays at 8.
    if (t->body.size() + n > t->max_body) {
      t->too_large = true;
      return 0;  // makes curl stop with a write error
    }
    t->body.append(data, n);
    return n;
  }

  // Called by curl once per header line. It has to return the full length, since any other count
  // makes curl abort the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx answer, say): headers start again.
      t->headers_done = false;
      t->reason.clear();
      // The reason is what follows the second space. In "HTTP/1.1 404 Not Found" the spaces are at
      // 8 and 12, so the text from 13 on is kept, less the line end. A line without a second space
      // leaves the reason empty.
      auto first = line.find(' ');
      auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      if (second != std::string_view::npos) {
        auto reason = line.substr(second + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
          reason.remove_suffix(1);
        }
        t->reason = std::string(reason);
      }
    } else if (line == "\r\n" || line == "\n") {
      t->headers_done = true;
    }
    return n;
  }
};

}  // namespace

// The returned view points at a string literal and stays valid after the call.
// HttpResponse::reason is not filled from this table but from the status line received.
std::string_view standard_reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

// Leaves out the phrase when the server sent none: status 503 with an empty reason starts "HTTP
// status 503 for url".
std::optional<std::string> HttpResponse::status_error() const {
  if (status < 400 || status > 599) return std::nullopt;
  std::string text = "HTTP status " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text + " for url (" + final_url + ")";
}

ProxySettings proxy_settings_for(const std::string& url, const core::EnvLookup& env) {
  ProxySettings out;
  const auto origin = origin_of(url);
  // A URL that cannot be parsed is treated like http here; send has already refused such a URL
  // before it asks for the proxy.
  const bool https = origin && origin->scheme == "https";
  auto proxy = https ? first_set(env, {"https_proxy", "HTTPS_PROXY"}) : first_set(env, {"http_proxy", "HTTP_PROXY"});
  // The general variable is only a fallback. For an https URL with HTTPS_PROXY empty and ALL_PROXY
  // set, ALL_PROXY is used.
  if (!proxy) proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (proxy) out.proxy = *proxy;
  if (auto no_proxy = first_set(env, {"no_proxy", "NO_PROXY"})) out.no_proxy = *no_proxy;
  return out;
}

// curl, and the TLS library under it, is set up by the first request, not
// when a client is made: the setup loads and configures all of OpenSSL (some
// milliseconds and a few MiB), which starting the application does not need.
namespace {
CURLcode curl_set_up() {
  // C++ initialises a function-local static once even when several threads arrive together. The
  // result is kept, so after a failed setup later requests fail with the same code instead of
  // trying again.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return init;
}
}  // namespace

Result<HttpClient> HttpClient::create(HttpClientOptions options) { return HttpClient(std::move(options)); }

// The null body is what makes send issue a GET.
Result<HttpResponse> HttpClient::get(const HttpRequest& request) const { return send(request, nullptr); }

Result<HttpResponse> HttpClient::post(const HttpRequest& request, const HttpBody& body) const {
  return send(request, &body);
}

// Runs the whole request, redirects included. The body pointer is borrowed from the caller and is
// set to null when a redirect turns a POST into a GET.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpBody* body) const {
  // All headers are checked before any network work, so one bad value stops the request as a
  // whole. The error names the header but leaves out its value, which may be a secret.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value)) {
      return Error{"error sending request for url (" + request.url + "): invalid value for header `" + name + "`"};
    }
  }
  if (const CURLcode init = curl_set_up(); init != CURLE_OK) {
    return Error{"error sending request for url (" + request.url + "): " + curl_easy_strerror(init)};
  }
  const auto start_origin = origin_of(request.url);
  // Fixed once, outside the loop, so that a chain of slow redirects cannot extend the time limit.
  const auto deadline = Clock::now() + options_.timeout;
  std::string url = request.url;
  // Only ever goes from true to false; no later hop sets it back.
  bool send_credentials = true;

  for (int hop = 0;; ++hop) {
    // Captures url by reference, so the message names the hop that failed, not the URL first asked
    // for.
    auto fail = [&](const std::string& cause) -> Result<HttpResponse> {
      return Error{"error sending request for url (" + url + "): " + cause};
    };
    const auto origin = origin_of(url);
    if (!origin) return fail("invalid URL");
    if (origin->scheme != "http" && origin->scheme != "https") return fail("unsupported URL scheme");
    // Once a redirect has left the original origin the credentials stay
    // behind, even if a later hop comes back.
    if (!start_origin || !(*origin == *start_origin)) send_credentials = false;

    // A new handle per hop means that no option, header or body setting of the previous hop can
    // leak into this one.
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return fail("cannot create a curl handle");
    CurlList headers(nullptr, &curl_slist_free_all);
    auto add_header = [&](const std::string& line) {
      // Append returns the head of the list, which is the same pointer once the list is not empty.
      // Ownership must be released before the reset, or the reset would free the list just
      // extended. On failure the old list is still owned and gets freed.
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      headers.release();
      headers.reset(grown);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      // The set holds lower-case names, so the header's name is lowered for the lookup:
      // "X-Api-Key" matches "x-api-key".
      if (!send_credentials && request.credential_headers.contains(lower(name))) continue;
      if (!add_header(name + ": " + value)) return fail("out of memory");
    }
    MimeHandle mime(nullptr, &curl_mime_free);
    // Only for raw bytes. For a multipart form curl writes the Content-Type itself, because it has
    // to name the boundary curl chose.
    if (body != nullptr && body->parts.empty()) {
      if (!add_header("Content-Type: " + body->content_type)) return fail("out of memory");
    }
    // curl would otherwise send "Expect: 100-continue" for larger bodies and
    // wait up to a second for an answer many servers never give.
    if (body != nullptr && !add_header("Expect:")) return fail("out of memory");

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Must return here, since curl reads a timeout of 0 as no limit. With 20000 ms in total and
    // 15000 spent on earlier hops, this one gets 5000; less than a whole millisecond rounds down
    // to 0 and fails.
    if (left.count() <= 0) return fail("operation timed out");
    // Chosen anew for each hop, as a redirect from http to https changes which variables apply.
    const ProxySettings proxy = proxy_settings_for(url, options_.env);

    Transfer transfer;
    transfer.max_body = options_.max_body_bytes;
    // Starts empty so that, after a failure, an empty buffer shows that curl gave no detail.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (body == nullptr) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (body->parts.empty()) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl keeps this pointer without copying, so the body must live until the transfer ends.
      // The explicit size lets the bytes contain NUL.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->bytes.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->bytes.size()));
    } else {
      mime.reset(curl_mime_init(h));
      if (!mime) return fail("out of memory");
      for (const MultipartPart& part : body->parts) {
        curl_mimepart* field = curl_mime_addpart(mime.get());
        if (field == nullptr || curl_mime_name(field, part.name.c_str()) != CURLE_OK ||
            curl_mime_data(field, part.data.data(), part.data.size()) != CURLE_OK ||
            (part.file_name && curl_mime_filename(field, part.file_name->c_str()) != CURLE_OK) ||
            (part.content_type && curl_mime_type(field, part.content_type->c_str()) != CURLE_OK)) {
          return fail("cannot build the multipart form");
        }
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    }
    if (request.cancel) {
      // curl calls the progress callback only when NOPROGRESS is off.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, request.cancel.get());
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // With this off, curl still reports where a redirect points, which the end of the loop reads.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Set always: an empty proxy or no-proxy list also stops curl from
    // reading the process environment on its own.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // Otherwise a proxy's answer to CONNECT would reach on_header and set headers_done, and a TLS
    // failure after it would look like a broken body of a real response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const CURLcode rc = curl_easy_perform(h);
    std::string cause;
    // Tested first, so a cancelled request is an Error even when its headers had already arrived.
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request cancelled");
    if (rc != CURLE_OK) {
      // The size limit shows up in curl as a mere write error, so its own text takes precedence
      // over curl's.
      cause = transfer.too_large ? "response body exceeds " + std::to_string(options_.max_body_bytes) + " bytes"
                                 : (errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
      if (!transfer.headers_done) return fail(cause);
    }

    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = std::move(transfer.reason);
    response.final_url = url;
    response.body = std::move(transfer.body);
    // Comes before the redirect check: a redirect whose body broke off is returned with the
    // partial body, not followed.
    if (rc != CURLE_OK) {
      response.body_error = "error reading response body: " + cause;
      return response;
    }

    char* location = nullptr;
    // The target is already resolved to an absolute URL. It is null when the answer has no
    // Location, and such a response is returned as it is.
    if (options_.follow_redirects && is_redirect(response.status) &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      // A limit of 10 allows eleven transfers, hops 0 to 10; a redirect from the last one fails.
      if (hop >= options_.max_redirects) return fail("too many redirects");
      // Copies the text, which belongs to the handle and is gone when this iteration ends.
      url = location;
      // The change lasts for all later hops: a POST answered by 302 and then by 307 stays a GET.
      if (response.status != 307 && response.status != 308) body = nullptr;
      continue;
    }
    return response;
  }
}

}  // namespace quellmar::net
