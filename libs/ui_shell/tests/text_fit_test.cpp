// Labels cut to their room: the halving search gives what cutting one
// character at a time gives, for any length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <imgui.h>

#include "headless_context.hpp"
#include "mix/paint_util.hpp"
#include "mix/text_fit.hpp"

namespace text_fit_test {

using namespace ostrel::ui_shell;

namespace {

// The plain rule: drop the last character (its continuation bytes, then the
// byte that starts it) until the rest and an ellipsis fit. The loop this
// replaced dropped one byte and then continuation bytes, so it left the first
// byte of a cut character behind, drawn as the replacement glyph.
std::string cut_one_at_a_time(FontFamily f, float size, std::string text, float width) {
  if (mix::text_size(f, size, text).x <= width) return text;
  while (!text.empty() && mix::text_size(f, size, text + "\u2026").x > width) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
  }
  return text + "\u2026";
}

struct Context {
  Context() { test::create_headless_context(800, 600); }
  ~Context() { ImGui::DestroyContext(); }
};

}  // namespace

TEST(TextFit, MatchesCuttingOneCharacterAtATime) {
  Context context;
  ImGui::NewFrame();
  std::string long_mixed;
  for (int i = 0; i < 400; ++i) long_mixed += i % 3 == 0 ? "Bü" : i % 3 == 1 ? "音轨" : "x ";
  const std::vector<std::string> texts = {"", "In 1", "Drum Bus", std::string(300, 'W'), long_mixed,
                                          "\xF0\x9F\x8E\xB8 Guitar"};
  for (const std::string& text : texts) {
    for (float width : {0.0f, 1.0f, 9.5f, 30.0f, 61.0f, 200.0f, 5000.0f}) {
      SCOPED_TRACE(text.substr(0, 20) + " in " + std::to_string(width));
      EXPECT_EQ(mix::fit_with_ellipsis(FontFamily::Proportional, 11.0f, text, width),
                cut_one_at_a_time(FontFamily::Proportional, 11.0f, text, width));
    }
  }
  ImGui::EndFrame();
}

TEST(TextFit, AFortyThousandCharacterNameShowsWhatItsStartShows) {
  Context context;
  ImGui::NewFrame();
  std::string name;
  while (name.size() < 40000) name += "Bus ";
  const std::string shown = mix::fit_with_ellipsis(FontFamily::Proportional, 11.0f, name, 80.0f);
  EXPECT_EQ(shown, cut_one_at_a_time(FontFamily::Proportional, 11.0f, name.substr(0, 200), 80.0f));
  EXPECT_LE(mix::text_size(FontFamily::Proportional, 11.0f, shown).x, 80.0f);
  ImGui::EndFrame();
}

// A name drawn clipped is measured and drawn only as far as the room: a
// start that runs past it (so the clip still cuts the last character), not
// the whole name; a name that fits is drawn whole.
TEST(TextFit, AClippedNameIsDrawnFromAStartThatFillsItsRoom) {
  Context context;
  ImGui::NewFrame();
  std::string name;
  while (name.size() < 40000) name += "Marker ";
  for (float room : {1.0f, 80.0f, 600.0f}) {
    SCOPED_TRACE(room);
    const std::string_view shown = mix::shown_start(FontFamily::Bold, 11.0f, name, room);
    EXPECT_GT(mix::text_size(FontFamily::Bold, 11.0f, shown).x, room);
    EXPECT_LT(shown.size(), 4 * 64 + static_cast<std::size_t>(room));
  }
  EXPECT_EQ(mix::shown_start(FontFamily::Bold, 11.0f, "Intro", 600.0f), "Intro");
  EXPECT_EQ(mix::shown_start(FontFamily::Bold, 11.0f, name, 0.0f), "");
  ImGui::EndFrame();
}

}  // namespace text_fit_test
