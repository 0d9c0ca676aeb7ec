// The font families: the system faces in their candidate order with the
// size cap, each family's face draws the GUI's symbols, and the atlas built
// from them holds every script of the session's names at each size drawn,
// hinted so that small texts are sharp.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include "ostrel/engine/catalog.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/platform/utf8.hpp"
#include "ostrel/test_support/fallback_glyphs.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_texts.hpp"
#include "../src/text_field.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace fonts_test {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes (sparse: nothing is written).
void make_file(const fs::path& p, std::uintmax_t size) {
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  fs::resize_file(p, size);
}

class NoSystemFonts {
 public:
  NoSystemFonts() { ::setenv("OSTREL_NO_SYSTEM_FONTS", "", 1); }
  ~NoSystemFonts() { ::unsetenv("OSTREL_NO_SYSTEM_FONTS"); }
};

TEST(SystemFonts, FirstReadableCandidateWithinTheCap) {
  ::ostrel::test::TempDir tmp("ostrel-fonts");
  const fs::path exact = tmp / "exact.ttf", over = tmp / "over.ttf", small = tmp / "small.ttf";
  make_file(exact, kMaxFontFileBytes);
  make_file(over, kMaxFontFileBytes + 1);
  ::ostrel::test::write_text(small, "face");
  const std::string missing = (tmp / "missing.ttf").string(), folder = tmp.path().string();
  const std::string e = exact.string(), o = over.string(), s = small.string();
  struct Row {
    std::vector<FontCandidate> candidates;
    std::optional<std::size_t> size;  // of the face read; none: nothing read
    std::uint32_t face;
  };
  const Row rows[] = {
      {{{missing, 0}, {s, 2}}, 4, 2},         // a missing file goes on to the next
      {{{o, 0}, {e, 1}}, kMaxFontFileBytes, 1},  // one byte over the cap is skipped, the cap itself is read
      {{{folder, 0}, {s, 0}}, 4, 0},          // a folder cannot be read whole
      {{{missing, 0}}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    const auto got = read_first_font_file(row.candidates);
    ASSERT_EQ(got.has_value(), row.size.has_value()) << row.candidates.size();
    if (!got) continue;
    EXPECT_EQ(got->bytes->size(), *row.size);
    EXPECT_EQ(got->face, row.face);
  }
  NoSystemFonts off;
  EXPECT_FALSE(read_first_font_file(std::vector<FontCandidate>{{s, 0}})) << "set to an empty value, it turns fonts off";
}

TEST(SystemFonts, FamiliesPutTheSystemFacesFirstAndHangulLast) {
  {
    NoSystemFonts off;
    const FontDefinitions d = load_system_fonts();
    EXPECT_EQ(d.families.at("bold"), d.families.at("proportional")) << "the bold family still exists";
    EXPECT_EQ(d.families.at("proportional"), std::vector<std::string>{"toolkit-default"});
    EXPECT_EQ(d.font_data.size(), 1u);
  }
  const FontDefinitions d = load_system_fonts();
  if (!d.font_data.contains("system-regular") || !d.font_data.contains("system-hangul"))
    OSTREL_SKIP_WITHOUT_ORACLE("DejaVu and Noto CJK (fonts-dejavu-core, fonts-noto-cjk) are not installed");
  EXPECT_EQ(d.families.at("proportional"),
            (std::vector<std::string>{"system-regular", "toolkit-default", "system-hangul"}));
  EXPECT_EQ(d.families.at("bold"), (std::vector<std::string>{"system-bold", "toolkit-default", "system-hangul"}));
  // The monospace family keeps the toolkit's own face; only the Korean
  // fallback joins it.
  EXPECT_EQ(d.families.at("monospace"), (std::vector<std::string>{"toolkit-default", "system-hangul"}));
  // The Korean face of the CJK collection.
  if (fs::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")) {
    EXPECT_EQ(d.font_data.at("system-hangul").face, 1u);
  }
}

TEST(SystemFonts, EveryFamilyDrawsTheScripts) {
  const FontDefinitions d = load_system_fonts();
  if (!d.font_data.contains("system-hangul")) OSTREL_SKIP_WITHOUT_ORACLE("no Korean-capable face is installed");
  // Each character must be drawn by some face of each family. The monospace
  // family holds only the toolkit's face and the Korean one: the Latin
  // Extended-A letters and the dingbats below neither has are the other
  // families' only.
  const std::u32string everywhere = U"ÓóΣσςΩωБбЖжБас베이스ベース低音贡献者模型★−∞";
  const std::u32string proportional_only = U"ŁłĹĺŹź✕▾✔";
  for (FontFamily family : kFontFamilies) {
    const std::u32string wanted = family == FontFamily::Monospace ? everywhere : everywhere + proportional_only;
    std::vector<stbtt_fontinfo> faces;
    for (const auto& name : d.families.at(std::string(font_family_name(family)))) {
      const FontData& data = d.font_data.at(name);
      if (!data.bytes) continue;
      stbtt_fontinfo info;
      ASSERT_TRUE(stbtt_InitFont(&info, data.bytes->data(),
                                 stbtt_GetFontOffsetForIndex(data.bytes->data(), static_cast<int>(data.face))))
          << name;
      faces.push_back(info);
    }
    for (char32_t c : wanted) {
      const bool drawn = std::any_of(faces.begin(), faces.end(),
                                     [&](const stbtt_fontinfo& f) { return stbtt_FindGlyphIndex(&f, static_cast<int>(c)) != 0; });
      EXPECT_TRUE(drawn) << font_family_name(family) << " U+" << std::hex << static_cast<int>(c);
    }
  }
}

TEST(SystemFonts, MenuTextsHoldTheMenuList) {
  const std::string texts = program_texts();
  EXPECT_NE(texts.find(engine::MENU_LIST), std::string::npos);
  for (auto menu : kTopLevelMenus) EXPECT_NE(texts.find(menu), std::string::npos) << menu;
  EXPECT_EQ(font_family_name(FontFamily::Bold), "bold");
  EXPECT_EQ(font_family_name(FontFamily::Monospace), "monospace");
  EXPECT_EQ(font_of(FontFamily::Bold), font_of(FontFamily::Proportional));  // nothing built: the default
}

// ---- the atlas, headless, with the program's font set ----

class FontAtlas : public ::testing::Test {
 protected:
  void SetUp() override {
    defs_ = load_system_fonts();
    if (!defs_.font_data.contains("system-regular") || !defs_.font_data.contains("system-hangul"))
      OSTREL_SKIP_WITHOUT_ORACLE("DejaVu and Noto CJK (fonts-dejavu-core, fonts-noto-cjk) are not installed");
    test::create_headless_context(1400, 900);
    install_font_definitions(defs_);
    build_font_atlas(*ImGui::GetIO().Fonts);
  }
  void TearDown() override {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
  }
  // Frames of `draw` until the atlas holds what they ask for (at most 4);
  // the draw data of the last.
  const ImDrawData& settle(const std::function<void()>& draw) {
    for (int i = 0; i < 4; ++i) {
      if (font_atlas_stale()) build_font_atlas(*ImGui::GetIO().Fonts);
      ImGui::NewFrame();
      draw();
      ImGui::Render();
      if (!font_atlas_stale()) break;
    }
    EXPECT_FALSE(font_atlas_stale());
    return *ImGui::GetDrawData();
  }
  // Vertices that carry a fallback glyph of any face in the atlas.
  static int fallback_vertices(const ImDrawData& dd) { return ostrel::test::fallback_vertices(dd); }
  FontDefinitions defs_;
};

TEST_F(FontAtlas, TrackNamesInEveryScriptDrawWithoutTheFallbackGlyph) {
  model::Session s = model::default_session();
  const std::vector<std::string> names = {"Бас", "Ωmega", "Łódź", "베이스", "ベース", "低音"};
  for (const auto& n : names) ASSERT_TRUE(s.add_track(model::TrackKind::Audio, model::ChannelFormat::Layout::Mono, n));
  UiApp app(std::make_unique<engine::Engine>(std::move(s)), nullptr, FileDialogs{});
  app.fonts_applied = true;
  note_session_texts(app.engine().session());
  const ImDrawData& dd = settle([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 900));
    ImGui::Begin("mix", nullptr, ImGuiWindowFlags_NoDecoration);
    mix::mix_window_ui(app, mix::Rect{0, 0, 1400, 700});
    // The toolkit's own widgets with the same names.
    for (const auto& n : names) ImGui::TextUnformatted(n.c_str());
    ImGui::End();
  });
  EXPECT_EQ(fallback_vertices(dd), 0);
  // Asked for at other sizes, each character has its own glyph once the
  // atlas is built again.
  for (const auto& n : names)
    for (float size : {9.0f, 12.0f, 12.5f}) (void)sized_font(FontFamily::Bold, size, n);
  if (font_atlas_stale()) build_font_atlas(*ImGui::GetIO().Fonts);
  for (const auto& n : names) {
    for (float size : {9.0f, 12.0f, 12.5f}) {
      const SizedFont f = sized_font(FontFamily::Bold, size, n);
      ASSERT_NE(f.font, nullptr);
      const char* p = n.c_str();
      while (*p) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        EXPECT_NE(f.font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << n << " at " << size;
      }
    }
    for (ImFont* widget : {font_of(FontFamily::Proportional), font_of(FontFamily::Bold), font_of(FontFamily::Monospace)})
      EXPECT_NE(widget->FindGlyphNoFallback(static_cast<ImWchar>(0xBCA0)), nullptr) << "베 in the widgets' faces";
  }
  // A character above U+FFFF is the replacement glyph, never a question mark.
  EXPECT_NE(font_of(FontFamily::Proportional)->FindGlyphNoFallback(IM_UNICODE_CODEPOINT_INVALID), nullptr);
  EXPECT_EQ(font_of(FontFamily::Proportional)->FallbackChar, IM_UNICODE_CODEPOINT_INVALID);
}

