/*
 * Builds the answers to the shell's small commands: fixed descriptions of the platform and agent
 * kinds, a clipboard write passed on to the host, and a cleaned-up error line. The functions keep
 * no state between calls. For the error line, utf8_length cuts the text into characters, decode
 * turns each into its code point, and is_dropped_control judges that.
 */
#include "shell/app_commands.hpp"

#include <cstdint>

namespace quellmar::shell {

namespace {

#if defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif

// Length in bytes of the UTF-8 sequence starting with `lead`; JSON strings
// reaching the dispatcher are valid UTF-8, so no validation is needed here.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Expects one non-empty sequence of at most four bytes and picks the formula by its size, not by
// its lead byte. The bytes C2 85 give (2 << 6) | 5 = 0x85.
std::uint32_t decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  switch (s.size()) {
    case 1:
      return b0;
    case 2:
      return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    case 3:
      return ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(s[2]) & 0x3Fu);
    default:
      return ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 12) |
             ((static_cast<unsigned char>(s[2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[3]) & 0x3Fu);
  }
}

// Must be given code points, not bytes: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary characters.
bool is_dropped_control(std::uint32_t c) { return (c <= 0x1F && c != 0x0A) || (c >= 0x7F && c <= 0x9F); }

// Threads, approvals and user input are on for every kind; `full` switches the remaining
// capabilities together.
OrderedJson descriptor(std::string_view id, std::string_view name, bool full) {
  OrderedJson caps = OrderedJson::object();
  caps["threads"] = true;
  caps["models"] = full;
  caps["skills"] = full;
  caps["approvals"] = true;
  caps["userInput"] = true;
  caps["steering"] = full;
  caps["review"] = full;
  caps["compact"] = full;
  OrderedJson d = OrderedJson::object();
  d["id"] = id;
  d["displayName"] = name;
  d["available"] = true;
  d["unavailableReason"] = nullptr;
  d["capabilities"] = std::move(caps);
  return d;
}

}  // namespace

OrderedJson platform_info() {
  OrderedJson info = OrderedJson::object();
  info["os"] = kOs;
  info["family"] = "unix";
  info["isMobile"] = false;
  info["version"] = kAppVersion;
  return info;
}

OrderedJson provider_catalog() {
  OrderedJson list = OrderedJson::array();
  list.push_back(descriptor("codex", "Codex", true));
  list.push_back(descriptor("cursor", "Cursor", false));
  list.push_back(descriptor("grok", "Grok", false));
  return list;
}

Result<OrderedJson> write_clipboard_text(ShellHost& host, std::string_view text) {
  // The host reports a failure by returning one; an empty result means the text was written, and
  // the caller then gets a JSON null.
  if (auto failed = host.write_clipboard_text(text)) {
    const char* what = failed->step == ClipboardFailure::Step::access ? "无法访问系统剪贴板: " : "无法写入系统剪贴板: ";
    return Error{what + failed->description};
  }
  return OrderedJson(nullptr);
}

std::string frontend_error_line(std::string_view context, std::string_view error_name) {
  std::string clean_context;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < context.size() && kept < 1024;) {
    std::size_t len = utf8_length(static_cast<unsigned char>(context[i]));
    // Keeps the step inside the text when the last sequence is cut short.
    if (i + len > context.size()) len = context.size() - i;
    const std::string_view ch = context.substr(i, len);
    i += len;
    // Dropped characters do not count towards the 1,024.
    if (is_dropped_control(decode(ch))) continue;
    clean_context.append(ch);
    ++kept;
  }
  std::string clean_name;
  for (char c : error_name) {
    if (clean_name.size() >= 64) break;
    // Bytes are enough here, since every byte of a non-ASCII character fails these ranges. "Type
    // Error" becomes "TypeError".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) clean_name.push_back(c);
  }
  // The defaults come after cleaning, so they also cover input that consisted only of dropped
  // characters.
  if (clean_context.empty()) clean_context = "frontend error";
  if (clean_name.empty()) clean_name = "Error";
  return "[quellmar frontend] " + clean_context + ": " + clean_name + "\n";
}

}  // namespace quellmar::shell
