#pragma once
// Base64 data URLs: the form in which file contents travel between the page,
// the devices and this machine.

#include <optional>
#include <string>
#include <string_view>

namespace quellmar::workspace {

/// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// Decodes standard base64 strictly: padding required, no white space or
/// line breaks, unused trailing bits zero. Nothing for anything else.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

/// "data:{mime};base64,{content in base64}".
[[nodiscard]] std::string make_data_url(std::string_view mime_type, std::string_view bytes);

}  // namespace quellmar::workspace