TEST_F(FontAtlas, SizesAreBakedAsDrawnAndHinted) {
  // A size not in the atlas is drawn with the nearest face meanwhile and
  // baked into the next atlas.
  const SizedFont before = sized_font(FontFamily::Proportional, 6.5f, "-3.0");
  EXPECT_TRUE(font_atlas_stale());
  EXPECT_NE(before.font->FontSize, 6.5f);
  EXPECT_EQ(before.size, 6.5f);
  build_font_atlas(*ImGui::GetIO().Fonts);
  EXPECT_EQ(sized_font(FontFamily::Proportional, 6.5f, "-3.0").font->FontSize, 6.5f);
  struct Row {
    float asked, baked, drawn;
  };
  const Row rows[] = {{9.0f, 9.0f, 9.0f}, {9.4f, 9.5f, 9.5f}, {9.5f, 9.5f, 9.5f}};
  for (const auto& row : rows) {
    (void)sized_font(FontFamily::Proportional, row.asked);
    if (font_atlas_stale()) build_font_atlas(*ImGui::GetIO().Fonts);
    const SizedFont f = sized_font(FontFamily::Proportional, row.asked);
    EXPECT_EQ(f.font->FontSize, row.baked) << row.asked;
    EXPECT_EQ(f.size, row.drawn) << row.asked;
  }
  // Large sizes come from the next larger step, drawn scaled down.
  (void)sized_font(FontFamily::Monospace, 66.0f, "01:00");
  build_font_atlas(*ImGui::GetIO().Fonts);
  const SizedFont big = sized_font(FontFamily::Monospace, 66.0f, "01:00");
  EXPECT_EQ(big.font->FontSize, 72.0f);
  EXPECT_EQ(big.size, 66.0f);
  EXPECT_FALSE(font_atlas_stale()) << "asking again changes nothing";

  // The minus of a 9-pixel "-3.0" is one full-strength row of pixels.
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
  const ImFontGlyph* minus = sized_font(FontFamily::Proportional, 9.0f).font->FindGlyphNoFallback('-');
  ASSERT_NE(minus, nullptr);
  int strong_rows = 0, faint_rows = 0;
  for (int y = static_cast<int>(minus->V0 * h); y < static_cast<int>(minus->V1 * h); ++y) {
    int row_max = 0;
    for (int x = static_cast<int>(minus->U0 * w); x < static_cast<int>(minus->U1 * w); ++x)
      row_max = std::max<int>(row_max, pixels[y * w + x]);
    if (row_max >= 0xF0) ++strong_rows;
    else if (row_max > 0x20) ++faint_rows;
  }
  EXPECT_EQ(strong_rows, 1);
  EXPECT_EQ(faint_rows, 0);
}

