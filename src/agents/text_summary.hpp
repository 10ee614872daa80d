#pragma once
// Short summaries of what agents print, for push notifications and titles.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace quellmar::agents {

[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

/// Lines of `text` with every run of white space collapsed to one space,
/// empty lines dropped, at most 3 lines and `limit` characters in all (line
/// ends not counted), joined with "\n", and "…" appended when anything was
/// cut. Nothing when no line remains.
[[nodiscard]] std::optional<std::string> compact_text(std::string_view text, std::size_t limit);

/// The first `limit` characters of `text`.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t limit);

}  // namespace quellmar::agents
