/*
 * Derives a MIME type from the spelling of a path alone, without touching the file system. The
 * type lookup first isolates the last component, then searches a fixed table by its extension; the
 * text check works on the resulting type, not on the path.
 */
#include "workspace/file_types.hpp"

#include <string>
#include <utility>

namespace quellmar::workspace {

std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // For "a/b/./" the pieces "." and "" are passed over, so "b" stays the answer; the result is a
    // view into the caller's text.
    if (!piece.empty() && piece != ".") last = piece;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  // Only a final ".." fails, since it names a folder not spelled here; "a/../b" still gives "b".
  if (last == "..") return std::nullopt;
  return last;
}

std::string_view mime_type_for_extension(std::string_view path) {
  // Keys must be lower case, because the extension is folded before the exact comparison below.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"}, {"svg", "image/svg+xml"},   {"pdf", "application/pdf"},    {"htm", "text/html"},
      {"html", "text/html"},  {"xml", "application/xml"}, {"json", "application/json"},  {"css", "text/css"},
      {"csv", "text/csv"},    {"md", "text/markdown"},    {"markdown", "text/markdown"}, {"c", "text/plain"},
      {"h", "text/plain"},    {"rs", "text/plain"},       {"js", "text/plain"},          {"ts", "text/plain"},
      {"py", "text/plain"},   {"kt", "text/plain"},       {"go", "text/plain"},          {"sh", "text/plain"},
      {"txt", "text/plain"},  {"log", "text/plain"},      {"yml", "text/plain"},         {"jsx", "text/plain"},
      {"tsx", "text/plain"},  {"kts", "text/plain"},      {"cpp", "text/plain"},         {"hpp", "text/plain"},
      {"ps1", "text/plain"},  {"sql", "text/plain"},      {"toml", "text/plain"},        {"yaml", "text/plain"},
      {"java", "text/plain"}, {"swift", "text/plain"},    {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},   {"ogg", "audio/ogg"},       {"mp4", "video/mp4"},          {"webm", "video/webm"},
  };
  constexpr std::string_view kUnknown = "application/octet-stream";

  const auto name = last_path_component(path);
  if (!name) return kUnknown;
  const auto dot = name->rfind('.');
  // ".png" is a hidden file without an extension, while "a.tar.PNG" yields "png"; "a." yields an
  // empty extension, which matches no key.
  if (dot == std::string_view::npos || dot == 0) return kUnknown;
  std::string extension(name->substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return kUnknown;
}

bool is_text_mime_type(std::string_view mime_type) {
  // The three non-text types are compared whole, so call this before appending any "; charset"
  // parameter.
  return mime_type.starts_with("text/") || mime_type == "image/svg+xml" || mime_type == "application/xml" ||
         mime_type == "application/json";
}

}  // namespace quellmar::workspace