TEST_F(FontAtlas, TypedCharactersReachTheWidgetsFaces) {
  EXPECT_FALSE(font_atlas_stale());
  note_user_text("plain ascii and é");  // already held
  EXPECT_FALSE(font_atlas_stale());
  note_user_text("한");
  EXPECT_TRUE(font_atlas_stale());
  build_font_atlas(*ImGui::GetIO().Fonts);
  EXPECT_NE(font_of(FontFamily::Monospace)->FindGlyphNoFallback(static_cast<ImWchar>(U'한')), nullptr);
  note_user_text("한");
  EXPECT_FALSE(font_atlas_stale());
  // A character no face has is asked for once, not on every frame.
  note_user_text("\u0F40");  // Tibetan
  if (font_atlas_stale()) build_font_atlas(*ImGui::GetIO().Fonts);
  note_user_text("\u0F40");
  EXPECT_FALSE(font_atlas_stale());
}

TEST_F(FontAtlas, TextsReachTheAtlasWhereverTheyAreDrawn) {
  // Names from outside the session (a plug-in's, a vendor's, a device's)
  // reach the atlas through the toolkit's widgets and through a painter
  // that asked for its font without the text, with no note beforehand.
  const std::string names = "Эффект Бас — ベース効果 · 베이스 효과 ✕ ▾";
  const ImDrawData& dd = settle([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 600));
    ImGui::Begin("names", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::Selectable(names.c_str());
    ImGui::PushFont(font_of(FontFamily::Bold));
    ImGui::TextUnformatted(names.c_str());
    ImGui::PopFont();
    // The monospace family (the toolkit's face and the Korean one) has no
    // dingbats: the same names without them.
    const std::string plain = names.substr(0, names.find(" \u2715"));
    const SizedFont small = sized_font(FontFamily::Monospace, 11.0f);
    ImGui::GetWindowDrawList()->AddText(small.font, small.size, ImVec2(10, 300), IM_COL32_WHITE, plain.c_str());
    ImGui::End();
  });
  EXPECT_EQ(fallback_vertices(dd), 0);
  for (ImFont* f : {font_of(FontFamily::Proportional), font_of(FontFamily::Bold), sized_font(FontFamily::Monospace, 11.0f).font})
    EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(U'効')), nullptr);
  // A character no face has is asked for once, not on every frame.
  (void)settle([] { ImGui::TextUnformatted("\u0F40"); });  // Tibetan
  ImGui::NewFrame();
  ImGui::TextUnformatted("\u0F40");
  ImGui::Render();
  EXPECT_FALSE(font_atlas_stale());
}

