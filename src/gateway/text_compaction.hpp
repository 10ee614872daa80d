#pragma once
// Short previews of free texts (conversation titles, approval requests).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::gateway {

/// At most three non-empty lines with their white space collapsed, cut to
/// `limit` characters; "…" marks that something was left out. Nothing when
/// the text holds no word.
[[nodiscard]] std::optional<std::string> compact_text(std::string_view text, std::size_t limit);

}  // namespace quellmar::gateway
