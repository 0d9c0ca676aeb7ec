// The font families: each face the window would load draws every symbol the
// GUI uses, and the glyph texts hold the whole menu list.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_truetype.h>

#include "ostrel/engine/catalog.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/ui_texts.hpp"

namespace ostrel::ui_shell {
namespace {

std::vector<unsigned char> read_file(const char* path) {
  std::vector<unsigned char> out;
  if (FILE* f = std::fopen(path, "rb")) {
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
  }
  return out;
}

TEST(Fonts, EveryFamilyDrawsTheSymbols) {
  for (FontFamily family : kFontFamilies) {
    const char* file = nullptr;
    for (const char* p : font_files(family))
      if (std::filesystem::exists(p)) {
        file = p;
        break;
      }
    if (file == nullptr) OSTREL_SKIP_WITHOUT_ORACLE(std::string("no ") + std::string(font_family_name(family)) + " font");
    const auto bytes = read_file(file);
    stbtt_fontinfo info;
    ASSERT_TRUE(stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0))) << file;
    for (char32_t c : drawn_symbols())
      EXPECT_NE(stbtt_FindGlyphIndex(&info, static_cast<int>(c)), 0) << file << " U+" << std::hex << static_cast<int>(c);
  }
}

TEST(Fonts, GlyphTextsHoldTheMenuListAndSymbols) {
  const std::string texts = program_texts();
  EXPECT_NE(texts.find(engine::MENU_LIST), std::string::npos);
  for (std::string_view symbol : {"›", "▸", "✔", "★", "−", "∞", "⌘"}) EXPECT_NE(texts.find(symbol), std::string::npos) << symbol;
  EXPECT_EQ(font_family_name(FontFamily::Bold), "bold");
  EXPECT_EQ(font_family_name(FontFamily::Monospace), "monospace");
  EXPECT_EQ(font_of(FontFamily::Bold), font_of(FontFamily::Proportional));  // nothing installed: the default
}

}  // namespace
}  // namespace ostrel::ui_shell