// ---- every character of the program's own texts ----

// The code points of UTF-8 bytes; bytes that are no UTF-8 (a literal of
// binary data) are skipped.
std::vector<char32_t> utf8_chars(std::string_view bytes) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const int n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + static_cast<std::size_t>(n) <= bytes.size();
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; ok && k < n; ++k) {
      const auto t = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// A literal's bytes with its escapes decoded (\x and octal escapes are bytes
// of a narrow literal, code points of a wide one).
std::string decode_escapes(std::string_view body, bool wide) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    if (e == 'x' || e == 'u' || e == 'U') {
      const std::size_t most = e == 'x' ? std::string_view::npos : e == 'u' ? 4 : 8;
      std::size_t j = i + 1;
      while (j < body.size() && j - i - 1 < most && std::isxdigit(static_cast<unsigned char>(body[j]))) ++j;
      const auto v = static_cast<char32_t>(std::stoul(std::string(body.substr(i + 1, j - i - 1)), nullptr, 16));
      if (e == 'x' && !wide) out += static_cast<char>(v & 0xFF);
      else platform::append_utf8(out, v);
      i = j - 1;
    } else if (e >= '0' && e <= '7') {
      std::size_t j = i;
      unsigned v = 0;
      while (j < body.size() && j < i + 3 && body[j] >= '0' && body[j] <= '7') v = v * 8 + static_cast<unsigned>(body[j++] - '0');
      if (wide) platform::append_utf8(out, v);
      else out += static_cast<char>(v & 0xFF);
      i = j - 1;
    } else {
      out += '?';  // a simple escape: ASCII
    }
  }
  return out;
}

// The characters beyond ASCII in the string literals of the C++ sources
// under `folder` (comments, character literals and numbers left out), each
// with a file that has it.
std::map<char32_t, std::string> literal_characters(const fs::path& folder) {
  std::map<char32_t, std::string> out;
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  static const std::set<std::string> prefixes = {"u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const std::string s = ::ostrel::test::read_text(entry.path());
    const std::string file = entry.path().filename().string();
    std::size_t i = 0;
    while (i < s.size()) {
      if (s.compare(i, 2, "//") == 0) {
        i = s.find('\n', i);
        continue;
      }
      if (s.compare(i, 2, "/*") == 0) {
        i = s.find("*/", i + 2);
        if (i != std::string::npos) i += 2;
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(s[i])) != 0) {  // a number, digit separators and all
        while (i < s.size() && (word(s[i]) || s[i] == '.' || s[i] == '\'')) ++i;
        continue;
      }
      std::string prefix;
      if (word(s[i])) {
        const std::size_t start = i;
        while (i < s.size() && word(s[i])) ++i;
        prefix = s.substr(start, i - start);
        if (i == s.size() || (s[i] != '"' && s[i] != '\'') || !prefixes.contains(prefix)) continue;
      }
      if (s[i] == '\'') {
        for (++i; i < s.size() && s[i] != '\''; i += s[i] == '\\' ? 2 : 1) {
        }
        ++i;
        continue;
      }
      if (s[i] != '"') {
        ++i;
        continue;
      }
      std::string text;
      if (!prefix.empty() && prefix.back() == 'R') {
        const std::size_t open = s.find('(', i);
        const std::string close = ")" + s.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = s.find(close, open);
        text = s.substr(open + 1, end - open - 1);
        i = end + close.size();
      } else {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        text = decode_escapes(std::string_view(s).substr(i + 1, j - i - 1), prefix == "u" || prefix == "U" || prefix == "L");
        i = j + 1;
      }
      for (char32_t c : utf8_chars(text))
        if (c >= 0x80) out.try_emplace(c, file);
    }
  }
  return out;
}

// The white space characters the control server trims from names; no text
// draws them as marks of their own.
bool white_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

