#include "workspace/file_urls.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

namespace quellmar::workspace {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_iequals(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

// "C:" or "C|", as a whole segment.
bool is_drive_letter(std::string_view segment) {
  return segment.size() == 2 && is_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
}

// Host code points the URL Standard forbids in a domain (after decoding).
bool is_forbidden_in_host(unsigned char c) {
  if (c <= 0x20 || c == 0x7F || c == '%') return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_file_url(std::string_view text) { return text.size() >= 5 && ascii_iequals(text.substr(0, 5), "file:"); }

bool is_url(std::string_view text) { return !text.starts_with('/') && boost::urls::parse_uri(text).has_value(); }

std::optional<std::filesystem::path> file_url_to_path(std::string_view text) {
  // The URL Standard's parser with a "file" scheme and no base URL, as far as
  // a path is concerned: C0 controls and spaces around the text are dropped,
  // tabs and line breaks inside it removed, "\" counts as "/", the query and
  // fragment are cut off, and dot segments are resolved.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (!is_file_url(input)) return std::nullopt;
  std::string_view rest = std::string_view(input).substr(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };

  // "file://host/…": the host ends at the next slash. A Windows drive letter
  // in its place is no host but the path's first segment.
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    const std::string_view host = rest.substr(0, end);
    if (!is_drive_letter(host)) {
      std::string decoded = percent_decode(host);
      if (std::any_of(decoded.begin(), decoded.end(),
                      [](char c) { return is_forbidden_in_host(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
      }
      std::transform(decoded.begin(), decoded.end(), decoded.begin(), ascii_lower);
      // A file URL names a file of this machine.
      if (!decoded.empty() && decoded != "localhost") return std::nullopt;
      rest.remove_prefix(end);
    }
  }

  std::vector<std::string> segments;
  while (true) {
    if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    const std::string_view segment = rest.substr(0, end);
    const bool last = end == rest.size();
    if (is_double_dot(segment)) {
      // A drive letter at the start stays: ".." never climbs above it.
      if (!segments.empty() && !(segments.size() == 1 && is_drive_letter(segments[0]) && segments[0][1] == ':')) {
        segments.pop_back();
      }
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string decoded = percent_decode(segment);
      if (segments.empty() && is_drive_letter(segment)) decoded[1] = ':';
      segments.push_back(std::move(decoded));
    }
    if (last) break;
    rest.remove_prefix(end);
  }

  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    path += segment;
  }
  if (path.empty()) return std::filesystem::path("/");
  // The system reads a path only up to a NUL, which would name another file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(path));
}

}  // namespace quellmar::workspace
