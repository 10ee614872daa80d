// Short previews of free texts: conversation titles that devices report and
// the bodies of approval notifications are both made by compact_text.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.hpp"

using namespace quellmar;

namespace {

TEST(CompactText, Table) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      // Nothing visible.
      {" \t\n \n", 10, std::nullopt},
      {" \n\u3000\n", 240, std::nullopt},
      {"", 10, std::nullopt},
      // White space collapses, empty lines go.
      {"a  b\n\n c ", 10, "a b\nc"},
      {"  a \t b \n\n c  ", 240, "a b\nc"},
      {"a\u3000b\u00a0c", 10, "a b c"},
      // Three lines at most; a fourth is marked as left out, an empty one is not.
      {"1\n2\n3\n4", 10, "1\n2\n3\u2026"},
      {"1\n2\n3\n  ", 240, "1\n2\n3"},
      // The limit counts characters, not bytes, nor the line feeds.
      {"abcdefgh", 5, "abcde\u2026"},
      {"abcde", 5, "abcde"},
      {"abcde\nf", 5, "abcde\u2026"},
      {"abcde\n \n\n", 5, "abcde"},
      {"ab\ncd", 4, "ab\ncd"},
      {"ab\ncdef", 4, "ab\ncd\u2026"},
      {"名字很长的标题", 3, "名字很\u2026"},
      {"😀😀😀", 2, "😀😀\u2026"},
      // A collapsed space counts as one character where the cut falls.
      {"ab   cd", 3, "ab \u2026"},
      // Ill-formed bytes are kept, one character each, never taken as space.
      {"a\xff\xfe"
       "b",
       3, "a\xff\xfe\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_text(c.text, c.limit), c.out) << c.text << " / " << c.limit;
}

TEST(FirstChars, CountsCharactersAndNeverSplitsOne) {
  EXPECT_EQ(first_chars("汉字汉字", 3), "汉字汉");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("a\xff"
                        "b",
                        2),
            "a\xff");
  EXPECT_EQ(first_chars("\xe6\xb1", 1), "\xe6");
}

}  // namespace