TEST_F(FontAtlas, EveryCharacterOfTheProgramsTextsHasItsOwnGlyph) {
  const fs::path root = fs::path(OSTREL_SOURCE_DIR);
  std::map<char32_t, std::string> chars = literal_characters(root / "libs" / "ui_shell" / "src");
  chars.merge(literal_characters(root / "apps" / "ostrel" / "src"));
  for (char32_t c : std::u32string_view(U"贡献者模型✕▾⏶⏷⏴⏵")) EXPECT_TRUE(chars.contains(c)) << "U+" << std::hex << static_cast<int>(c);
  std::erase_if(chars, [](const auto& e) { return white_space(e.first); });
  std::string all;
  for (const auto& [c, file] : chars) platform::append_utf8(all, c);

  // The monospace family holds the toolkit's face and the Korean one only;
  // these marks of menus and buttons are in neither, and no monospaced text
  // (counters, the tempo field, the palette) shows them.
  const std::set<char32_t> kNotMonospace{U'\u25b8', U'\u25be', U'\u2714', U'\u2715'};
  // Every family at the interface size (the toolkit's widgets) and at the
  // sizes the painters draw at.
  constexpr float kPainterSizes[] = {9.0f, 10.0f, 10.5f, 11.0f, 12.0f, 13.0f, 22.0f};
  struct Drawn {
    FontFamily family;
    float size;  // 0: the widgets' face
  };
  std::vector<Drawn> fonts;
  for (FontFamily f : kFontFamilies) {
    fonts.push_back({f, 0.0f});
    for (float size : kPainterSizes) fonts.push_back({f, size});
  }
  // The program's two ways of drawing a text: a widget with the family's
  // face, a painter with the face `sized_font` gives.
  auto draw = [&](const Drawn& d, const std::string& text, ImVec2 at) {
    if (d.size == 0.0f) {
      ImGui::PushFont(font_of(d.family));
      ImGui::SetCursorScreenPos(at);
      ImGui::TextUnformatted(text.c_str());
      ImGui::PopFont();
    } else {
      const SizedFont f = sized_font(d.family, d.size, text);
      ImGui::GetWindowDrawList()->AddText(f.font, f.size, at, IM_COL32_WHITE, text.c_str());
    }
  };
  auto window = [](const char* name) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 900));
    ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration);
  };
  (void)settle([&] {
    window("all");
    for (std::size_t i = 0; i < fonts.size(); ++i) draw(fonts[i], all, ImVec2(0, 30.0f * static_cast<float>(i % 28)));
    ImGui::End();
  });

  // Then each character alone in each font: it leaves a glyph's quad, and
  // never the replacement glyph's.
  const auto fallback = ostrel::test::fallback_glyph_uvs();
  ImGui::NewFrame();
  window("each");
  for (const auto& [c, file] : chars) {
    std::string text;
    platform::append_utf8(text, c);
    for (const Drawn& d : fonts) {
      if (d.family == FontFamily::Monospace && kNotMonospace.contains(c)) continue;
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int before = dl->VtxBuffer.Size;
      draw(d, text, ImVec2(100, 100));
      int quads = 0, replaced = 0;
      for (int v = before; v < dl->VtxBuffer.Size; v += 4) {
        ++quads;
        replaced += fallback.contains({dl->VtxBuffer[v].uv.x, dl->VtxBuffer[v].uv.y}) ? 1 : 0;
      }
      EXPECT_TRUE(quads > 0 && replaced == 0)
          << "U+" << std::hex << static_cast<int>(c) << std::dec << " of " << file << " in the " << font_family_name(d.family)
          << " face at " << (d.size == 0.0f ? std::string("the interface size") : std::to_string(d.size));
    }
  }
  ImGui::End();
  ImGui::Render();
  EXPECT_FALSE(font_atlas_stale());
}

// The lock of a locked clip (U+1F512, beyond the toolkit's 16-bit
// characters) is drawn with the symbols face's own glyph, white ink on the
// text's baseline; without that face it is painted, never the replacement
// glyph.
TEST_F(FontAtlas, TheLockIsTheSymbolsFacesGlyph) {
  if (!defs_.font_data.contains("system-symbols"))
    OSTREL_SKIP_WITHOUT_ORACLE("no face with the lock U+1F512 is installed (fonts-symbola)");
  const char* lock = "\U0001F512";
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("lock", nullptr, ImGuiWindowFlags_NoDecoration);
    const SizedFont f = sized_font(FontFamily::Proportional, 9.0f, lock);
    ImGui::GetWindowDrawList()->AddText(f.font, f.size, ImVec2(20, 20), IM_COL32_WHITE, lock);
    ImGui::End();
  };
  EXPECT_EQ(fallback_vertices(settle(draw)), 0);
  const ImFont* font = sized_font(FontFamily::Proportional, 9.0f).font;
  const ImFontGlyph* g = font->FindGlyphNoFallback(0xF8F2);  // the lock's stand-in
  ASSERT_NE(g, nullptr);
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int tw = 0, th = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &tw, &th);
  const int x0 = static_cast<int>(std::lround(g->U0 * tw)), y0 = static_cast<int>(std::lround(g->V0 * th));
  const int w = static_cast<int>(std::lround(g->X1 - g->X0)), h = static_cast<int>(std::lround(g->Y1 - g->Y0));

  // The face's glyph at the font's size, as an independent rasterizer draws
  // it: the same box, give or take the hinting's pixel, and much the same
  // ink, on the text's baseline.
  const FontData& data = defs_.font_data.at("system-symbols");
  stbtt_fontinfo face;
  ASSERT_TRUE(stbtt_InitFont(&face, data.bytes->data(),
                             stbtt_GetFontOffsetForIndex(data.bytes->data(), static_cast<int>(data.face))));
  const float scale = stbtt_ScaleForPixelHeight(&face, font->FontSize);
  int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
  stbtt_GetCodepointBitmapBox(&face, 0x1F512, scale, scale, &bx0, &by0, &bx1, &by1);
  EXPECT_NEAR(w, bx1 - bx0, 1);
  EXPECT_NEAR(h, by1 - by0, 1);
  EXPECT_NEAR(g->Y1, std::round(font->Ascent) + static_cast<float>(by1), 1.0f) << "on the baseline";
  std::vector<unsigned char> ink(static_cast<std::size_t>(w * h));
  stbtt_MakeCodepointBitmap(&face, ink.data(), w, h, w, scale, scale, 0x1F512);
  double atlas_ink = 0, face_ink = 0, apart = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double a = pixels[(y0 + y) * tw + x0 + x], b = ink[static_cast<std::size_t>(y * w + x)];
      atlas_ink += a;
      face_ink += b;
      apart += std::abs(a - b);
    }
  EXPECT_GT(atlas_ink, 0.2 * 255 * w * h);
  EXPECT_LT(apart, 0.5 * face_ink);
  EXPECT_GE(g->X0, 0.0f);
  EXPECT_LE(g->X1, g->AdvanceX);
  std::vector<unsigned char> drawn;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) drawn.push_back(pixels[(y0 + y) * tw + x0 + x]);

  // Without the symbols face the lock is painted: ink, and not the
  // replacement glyph.
  FontDefinitions without = defs_;
  without.font_data.erase("system-symbols");
  install_font_definitions(without);
  build_font_atlas(atlas);
  EXPECT_EQ(fallback_vertices(settle(draw)), 0);
  const ImFontGlyph* painted = sized_font(FontFamily::Proportional, 9.0f).font->FindGlyphNoFallback(0xF8F2);
  ASSERT_NE(painted, nullptr);
  EXPECT_GT(painted->X1 - painted->X0, 2.0f);
  EXPECT_GT(painted->Y1 - painted->Y0, 2.0f);
  // ... which is not the face's glyph.
  atlas.GetTexDataAsAlpha8(&pixels, &tw, &th);
  const int px0 = static_cast<int>(std::lround(painted->U0 * tw)), py0 = static_cast<int>(std::lround(painted->V0 * th));
  const int pw = static_cast<int>(std::lround(painted->X1 - painted->X0)),
            ph = static_cast<int>(std::lround(painted->Y1 - painted->Y0));
  std::vector<unsigned char> shape;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x) shape.push_back(pixels[(py0 + y) * tw + px0 + x]);
  EXPECT_NE(shape, drawn);
}

