// The font families: the system faces in their candidate order with the
// size cap, each family's face draws the GUI's symbols, and the atlas built
// from them holds every script of the session's names at each size drawn,
// hinted so that small texts are sharp.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
  EXPECT_EQ(d.families.at("monospace"), (std::vector<std::string>{"system-mono", "toolkit-default", "system-hangul"}));
  // The Korean face of the CJK collection.
  if (fs::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")) {
    EXPECT_EQ(d.font_data.at("system-hangul").face, 1u);
  }
}

TEST(SystemFonts, EveryFamilyDrawsTheSymbolsAndTheScripts) {
  const FontDefinitions d = load_system_fonts();
  if (!d.font_data.contains("system-hangul")) OSTREL_SKIP_WITHOUT_ORACLE("no Korean-capable face is installed");
  // Each character must be drawn by some face of each family.
  std::u32string wanted(drawn_symbols());
  wanted += U"ŁłĹĺŹźÓóΣσςΩωБбЖжБас베이스ベース低音";
  for (FontFamily family : kFontFamilies) {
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

TEST(SystemFonts, GlyphTextsHoldTheMenuListAndSymbols) {
  const std::string texts = program_texts();
  EXPECT_NE(texts.find(engine::MENU_LIST), std::string::npos);
  for (std::string_view symbol : {"›", "▸", "✔", "★", "−", "∞", "⌘"}) EXPECT_NE(texts.find(symbol), std::string::npos) << symbol;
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
  static int fallback_vertices(const ImDrawData& dd) {
    std::set<std::pair<float, float>> fallback;
    for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
      if (f->FallbackGlyph) fallback.insert({f->FallbackGlyph->U0, f->FallbackGlyph->V0});
    int n = 0;
    for (int l = 0; l < dd.CmdListsCount; ++l)
      for (const ImDrawVert& v : dd.CmdLists[l]->VtxBuffer) n += fallback.contains({v.uv.x, v.uv.y}) ? 1 : 0;
    return n;
  }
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
