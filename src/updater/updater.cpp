/*
 * Finds a newer version of the application and installs it. A check fetches the manifest, parses
 * it strictly, compares its version with the current one and picks the package for the platform;
 * the resulting Update is what the download then takes. The download fetches the package into
 * memory, verifies its signature and only then hands the same bytes to the archive installer. Both
 * go through one curl-based fetch, whose callbacks share a FetchState to enforce the size limit,
 * the stall limit and cancellation. Failures travel back as Result values with a readable message.
 */
#include "updater/updater.hpp"

#include <atomic>

#include <curl/curl.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <memory>

#include "shell/app_config.hpp"

namespace quellmar::updater {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Digits that overflow 64 bits are refused, not clamped: 18446744073709551616 gives nothing, as do
// "" and "007".
std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros, as semantic versions require.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Yields at least one part and keeps empty ones: "1..2" gives "1", "" and "2". The callers count
// on this, as an empty part then fails identifier_chars or number.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const auto bad = [&] { return Error{"invalid version `" + std::string(text) + "`"}; };
  std::string_view rest = text;
  // Build metadata is cut off first because it may hold hyphens: in "1.2.3+a-b" the hyphen does
  // not begin a pre-release. It is checked for form and then dropped, so versions that differ only
  // there compare equal.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return bad();
    rest = rest.substr(0, plus);
  }
  Version v;
  // The first hyphen ends the core and later ones belong to the identifiers: "1.2.3-rc-1.2" gives
  // the pre-release parts "rc-1" and "2".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      // An all-digit part must also pass number(), so "01" is refused while "0a" is accepted.
      // compare_versions relies on this when it reads such parts as numbers.
      if (!identifier_chars(part) || (all_digits(part) && !number(part))) return bad();
      v.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1 when a ranks below b, 1 when above and 0 when level. An example in rising order:
// 1.0.0-rc.2, 1.0.0-rc.10, 1.0.0-rc.x, 1.0.0.
int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compared by value, as text order would put 10 before 2. The fallback 0 is not reached for
      // parts that came from parse_version.
      const auto xv = number(x).value_or(0), yv = number(y).value_or(0);
      if (xv != yv) return xv < yv ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank lower
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- the manifest --------------------------------------------------------------------

namespace {

// Missing and null both give an empty optional inside a successful result; a value of another type
// is an error, so the caller tests the result before the optional.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Error{std::string("the update manifest's `") + key + "` is not a text"};
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string> required_text(const Json& object, const std::string& where, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return Error{"the update manifest has no `" + where + key + "`"};
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    return Error{"the update manifest's `" + where + key + "` is not a non-empty text"};
  return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  // A member given twice is refused: readers that keep the first or the last
  // of a pair would disagree on what the manifest says.
  auto parsed = json::parse_strict(text);
  if (!parsed) return Error{"the update manifest is not JSON: " + parsed.error()};
  const Json& raw = *parsed;
  if (!raw.is_object()) return Error{"the update manifest is not a JSON object"};
  Manifest m;
  auto version = required_text(raw, "", "version");
  if (!version) return std::move(version).take_error();
  // Parsed only to reject a bad version early; the text itself is kept. check() later dereferences
  // a second parse of it without a test, which holds only because of this line.
  if (auto v = parse_version(*version); !v) return Error{"the update manifest's " + v.error()};
  m.version = std::move(*version);
  auto notes = optional_text(raw, "notes");
  if (!notes) return std::move(notes).take_error();
  m.notes = std::move(*notes);
  auto date = optional_text(raw, "pub_date");
  if (!date) return std::move(date).take_error();
  m.pub_date = std::move(*date);
  const auto platforms = raw.find("platforms");
  if (platforms == raw.end()) return Error{"the update manifest has no `platforms`"};
  if (!platforms->is_object()) return Error{"the update manifest's `platforms` is not an object"};
  // One malformed entry fails the whole manifest, even when it belongs to another platform.
  for (const auto& [name, entry] : platforms->items()) {
    const std::string where = "platforms." + name + ".";
    if (!entry.is_object()) return Error{"the update manifest's `platforms." + name + "` is not an object"};
    auto url = required_text(entry, where, "url");
    if (!url) return std::move(url).take_error();
    auto signature = required_text(entry, where, "signature");
    if (!signature) return std::move(signature).take_error();
    m.platforms.emplace(name, PlatformPackage{std::move(*url), std::move(*signature)});
  }
  m.raw = raw;
  return m;
}

std::string current_platform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#else
  return os + "-unknown";
#endif
}