// Characters beyond the toolkit's 16 bits other than the GUI's own symbols
// (emoji in a track name) are drawn with a loaded face's glyph, not the
// replacement glyph; and a text holding them is laid out as it is measured:
// the character after one starts where the measured width says.
TEST_F(FontAtlas, EmojiInNamesAreDrawnWithTheirOwnGlyphsWhereTheyAreMeasured) {
  if (!defs_.font_data.contains("system-symbols"))
    OSTREL_SKIP_WITHOUT_ORACLE("no face with the emoji is installed (fonts-symbola)");
  const std::string name = "\U0001F3B8\U0001F941\U0001F3B9 Band";  // guitar, drum, keyboard
  const std::string start = "a\U0001F3B8";
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("emoji", nullptr, ImGuiWindowFlags_NoDecoration);
    const SizedFont f = sized_font(FontFamily::Bold, 12.5f, name);
    ImGui::GetWindowDrawList()->AddText(f.font, f.size, ImVec2(20, 20), IM_COL32_WHITE, name.c_str());
    ImGui::SetCursorScreenPos(ImVec2(20, 60));
    ImGui::TextUnformatted((start + "b").c_str());
    ImGui::End();
  };
  EXPECT_EQ(fallback_vertices(settle(draw)), 0);
  const ImFont* widget = font_of(FontFamily::Proportional);
  const ImFontGlyph* replacement = widget->FindGlyphNoFallback(IM_UNICODE_CODEPOINT_INVALID);
  ASSERT_NE(replacement, nullptr);
  for (char32_t c : {0x1F3B8, 0x1F941, 0x1F3B9}) {
    const std::uint16_t stand_in = glyph_stand_in(c);
    ASSERT_NE(stand_in, 0u);
    EXPECT_EQ(stand_in, glyph_stand_in(c)) << "the same one each time";
    const ImFontGlyph* g = sized_font(FontFamily::Bold, 12.5f).font->FindGlyphNoFallback(stand_in);
    ASSERT_NE(g, nullptr) << std::hex << static_cast<unsigned>(c);
    EXPECT_GT(g->X1 - g->X0, 3.0f);
    EXPECT_GT(g->Y1 - g->Y0, 3.0f);
  }
  // Distinct characters, distinct glyphs.
  EXPECT_NE(glyph_stand_in(0x1F3B8), glyph_stand_in(0x1F941));
  const ImFont* bold = sized_font(FontFamily::Bold, 12.5f).font;
  const ImFontGlyph* guitar = bold->FindGlyphNoFallback(glyph_stand_in(0x1F3B8));
  const ImFontGlyph* drum = bold->FindGlyphNoFallback(glyph_stand_in(0x1F941));
  ASSERT_TRUE(guitar != nullptr && drum != nullptr);
  EXPECT_TRUE(guitar->U0 != drum->U0 || guitar->V0 != drum->V0);

  // "a🎸b" in the widget face: b starts where "a🎸" measures.
  const ImFontGlyph* b = widget->FindGlyphNoFallback('b');
  ASSERT_NE(b, nullptr);
  const float measured = ImGui::CalcTextSize(start.c_str()).x;
  bool found = false;
  for (int l = 0; l < ImGui::GetDrawData()->CmdListsCount; ++l) {
    const auto& v = ImGui::GetDrawData()->CmdLists[l]->VtxBuffer;
    for (int k = 0; k < v.Size; ++k)
      if (v[k].uv.x == b->U0 && v[k].uv.y == b->V0 && std::abs(v[k].pos.y - (60 + b->Y0 * widget->Scale)) < 2.0f) {
        EXPECT_NEAR(v[k].pos.x, 20 + measured + b->X0 * widget->Scale, 1.0f);
        found = true;
      }
  }
  EXPECT_TRUE(found);
}

