#pragma once
// Whether a text that an agent printed holds anything to show. The previews
// of such texts (compact_text, first_chars) are core/text.hpp's.

#include <string_view>

#include "core/text.hpp"

namespace quellmar::agents {

[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace quellmar::agents