// ---- settings -----------------------------------------------------------------------

Settings settings_from(const core::EnvLookup& env) {
  Settings s;
  s.endpoint = std::string(shell::config::kUpdateEndpoint);
  s.public_key = std::string(shell::config::kUpdatePublicKey);
  if (auto v = env("QUELLMAR_UPDATE_ENDPOINT"); v && !v->empty()) s.endpoint = *v;
  if (auto v = env("QUELLMAR_UPDATE_PUBKEY"); v && !v->empty()) s.public_key = *v;
  s.current_version = std::string(shell::config::kVersion);
  std::error_code ec;
  // The install folder is the one that holds the running executable. If the link cannot be read
  // the field keeps its default, and download_and_install refuses an empty folder.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.install_dir = exe.parent_path();
  return s;
}

Result<void> check_url(std::string_view url) {
  // Judged on the parts the HTTP library itself will use, so that user
  // information ("http://localhost:1@elsewhere/") cannot pass for the host.
  Error refused{"the update address must use https: " + std::string(url)};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return refused;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if (host.empty()) return refused;
  if (scheme == "https") return {};
  // A plain-HTTP server on this machine, for tests.
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return {};
  return refused;
}

Json update_to_json(const Update& u, std::uint64_t rid) {
  return Json{{"rid", rid},
              {"available", true},
              {"currentVersion", u.current_version},
              {"version", u.version},
              {"date", u.date ? Json(*u.date) : Json(nullptr)},
              {"body", u.body ? Json(*u.body) : Json(nullptr)},
              {"rawJson", u.raw_json}};
}

// ---- the network ----------------------------------------------------------------------

namespace {

struct Fetch {
  long status = 0;
  std::string body;
};

// Shared by both curl callbacks for one transfer. The flags record why a callback ended it, since
// curl's own code does not tell a stall from a cancellation. The pointers are borrowed from
// fetch() and its caller, which outlast the transfer.
struct FetchState {
  std::string* body;
  std::size_t max_bytes;
  const OnDownloadEvent* on_event;
  CURL* curl;
  const std::atomic<bool>* cancelled;
  std::chrono::milliseconds stall;
  bool started = false;
  bool too_large = false;
  bool stalled = false;
  // Bytes received when they last changed, and when that was.
  curl_off_t received = 0;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// Takes in one chunk. Returning less than its size makes curl fail the transfer, which is how the
// size limit ends it.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& st = *static_cast<FetchState*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body stays within the limit: with 10 allowed and 8 held, a
  // chunk of 3 is refused whole, while a chunk of 2 fits.
  if (st.body->size() + n > st.max_bytes) {
    st.too_large = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(st.curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx answer is reported, so the text of an error page does not look like download
  // progress.
  const bool report = st.on_event && *st.on_event && status >= 200 && status <= 299;
  if (report && !st.started) {
    st.started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(st.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A declared length above the limit ends the transfer at the first chunk, before Started is
    // sent. This is reached only with a listener; otherwise the running total above does the work.
    if (length >= 0 && static_cast<std::uint64_t>(length) > st.max_bytes) {
      st.too_large = true;
      return 0;
    }
    (*st.on_event)(DownloadEvent{
        DownloadEvent::Kind::Started,
        length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt, 0});
  }
  st.body->append(data, n);
  if (report) (*st.on_event)(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, n});
  return n;
}

// Curl asks this often during a transfer, and about once a second while
// nothing arrives; non-zero abandons it.
int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& st = *static_cast<FetchState*>(user);
  if (st.cancelled != nullptr && st.cancelled->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // Any change in the count restarts the clock, so a slow transfer goes on as long as something
  // arrives within the stall time. The clock begins with the FetchState, so waiting for a
  // connection counts as well.
  if (received != st.received) {
    st.received = received;
    st.last_data = now;
  } else if (now - st.last_data >= st.stall) {
    st.stalled = true;
    return 1;
  }
  return 0;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

Result<Fetch> fetch(const std::string& url, std::uint32_t timeout_ms, std::size_t max_bytes,
                    const OnDownloadEvent* on_event, const Settings& settings) {
  if (auto ok = check_url(url); !ok) return std::move(ok).take_error();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"the HTTP library could not be set up"};
  Fetch out;
  FetchState st{&out.body,  max_bytes,          on_event,
                curl.get(), settings.cancelled, std::chrono::milliseconds(settings.stall_ms)};
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Timeouts must not use signals here, as the service runs this on pool threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  // Connecting gets at most 30 s of the whole time: a limit of 600000 ms gives 30000, one of 10000
  // gives 10000.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::uint32_t>(timeout_ms, 30000)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A redirect may not leave https (a loopback test server excepted).
  const bool loopback = url.rfind("http://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Quellmar/" + std::string(shell::config::kVersion)).c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  // Progress calls are off by default in curl; without this line neither cancellation nor the
  // stall limit would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  const CURLcode rc = curl_easy_perform(c);
  // The recorded flags come before the general error. A stall also ends as aborted by callback, so
  // it must be tested first, and too_large would otherwise read as a plain write error.
  if (st.stalled) return Error{"the request to " + url + " stalled: no data for " + duration_text(st.stall)};
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error{"the request to " + url + " was abandoned"};
  if (st.too_large) return Error{"the download from " + url + " is larger than allowed"};
  if (rc != CURLE_OK)
    return Error{"the request to " + url + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc))};
  // An HTTP error status is still a successful fetch; the callers judge the status, as check()
  // treats 204 apart.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // An empty body still starts (and ends) the download for the listener.
  if (on_event && *on_event && !st.started && out.status >= 200 && out.status <= 299)
    (*on_event)(DownloadEvent{DownloadEvent::Kind::Started, std::uint64_t{0}, 0});
  return out;
}

}  // namespace