// Stand-ins are given out up to their number: a text holding more distinct
// characters beyond the 16 bits draws the first ones with their glyphs and
// the rest as the replacement character, at the same width as measured.
TEST_F(FontAtlas, CharactersBeyondTheStandInsAreReplacementGlyphs) {
  if (!defs_.font_data.contains("system-symbols"))
    OSTREL_SKIP_WITHOUT_ORACLE("no face with the emoji is installed (fonts-symbola)");
  const FontData& data = defs_.font_data.at("system-symbols");
  stbtt_fontinfo face;
  ASSERT_TRUE(stbtt_InitFont(&face, data.bytes->data(),
                             stbtt_GetFontOffsetForIndex(data.bytes->data(), static_cast<int>(data.face))));
  std::vector<char32_t> had;
  for (char32_t c = 0x10000; c < 0x20000 && had.size() < kGlyphStandInCount + 40; ++c)
    if (stbtt_FindGlyphIndex(&face, static_cast<int>(c)) != 0) had.push_back(c);
  ASSERT_EQ(had.size(), kGlyphStandInCount + 40) << "the symbols face has enough characters";
  std::string text;
  for (char32_t c : had) platform::append_utf8(text, c);
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 900));
    ImGui::Begin("many", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushTextWrapPos(1300);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::End();
  };
  const ImDrawData& dd = settle(draw);
  // As many as there are were given out (the tests before this one in the
  // same process may have taken a few), each with its glyph (an invisible
  // one's without ink); the rest fall back.
  std::size_t given = 0;
  for (char32_t c : had) given += glyph_stand_in(c) != 0 ? 1 : 0;
  EXPECT_LE(given, kGlyphStandInCount);
  EXPECT_GE(given, kGlyphStandInCount - 16);
  EXPECT_EQ(glyph_stand_in(had.back()), 0u);
  const ImFont* widget = font_of(FontFamily::Proportional);
  for (char32_t c : had)
    if (const std::uint16_t s = glyph_stand_in(c)) EXPECT_NE(widget->FindGlyphNoFallback(s), nullptr) << std::hex << static_cast<unsigned>(c);
  const int fallback = fallback_vertices(dd);
  EXPECT_GT(fallback, 0);
  EXPECT_LE(fallback, static_cast<int>(4 * (had.size() - given)));
  // Measured as wide as drawn: each as wide as the replacement character.
  const float replacement = widget->FindGlyphNoFallback(IM_UNICODE_CODEPOINT_INVALID)->AdvanceX;
  for (std::size_t from : {std::size_t{0}, had.size() - 20}) {
    std::string row;
    for (std::size_t i = from; i < from + 20; ++i) platform::append_utf8(row, had[i]);
    EXPECT_NEAR(widget->CalcTextSizeA(widget->FontSize, 1e9f, 0.0f, row.c_str()).x, 20 * replacement, 0.01f);
    float drawn = 0;
    for (std::size_t i = from; i < from + 20; ++i) {
      const std::uint16_t s = glyph_stand_in(had[i]);
      drawn += (s != 0 ? widget->FindGlyph(s) : widget->FallbackGlyph)->AdvanceX;
    }
    EXPECT_NEAR(drawn, 20 * replacement, 0.01f);
  }
}

// A field editing a name with an emoji draws the emoji's glyph while it is
// edited and gives the real character back once typed into.
TEST_F(FontAtlas, AFieldEditingAnEmojiNameDrawsItsGlyphAndKeepsIt) {
  if (!defs_.font_data.contains("system-symbols"))
    OSTREL_SKIP_WITHOUT_ORACLE("no face with the emoji is installed (fonts-symbola)");
  const std::string name = "\U0001F3BB strings";  // violin
  std::string text = name;
  bool focus = true;
  bool changed = false;
  const char* typed = "";
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoDecoration);
    if (focus) ImGui::SetKeyboardFocusHere();
    changed = gui::input_text("##name", text) || changed;
    ImGui::End();
  };
  settle(draw);
  focus = false;
  EXPECT_EQ(fallback_vertices(settle(draw)), 0) << "the violin drawn with its glyph while edited";
  ImGui::GetIO().KeyMap[ImGuiKey_End] = ImGuiKey_End;
  ImGui::GetIO().KeysDown[ImGuiKey_End] = true;
  settle(draw);
  ImGui::GetIO().KeysDown[ImGuiKey_End] = false;
  ImGui::GetIO().AddInputCharactersUTF8("!");
  EXPECT_EQ(fallback_vertices(settle(draw)), 0);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(text == name + "!") << text;
}

