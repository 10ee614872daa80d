#include "workspace/file_urls.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace quellmar::workspace {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool is_file_url(std::string_view text) { return text.size() >= 5 && ascii_iequals(text.substr(0, 5), "file:"); }

bool is_url(std::string_view text) { return !text.starts_with('/') && boost::urls::parse_uri(text).has_value(); }

std::optional<std::filesystem::path> file_url_to_path(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !ascii_iequals(parsed->scheme(), "file")) return std::nullopt;
  boost::urls::url url(*parsed);
  // A file URL names a file of this machine: no user, no port, and a host
  // that is absent or this machine.
  if (url.has_userinfo() || url.has_port()) return std::nullopt;
  if (!url.encoded_host().empty() && !ascii_iequals(url.host(), "localhost")) return std::nullopt;
  url.normalize_path();
  std::string path;
  for (const std::string segment : url.segments()) {
    path += '/';
    path += segment;
  }
  if (path.empty()) return std::filesystem::path("/");
  return std::filesystem::path(std::move(path));
}

}  // namespace quellmar::workspace