Result<std::optional<Update>> check(const Settings& settings, std::uint32_t timeout_ms) {
  if (settings.endpoint.empty()) return std::optional<Update>{};
  if (settings.public_key.empty()) return Error{"the updater has no public key"};
  auto response = fetch(settings.endpoint, timeout_ms, kMaxManifestBytes, nullptr, settings);
  if (!response) return std::move(response).take_error();
  if (response->status == 204) return std::optional<Update>{};
  if (response->status < 200 || response->status > 299)
    return Error{"the update check failed with HTTP status " + std::to_string(response->status)};
  auto manifest = parse_manifest(response->body);
  if (!manifest) return std::move(manifest).take_error();
  auto current = parse_version(settings.current_version);
  if (!current) return std::move(current).take_error();
  // Equal or older versions are not offered: with 1.4.0 running, neither 1.4.0 nor 1.3.9 counts as
  // an update. This comes before the platform lookup, so a lacking package is an error only for a
  // newer version.
  if (compare_versions(*parse_version(manifest->version), *current) <= 0) return std::optional<Update>{};
  const auto package = manifest->platforms.find(settings.platform);
  if (package == manifest->platforms.end())
    return Error{"the update manifest has no package for platform `" + settings.platform + "`"};
  if (auto ok = check_url(package->second.url); !ok) return std::move(ok).take_error();
  Update u{settings.current_version, manifest->version, manifest->pub_date,
           manifest->notes,          manifest->raw,     package->second};
  return std::optional<Update>{std::move(u)};
}

Result<void> download_and_install(const Settings& settings, const Update& update, std::uint32_t timeout_ms,
                                  const OnDownloadEvent& on_event, std::size_t max_bytes) {
  // The key is read first: without a valid one nothing is downloaded.
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::move(key).take_error();
  if (settings.install_dir.empty()) return Error{"the updater has no install folder"};
  auto response = fetch(update.package.url, timeout_ms, max_bytes, &on_event, settings);
  if (!response) return std::move(response).take_error();
  if (response->status < 200 || response->status > 299)
    return Error{"the update download failed with HTTP status " + std::to_string(response->status)};
  // Sent when the transfer is complete, before verification: a listener may see Finished and the
  // call still fail.
  if (on_event) on_event(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
  // The bytes verified are the ones unpacked, both from memory with no file in between. This must
  // stay ahead of install_archive, which does not look at the signature.
  if (auto ok = verify_signature(response->body, update.package.signature, *key); !ok) return ok;
  return install_archive(response->body, settings.install_dir);
}

}  // namespace quellmar::updater
