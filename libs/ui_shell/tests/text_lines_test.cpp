// Notices broken into lines for the room they have: every character shows,
// no line is wider than the room unless one character is.
#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

#include "text_lines.hpp"

namespace text_lines_test {

using namespace ostrel::ui_shell;

// Characters past 16 bits are measured as the U+FFFD they are drawn as, not
// as whatever 16-bit character their low bits name.
TEST(FontCharAdvance, MeasuresWideCharactersAsTheReplacementCharacter) {
  ImFont font;
  font.FallbackAdvanceX = 5.0f;
  font.IndexAdvanceX.resize(0x10000, 5.0f);
  font.IndexAdvanceX[0xF600] = 1.0f;
  font.IndexAdvanceX[0xFFFD] = 9.0f;
  const struct {
    char32_t c;
    float scale, want;
  } cases[] = {
      {U'A', 1.0f, 5.0f}, {U'\uF600', 1.0f, 1.0f}, {U'\uFFFD', 2.0f, 18.0f}, {U'\U0001F600', 2.0f, 18.0f},
      {U'\U0010FFFF', 1.0f, 9.0f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(gui::font_char_advance(font, c.scale, c.c), c.want) << static_cast<std::uint32_t>(c.c);
}

TEST(WrappedLines, BreaksAtBlanksInsideLongWordsAndAtLineBreaks) {
  // Ten points a character, two for a blank: widths count characters.
  const gui::CharAdvance advance = [](char32_t c) { return c == U' ' ? 2.0f : 10.0f; };
  struct Case {
    const char* text;
    float width;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", 100, {}},
      {"abc", 100, {"abc"}},
      {"abc", 30, {"abc"}},                         // exactly as wide as the room
      {"abc def", 60, {"abc", "def"}},              // the blank that ends a line is left off
      {"ab  cd  ef", 50, {"ab  cd", "ef"}},         // blanks inside a line stay
      {"abcdefgh", 30, {"abc", "def", "gh"}},       // a word wider than the room is cut
      {"ab cdefghijkl", 50, {"ab", "cdefg", "hijkl"}},
      {"a b c", 5, {"a", "b", "c"}},                // room for less than a character: one a line
      {"one\ntwo three", 70, {"one", "two", "three"}},
      {"one\n\ntwo", 100, {"one", "", "two"}},      // an empty paragraph is an empty line
      {"tail\n", 100, {"tail", ""}},
      {"\u00e9\u00e9\u00e9\u00e9", 30, {"\u00e9\u00e9\u00e9", "\u00e9"}},  // whole characters
      {"abc def", 0, {"abc def"}},                  // no room given: no wrapping
      {"abc def", -5, {"abc def"}},
      {"could not decode the picture: invalid ProRes data: quantisation matrices exceed frame header",
       300,
       {"could not decode the picture:", "invalid ProRes data:", "quantisation matrices exceed", "frame header"}},
      {"/media/a-very-long-folder-name/take.mov is missing", 200,
       {"/media/a-very-long-f", "older-name/take.mov", "is missing"}},
  };
  for (const Case& c : cases) {
    const auto lines = gui::wrapped_lines(c.text, c.width, advance);
    EXPECT_EQ(lines, c.lines) << c.text << " in " << c.width;
  }
}

TEST(WrappedLines, KeepsEveryCharacterInOrderWithinTheRoom) {
  const gui::CharAdvance advance = [](char32_t c) { return c == U'W' ? 14.0f : 7.0f; };
  const std::string text =
      "could not open /home/user/Projects/Some Film/Reel 3/VFX_shot_0420_v12_final_FINAL.mov: "
      "the file ended inside a box (WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW)";
  for (const float width : {1.0f, 7.0f, 13.0f, 60.0f, 200.0f, 472.0f, 10000.0f}) {
    const auto lines = gui::wrapped_lines(text, width, advance);
    std::string joined, expected;
    for (const std::string_view line : lines) {
      float w = 0;
      for (char ch : line) w += advance(static_cast<char32_t>(ch));
      // A line is wider than the room only when it is one character.
      EXPECT_TRUE(w <= width || line.size() == 1) << line << " in " << width;
      EXPECT_FALSE(line.empty());
      EXPECT_NE(line.front(), ' ');
      EXPECT_NE(line.back(), ' ');
      joined += line;
    }
    for (char ch : text)
      if (ch != ' ') expected += ch;
    std::erase(joined, ' ');
    EXPECT_EQ(joined, expected) << width;
  }
}

}  // namespace text_lines_test