TEST_F(FontAtlas, TrianglesNoFaceHasArePaintedPointingTheirWay) {
  (void)settle([] { ImGui::TextUnformatted("x\u23F4\u23F5\u23F6\u23F7"); });
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
  for (FontFamily family : kFontFamilies) {
    const ImFont* font = font_of(family);
    const ImFontGlyph* x = font->FindGlyphNoFallback('x');
    ASSERT_NE(x, nullptr);
    for (ImWchar c : {0x23F4, 0x23F5, 0x23F6, 0x23F7}) {
      const ImFontGlyph* g = font->FindGlyphNoFallback(c);
      ASSERT_NE(g, nullptr) << std::hex << c;
      // The ink of each edge of the glyph's box: the pointing end has little.
      const int x0 = static_cast<int>(std::lround(g->U0 * w)), x1 = static_cast<int>(std::lround(g->U1 * w));
      const int y0 = static_cast<int>(std::lround(g->V0 * h)), y1 = static_cast<int>(std::lround(g->V1 * h));
      auto ink = [&](int ax, int ay, int bx, int by) {
        int sum = 0;
        for (int y = ay; y < by; ++y)
          for (int px = ax; px < bx; ++px) sum += pixels[y * w + px];
        return sum;
      };
      const int left = ink(x0, y0, x0 + 1, y1), right = ink(x1 - 1, y0, x1, y1);
      const int top = ink(x0, y0, x1, y0 + 1), bottom = ink(x0, y1 - 1, x1, y1);
      switch (c) {
        case 0x23F4: EXPECT_LT(left * 3, right) << "⏴"; break;
        case 0x23F5: EXPECT_LT(right * 3, left) << "⏵"; break;
        case 0x23F6: EXPECT_LT(top * 3, bottom) << "⏶"; break;
        default: EXPECT_LT(bottom * 3, top) << "⏷"; break;
      }
      // Centred on the lower-case letters, between the space before and after.
      const float middle = (g->Y0 + g->Y1) / 2;
      EXPECT_GT(middle, x->Y0) << font_family_name(family);
      EXPECT_LT(middle, x->Y1) << font_family_name(family);
      EXPECT_GT(g->X0, 0.0f);
      EXPECT_LT(g->X1, g->AdvanceX);
    }
  }
}

// ---- text fields over growable strings ----

class TextFields : public ::testing::Test {
 protected:
  void SetUp() override { test::create_headless_context(800, 600); }
  void TearDown() override { ImGui::DestroyContext(); }
  // One frame of field `id` over `text`, focused when asked, with `typed`
  // characters queued before it; whether it reported a change.
  bool frame(const std::string& id, std::string& text, bool focus, const char* typed, bool multiline) {
    ImGui::GetIO().AddInputCharactersUTF8(typed);
    ImGui::NewFrame();
    ImGui::Begin("w");
    if (focus) ImGui::SetKeyboardFocusHere();
    const bool changed =
        multiline ? gui::input_text_multiline(id.c_str(), text) : gui::input_text(id.c_str(), text);
    ImGui::End();
    ImGui::Render();
    return changed;
  }
};

// The text with one character fewer at some place equals `original`.
bool one_inserted(const std::string& text, const std::string& original, char c) {
  if (text.size() != original.size() + 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == c && text.substr(0, i) + text.substr(i + 1) == original) return true;
  return false;
}

TEST_F(TextFields, LongTextsAndCharactersAboveTheBasicPlaneSurviveTyping) {
  struct Row {
    std::string text;
    bool multiline;
  };
  std::string omegas;
  for (int i = 0; i < 2500; ++i) omegas += "\u03a9";  // 5,000 bytes
  const Row rows[] = {
      {omegas, true},
      {std::string(300, 'b'), false},
      {"riff \U0001F3B8 and \U0001D11E clef \uE000 (a private-use one)", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string id = "##f" + std::to_string(n++);
    std::string text = row.text;
    // Focus asked for in one frame takes the field in the next.
    EXPECT_FALSE(frame(id, text, true, "", row.multiline)) << "focus alone changes nothing";
    EXPECT_FALSE(frame(id, text, false, "", row.multiline));
    EXPECT_TRUE(text == row.text);
    // A single-line field focused by code selects its text: move to its end.
    if (!row.multiline) {
      ImGui::GetIO().KeyMap[ImGuiKey_End] = ImGuiKey_End;
      ImGui::GetIO().KeysDown[ImGuiKey_End] = true;
      (void)frame(id, text, false, "", row.multiline);
      ImGui::GetIO().KeysDown[ImGuiKey_End] = false;
    }
    EXPECT_TRUE(frame(id, text, false, "x", row.multiline));
    EXPECT_TRUE(one_inserted(text, row.text, 'x')) << text.size() << " bytes from " << row.text.size();
    EXPECT_FALSE(frame(id, text, false, "", row.multiline));
    EXPECT_TRUE(one_inserted(text, row.text, 'x'));
  }
}

}  // namespace
}  // namespace fonts_test
}  // namespace ostrel::ui_shell
