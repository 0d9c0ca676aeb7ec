/*
 * Pins down text helpers that count and cut by character instead of by byte, and a name comparison
 * that ignores case for ASCII letters alone.
 */
#include "ostrel/model/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::model {
namespace text_test {
namespace {

TEST(TruncateChars, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // In UTF-8 the accented letter takes two bytes, so a limit of 2 keeps three bytes here. A limit
  // at or beyond the length leaves the text unchanged, and 0 empties it.
  const Case cases[] = {
      {"h\u00e9llo", 2, "h\u00e9"},
      {"h\u00e9llo", 5, "h\u00e9llo"},
      {"h\u00e9llo", 9, "h\u00e9llo"},
      {"abc", 0, ""},
      {"", 0, ""},
      {"\U0001F3B5\U0001F3B6x", 1, "\U0001F3B5"},
      {std::string(256, 'a'), 256, std::string(256, 'a')},
      {std::string(300, 'a'), 256, std::string(256, 'a')},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    truncate_chars(text, c.max);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.max;
  }
}

TEST(TruncateChars, CountsCharacters) {
  EXPECT_EQ(count_chars("h\u00e9llo"), 5u);
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("\U0001F3B5"), 1u);
}

TEST(NameComparison, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(equals_ascii_ci("Bus 1", "bus 1"));
  EXPECT_TRUE(equals_ascii_ci("DRUMS", "drums"));
  // These two are a case pair, yet they differ here because non-ASCII bytes are compared as they
  // stand.
  EXPECT_FALSE(equals_ascii_ci("\u00c9", "\u00e9"));
  EXPECT_FALSE(equals_ascii_ci("ab", "abc"));
  EXPECT_FALSE(equals_ascii_ci("[", "{"));  // '[' is not a letter even though it sits 0x20 below '{'
  EXPECT_EQ(ascii_lower("AbC-\u00c9"), "abc-\u00c9");
}

}  // namespace
}  // namespace text_test
}  // namespace ostrel::model
