#include "ostrel/ui_shell/fonts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include "ostrel/model/session.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/ui_shell/ui_texts.hpp"

namespace ostrel::ui_shell {

namespace {

constexpr std::string_view kTarget = "ostrel_ui_shell::fonts";

constexpr FontCandidate kRegular[] = {
    {"/System/Library/Fonts/HelveticaNeue.ttc", 0},
    {"/System/Library/Fonts/Helvetica.ttc", 0},
    {"C:\\Windows\\Fonts\\segoeui.ttf", 0},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/TTF/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf", 0},
    {"/usr/local/share/fonts/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", 0},
    {"/usr/share/fonts/liberation-sans-fonts/LiberationSans-Regular.ttf", 0},
};
constexpr FontCandidate kBold[] = {
    {"/System/Library/Fonts/HelveticaNeue.ttc", 1},
    {"/System/Library/Fonts/Helvetica.ttc", 1},
    {"C:\\Windows\\Fonts\\segoeuib.ttf", 0},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0},
    {"/usr/share/fonts/TTF/DejaVuSans-Bold.ttf", 0},
    {"/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf", 0},
    {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans-Bold.ttf", 0},
    {"/usr/local/share/fonts/dejavu/DejaVuSans-Bold.ttf", 0},
    {"/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf", 0},
    {"/usr/share/fonts/liberation-sans-fonts/LiberationSans-Bold.ttf", 0},
};
// Face 1 of the Noto CJK collection is its Korean face; it has the kana
// and the Chinese characters as well.
constexpr FontCandidate kHangul[] = {
    {"/System/Library/Fonts/AppleSDGothicNeo.ttc", 0},
    {"/System/Library/Fonts/Supplemental/AppleGothic.ttf", 0},
    {"C:\\Windows\\Fonts\\malgun.ttf", 0},
    {"C:\\Windows\\Fonts\\gulim.ttc", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", 1},
    {"/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc", 1},
    {"/usr/share/fonts/truetype/nanum/NanumGothic.ttf", 0},
    {"/usr/share/fonts/naver-nanum/NanumGothic.ttf", 0},
};
// Faces with the symbols beyond the toolkit's 16-bit characters that the
// GUI draws (the lock of a locked clip, the folder and speaker of file
// lists), and with emoji and the other symbols beyond them that names hold.
constexpr FontCandidate kSymbols[] = {
    {"/System/Library/Fonts/Apple Symbols.ttf", 0},
    {"C:\\Windows\\Fonts\\seguisym.ttf", 0},
    {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", 0},
    {"/usr/share/fonts/truetype/symbola/Symbola.ttf", 0},
    {"/usr/share/fonts/gdouros-symbola/Symbola.ttf", 0},
    {"/usr/share/fonts/TTF/Symbola.ttf", 0},
};
constexpr const char* kToolkitDefault = "toolkit-default";
constexpr const char* kSymbolsFont = "system-symbols";

// The whole file, or nothing when it cannot be read or holds more than the
// cap (its size may not have been known beforehand). Room for `expected`
// bytes is taken at once: growing a 20 MB collection step by step touches
// fresh memory several times over, a cost the start pays in full.
std::optional<std::vector<unsigned char>> read_capped(const std::string& path, std::uintmax_t expected) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(expected, kMaxFontFileBytes)) + 1);
  std::array<unsigned char, 1 << 16> buf;
  bool ok = true;
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    out.insert(out.end(), buf.data(), buf.data() + n);
    if (out.size() > kMaxFontFileBytes) {
      ok = false;
      break;
    }
    if (n < buf.size()) {
      ok = std::ferror(f) == 0;
      break;
    }
  }
  std::fclose(f);
  if (!ok) return std::nullopt;
  return out;
}

// ---- the atlas's contents ----

// Sizes in half pixels; up to 24 pixels each size is baked as asked, larger
// ones at the next of a few steps and drawn scaled down from it.
constexpr int kMaxHalfPx = 256;
constexpr int kExactHalfPx = 48;
constexpr int kLargeSteps[] = {52, 56, 64, 72, 80, 90, 100, 112, 128, 144, 160, 180, 200, 224, 256};
constexpr float kInterfaceSize = 15.0f;

// The scripts from here up (CJK, kana, Hangul and their forms) hold tens of
// thousands of characters; no font starts with them.
constexpr unsigned kEastAsianFirst = 0x2E80;

// Characters the GUI uses that a face may lack, in every font: the
// media-control triangles ⏴ ⏵ ⏶ ⏷ (sort directions, arrow key names),
// painted as shapes where no face of the family has them; and the folder
// and speaker of file lists and the lock of a locked clip, 📁 🔊 🔒, which
// lie beyond the toolkit's 16-bit characters and are painted as shapes
// where no face has them.
//
// A character beyond the toolkit's 16 bits reaches the atlas as a character
// of the private use area standing in for it: a drawn text carries the
// stand-in, whose glyph is that of the first face (the family's, then the
// symbols face) with the character. The three symbols have fixed stand-ins;
// every other character gets one as it is first met, while any are left and
// a loaded face has it (else it stays the replacement character). A stand-in
// is as wide as the replacement character, which is what the toolkit
// measures such a character as, so measuring and drawing agree.
enum class Shape : std::uint8_t { Left, Right, Up, Down, Folder, Speaker, Lock };
struct ShapeChar {
  char32_t c;
  ImWchar glyph;  // the character the atlas holds the shape under
  Shape shape;
};
constexpr ShapeChar kShapeChars[] = {
    {0x23F4, 0x23F4, Shape::Left},      {0x23F5, 0x23F5, Shape::Right},      {0x23F6, 0x23F6, Shape::Up},
    {0x23F7, 0x23F7, Shape::Down},      {0x1F4C1, 0xF8F0, Shape::Folder}, {0x1F50A, 0xF8F1, Shape::Speaker},
    {0x1F512, 0xF8F2, Shape::Lock},
};
const ShapeChar* shape_of_glyph(ImWchar c) {
  for (const ShapeChar& s : kShapeChars)
    if (s.glyph == c) return &s;
  return nullptr;
}

int size_key(float size) {
  const int half = static_cast<int>(std::lround(static_cast<double>(size) * 2.0));
  if (half <= kExactHalfPx) return std::max(half, 2);
  for (int s : kLargeSteps)
    if (half <= s) return s;
  return kMaxHalfPx;
}

using CharSet = std::set<ImWchar>;
// A font's slot: its family, or (kTurnedSlot + family) the family's faces
// hinted across as well as along, for text drawn turned a quarter.
constexpr int kTurnedSlot = 3;
constexpr int kFontSlots = 6;
using FontKey = std::pair<int, int>;  // (slot, half pixels)

// A face's own glyph of a character a stand-in draws, rendered as the atlas
// renders the other glyphs: its coverage, w x h, whose top row lies `top`
// pixels above the baseline.
struct FaceGlyph {
  std::vector<unsigned char> ink;
  int w = 0, h = 0, top = 0;
};

// A glyph the atlas gets as a custom rectangle: a stand-in's or a shape's.
struct ShapeGlyph {
  int rect = -1;
  ImFont* font = nullptr;
  ImWchar c = 0;
  char32_t stands_for = 0;             // the character a stand-in draws (0: none)
  std::optional<Shape> shape;          // painted when no face has it
  std::optional<FaceGlyph> from_face;  // else the shape is painted
};

struct AtlasState {
  FontDefinitions definitions = default_font_definitions();
  FontDefinitions in_atlas;  // the faces the built atlas points into
  float scale = 1.0f;
  bool stale = true;
  // Every font wanted, (family, half pixels), with the characters noted
  // for it beyond the base set.
  std::map<FontKey, CharSet> wanted;
  // Characters beyond the base set drawn with any of the widgets' faces:
  // all three take them.
  CharSet user;
  // The scale the fonts are baked at (`scale` after the next build).
  float built_scale = 1.0f;
  // The atlas built last, valid while the context owning it lives; every
  // context sharing it draws with its fonts.
  ImFontAtlas* atlas = nullptr;
  std::array<std::array<ImFont*, kMaxHalfPx + 1>, kFontSlots> baked{};
  std::array<ImFont*, 3> widget{};
  std::vector<std::pair<const ImFont*, FontKey>> keys;  // of every font built
  std::vector<ShapeGlyph> shapes;                      // waiting to be painted
  std::deque<ImVector<ImWchar>> ranges;  // the built fonts point into these
  // Character maps of the faces, to hand each face only what it adds.
  std::map<std::string, std::optional<stbtt_fontinfo>> maps;
  // The stand-ins given out (see kShapeChars): by character, 0 for one no
  // face has; and the character of each, from kGlyphStandInFirst on.
  std::unordered_map<char32_t, ImWchar> stand_ins;
  std::vector<char32_t> stood_for;
  // The faces the stand-ins' glyphs are rendered from, each parsed once,
  // and the glyphs rendered, by (face, character, 1/64 pixels): a build of
  // the atlas renders every stand-in of every size again.
  std::map<std::string, FT_Face> ft_faces;
  std::map<std::tuple<std::string, char32_t, long>, std::optional<FaceGlyph>> rendered;
  AtlasState() = default;
  AtlasState(const AtlasState&) = delete;
  AtlasState& operator=(const AtlasState&) = delete;
  ~AtlasState() { forget_faces(); }
  void forget_faces() {
    for (auto& [name, face] : ft_faces) FT_Done_Face(face);
    ft_faces.clear();
    rendered.clear();
  }
};

AtlasState& state() {
  static AtlasState s;  // UI thread only
  return s;
}

int widget_key() { return size_key(kInterfaceSize * state().scale); }

// The point size a key of `scale` stands for.
float key_points(int half, float scale) { return static_cast<float>(half) / 2.0f / scale; }

bool built_for_current() {
  const AtlasState& s = state();
  return s.atlas != nullptr && ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().Fonts == s.atlas;
}

// A context that owned the built atlas took it with it; one that shared it
// leaves it to the others.
void on_context_shutdown(ImGuiContext*, ImGuiContextHook* hook) {
  AtlasState& s = state();
  const void* owned = hook->UserData;
  if (owned == nullptr || owned != s.atlas) return;
  s.atlas = nullptr;
  s.baked = {};
  s.widget = {};
  s.keys.clear();
  s.stale = true;
}

// Watches the context's end, once per context; the hook carries the atlas
// the context owns (none when it shares another's).
void watch_context(ImGuiContext& ctx) {
  for (const ImGuiContextHook& h : ctx.Hooks)
    if (h.Callback == on_context_shutdown) return;
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = on_context_shutdown;
  hook.UserData = ctx.FontAtlasOwnedByContext ? ctx.IO.Fonts : nullptr;
  ImGui::AddContextHook(&ctx, &hook);
}

void add_utf8(CharSet& out, std::string_view text) {
  for (const char* p = text.data(); p < text.data() + text.size();) {
    unsigned int c = 0;
    p += std::max(ImTextCharFromUtf8(&c, p, text.data() + text.size()), 1);
    if (c != 0 && c <= IM_UNICODE_CODEPOINT_MAX) out.insert(static_cast<ImWchar>(c));
  }
}

// The characters every font starts with; every other one comes in as a
// text draws it (each new one costs a build of the atlas, and every glyph a
// font starts with costs every build, so the fonts start with what the GUI
// draws at once). The fonts of other sizes hold ASCII, the symbols the
// painters draw and what the menus use below the East Asian scripts; the
// widgets' faces also hold Latin-1, the punctuation and the arrows; the
// proportional one at the interface size (the menus') holds all of the
// menus' texts, so opening a menu never waits for the atlas.
struct BaseSets {
  std::vector<ImWchar> painter, widget, menus, large;
};
const BaseSets& base_sets() {
  static const BaseSets sets = [] {
    CharSet ascii, painter, widget, menus;
    for (ImWchar c = 0x20; c < 0x7F; ++c) ascii.insert(c);
    ascii.insert(IM_UNICODE_CODEPOINT_INVALID);
    for (const ShapeChar& c : kShapeChars) ascii.insert(c.glyph);
    menus = ascii;
    add_utf8(menus, program_texts());
    painter = ascii;
    // Separators, dashes, quotes and ellipsis of labels; the minus and
    // infinity of gains; submenu, check, favourite and transport marks.
    add_utf8(painter, "·—–“”…−∞›▸✔★⌘←↑→↓▶■●");
    for (ImWchar c : menus)
      if (c < kEastAsianFirst) painter.insert(c);
    widget = painter;
    auto range = [&](unsigned a, unsigned b) {
      for (unsigned c = a; c <= b; ++c) widget.insert(static_cast<ImWchar>(c));
    };
    range(0xA0, 0xFF);
    range(0x2010, 0x2027);
    range(0x2190, 0x21FF);
    menus.insert(widget.begin(), widget.end());
    BaseSets out;
    out.painter.assign(painter.begin(), painter.end());
    out.widget.assign(widget.begin(), widget.end());
    out.menus.assign(menus.begin(), menus.end());
    out.large.assign(ascii.begin(), ascii.end());
    return out;
  }();
  return sets;
}

const stbtt_fontinfo* character_map(AtlasState& s, const std::string& name, const FontData& data) {
  auto it = s.maps.find(name);
  if (it == s.maps.end()) {
    std::optional<stbtt_fontinfo> info;
    if (data.bytes && !data.bytes->empty()) {
      const unsigned char* bytes = data.bytes->data();
      const int offset = stbtt_GetFontOffsetForIndex(bytes, static_cast<int>(data.face));
      stbtt_fontinfo fi;
      if (offset >= 0 && stbtt_InitFont(&fi, bytes, offset) != 0) info = fi;
    }
    it = s.maps.emplace(name, info).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Whether the face draws the character; the built-in face holds Latin-1.
bool face_has(const stbtt_fontinfo* map, bool builtin, ImWchar c) {
  if (builtin) return c >= 0x20 && c <= 0xFF;
  return map != nullptr && stbtt_FindGlyphIndex(map, static_cast<int>(c)) != 0;
}

// Whether any face loaded has `c`.
bool any_face_has(AtlasState& s, char32_t c) {
  for (const auto& [name, data] : s.definitions.font_data) {
    const stbtt_fontinfo* map = character_map(s, name, data);
    if (map != nullptr && stbtt_FindGlyphIndex(map, static_cast<int>(c)) != 0) return true;
  }
  return false;
}

// Characters no face has are remembered up to this many (beyond it they are
// looked up again as they are drawn).
constexpr std::size_t kMaxRememberedChars = 16384;

// The stand-in drawing `c` (beyond the toolkit's characters), given out
// now when it has none yet; 0 when none is left or no face has it.
ImWchar stand_in_of(char32_t c) {
  if (c <= IM_UNICODE_CODEPOINT_MAX || c > 0x10FFFF) return 0;
  for (const ShapeChar& shape : kShapeChars)
    if (shape.c == c) return shape.glyph;
  AtlasState& s = state();
  if (auto it = s.stand_ins.find(c); it != s.stand_ins.end()) return it->second;
  ImWchar given = 0;
  if (s.stood_for.size() < kGlyphStandInCount && any_face_has(s, c)) {
    given = static_cast<ImWchar>(kGlyphStandInFirst + s.stood_for.size());
    s.stood_for.push_back(c);
  }
  if (given != 0 || s.stand_ins.size() < kMaxRememberedChars) s.stand_ins.emplace(c, given);
  return given;
}

// The character the stand-in `g` draws; 0 when `g` is none.
char32_t stood_for(const AtlasState& s, ImWchar g) {
  if (const ShapeChar* shape = shape_of_glyph(g); shape != nullptr && shape->c != g) return shape->c;
  if (g >= kGlyphStandInFirst && g - kGlyphStandInFirst < s.stood_for.size()) return s.stood_for[g - kGlyphStandInFirst];
  return 0;
}

// The family's font names that have data, in order.
std::vector<std::string> family_faces(const AtlasState& s, FontFamily family) {
  std::vector<std::string> names;
  if (auto it = s.definitions.families.find(std::string(font_family_name(family))); it != s.definitions.families.end())
    names = it->second;
  else if (auto p = s.definitions.families.find("proportional"); p != s.definitions.families.end())
    names = p->second;
  std::erase_if(names, [&](const std::string& n) { return !s.definitions.font_data.contains(n); });
  return names;
}

const ImWchar* ranges_of(AtlasState& s, const std::vector<ImWchar>& chars) {
  ImVector<ImWchar>& r = s.ranges.emplace_back();
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t j = i;
    while (j + 1 < chars.size() && chars[j + 1] == chars[j] + 1) ++j;
    r.push_back(chars[i]);
    r.push_back(chars[j]);
    i = j + 1;
  }
  r.push_back(0);
  return r.Data;
}

// A shape's box at `px` pixels; a stand-in's advance is the replacement
// character's, whose width the toolkit gives the character it stands in for
// when it lays the text out, and is set once the atlas is built.
struct ShapeBox {
  int w = 0, h = 0;
  float advance = 0.0f;
};
ShapeBox shape_box(Shape shape, float px) {
  const int side = std::max(1, static_cast<int>(std::lround(px * 0.1f)));
  auto len = [&](float k) { return std::max(3, static_cast<int>(std::lround(px * k))); };
  ShapeBox b;
  switch (shape) {
    case Shape::Left:
    case Shape::Right: b = {len(0.46f), len(0.54f)}; break;
    case Shape::Up:
    case Shape::Down: b = {len(0.54f), len(0.46f)}; break;
    case Shape::Folder:
    case Shape::Speaker: b = {len(0.75f), len(0.62f)}; break;
    case Shape::Lock: b = {len(0.56f), len(0.7f)}; break;
  }
  b.advance = static_cast<float>(b.w + 2 * side);
  return b;
}

FT_Library freetype() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return library;
}

// The face `name` parsed for rendering, kept until the faces change; null
// when it cannot be.
FT_Face ft_face(AtlasState& s, const std::string& name) {
  if (auto it = s.ft_faces.find(name); it != s.ft_faces.end()) return it->second;
  FT_Library library = freetype();
  const auto data = s.definitions.font_data.find(name);
  FT_Face face = nullptr;
  if (library == nullptr || data == s.definitions.font_data.end() || !data->second.bytes ||
      FT_New_Memory_Face(library, data->second.bytes->data(), static_cast<FT_Long>(data->second.bytes->size()),
                         static_cast<FT_Long>(data->second.face), &face) != 0)
    face = nullptr;
  s.ft_faces.emplace(name, face);
  return face;
}

// Glyphs rendered are remembered up to this many.
constexpr std::size_t kMaxRenderedGlyphs = 8192;

// `c` of the face rendered at `px` pixels (the height from the lowest
// descender to the highest ascender, as the atlas sizes its faces), hinted
// as the atlas hints the others.
std::optional<FaceGlyph> render_face_glyph(AtlasState& s, const std::string& name, char32_t c, float px) {
  const auto key = std::make_tuple(name, c, std::lround(px * 64.0f));
  if (auto it = s.rendered.find(key); it != s.rendered.end()) return it->second;
  FT_Face face = ft_face(s, name);
  if (face == nullptr) return std::nullopt;
  std::optional<FaceGlyph> out;
  FT_Size_RequestRec size{};
  size.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  size.height = std::get<2>(key);
  if (FT_Request_Size(face, &size) == 0 &&
      FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_NORMAL) == 0 &&
      FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
    const FT_Bitmap& b = face->glyph->bitmap;
    if (b.width == 0 || b.rows == 0) {
      // A character without ink (a format control, a blank): one clear
      // pixel, so that it is drawn as nothing rather than as a fallback.
      out = FaceGlyph{{0}, 1, 1, 0};
    } else if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
      FaceGlyph g;
      g.w = static_cast<int>(b.width);
      g.h = static_cast<int>(b.rows);
      g.top = face->glyph->bitmap_top;
      g.ink.resize(static_cast<std::size_t>(g.w) * g.h);
      for (int y = 0; y < g.h; ++y)
        std::memcpy(g.ink.data() + static_cast<std::size_t>(y) * g.w, b.buffer + static_cast<std::ptrdiff_t>(y) * b.pitch,
                    static_cast<std::size_t>(g.w));
      out = std::move(g);
    }
  }
  if (s.rendered.size() >= kMaxRenderedGlyphs) s.rendered.clear();
  s.rendered.emplace(key, out);
  return out;
}

// The glyph of `c` in the first face that has it, the family's and then the
// symbols face, at `px` pixels; drawn smaller where it would reach past the
// replacement character's width, which the stand-in takes. None when no
// face has it.
std::optional<FaceGlyph> face_glyph(AtlasState& s, FontFamily family, char32_t c, float px) {
  std::vector<std::string> names = family_faces(s, family);
  if (s.definitions.font_data.contains(kSymbolsFont) &&
      std::find(names.begin(), names.end(), kSymbolsFont) == names.end())
    names.emplace_back(kSymbolsFont);
  float room = 0.0f;  // the replacement character's advance, from the first face with it
  const std::string* with_c = nullptr;
  for (const std::string& name : names) {
    const FontData& data = s.definitions.font_data.at(name);
    const stbtt_fontinfo* map = character_map(s, name, data);
    if (map == nullptr) continue;
    if (room == 0.0f && stbtt_FindGlyphIndex(map, IM_UNICODE_CODEPOINT_INVALID) != 0) {
      int advance = 0, bearing = 0;
      stbtt_GetCodepointHMetrics(map, IM_UNICODE_CODEPOINT_INVALID, &advance, &bearing);
      room = static_cast<float>(advance) * stbtt_ScaleForPixelHeight(map, px);
    }
    if (with_c == nullptr && stbtt_FindGlyphIndex(map, static_cast<int>(c)) != 0) with_c = &name;
  }
  if (with_c == nullptr) return std::nullopt;
  std::optional<FaceGlyph> out = render_face_glyph(s, *with_c, c, px);
  if (out && room > 2.0f && static_cast<float>(out->w) > room - 2.0f)
    out = render_face_glyph(s, *with_c, c, px * (room - 2.0f) / static_cast<float>(out->w));
  return out;
}

// Adds one font of the family at `px` pixels holding `chars`: its first face
// takes what it has, each later one only what it adds; the shape characters
// no face has become rectangles the shapes are painted into once the atlas
// is built. Returns the font.
ImFont* add_family_font(AtlasState& s, ImFontAtlas& atlas, FontFamily family, float px,
                        const std::vector<ImWchar>& chars, bool turned = false) {
  ImFont* font = nullptr;
  std::vector<ImWchar> left = chars;
  // The stand-ins are always custom glyphs: no face's private use character.
  std::vector<ImWchar> shapes;
  std::erase_if(left, [&](ImWchar c) {
    if (stood_for(s, c) == 0) return false;
    shapes.push_back(c);
    return true;
  });
  for (const std::string& name : family_faces(s, family)) {
    const FontData& data = s.definitions.font_data.at(name);
    const bool builtin = !data.bytes;
    const stbtt_fontinfo* map = character_map(s, name, data);
    std::vector<ImWchar> take;
    std::vector<ImWchar> rest;
    for (ImWchar c : left) (face_has(map, builtin, c) ? take : rest).push_back(c);
    if (font != nullptr && take.empty()) continue;
    ImFontConfig cfg;
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    // The faces' own hinting snaps stems to whole pixels only across the
    // line of text; turned a quarter, a stem would lie across two rows.
    if (turned) cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_MonoHinting;
    cfg.MergeMode = font != nullptr;
    cfg.FontNo = static_cast<int>(data.face);
    cfg.SizePixels = px;
    // The first face gets every character: it leaves out what it lacks.
    cfg.GlyphRanges = ranges_of(s, font == nullptr ? left : take);
    ImFont* added = nullptr;
    if (builtin) {
      // The built-in design is 13 pixels where the system faces are 15.
      if (font == nullptr && px == kInterfaceSize * s.scale) cfg.SizePixels = std::round(px * 13.0f / 15.0f);
      added = atlas.AddFontDefault(&cfg);
    } else {
      // The toolkit copies font data it does not own: a whole collection per
      // size. It is handed over as owned, and the atlas told right after
      // that it is not, so it neither copies nor frees the bytes, which the
      // definitions keep.
      cfg.FontDataOwnedByAtlas = true;
      added = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.bytes->data()),
                                         static_cast<int>(data.bytes->size()), px, &cfg, cfg.GlyphRanges);
      atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    }
    if (font == nullptr) font = added;
    left = std::move(rest);
    if (left.empty()) break;
  }
  if (font == nullptr) {
    ImFontConfig cfg;
    cfg.SizePixels = px;
    font = atlas.AddFontDefault(&cfg);
  }
  for (ImWchar c : left)
    if (shape_of_glyph(c) != nullptr) shapes.push_back(c);
  for (ImWchar c : shapes) {
    const ShapeChar* shape = shape_of_glyph(c);
    const char32_t stands_for = stood_for(s, c);
    std::optional<FaceGlyph> from_face;
    if (stands_for != 0) from_face = face_glyph(s, family, stands_for, px);
    // A stand-in whose character no face draws at all stays without a
    // glyph: the toolkit's fallback, the replacement character, draws it.
    if (!from_face && shape == nullptr) continue;
    ShapeBox box = shape != nullptr ? shape_box(shape->shape, px) : ShapeBox{0, 0, px};
    if (from_face) box = {from_face->w, from_face->h, box.advance};
    const int rect = atlas.AddCustomRectFontGlyph(font, c, box.w, box.h, box.advance);
    std::optional<Shape> painted;
    if (shape != nullptr) painted = shape->shape;
    s.shapes.push_back({rect, font, c, stands_for, painted, from_face});
  }
  return font;
}

// Whether the point (x, y) of a w x h box lies in the shape (y down).
bool inside_shape(Shape shape, float x, float y, float w, float h) {
  // A triangle with corners a, b, c counter-clockwise on screen.
  auto triangle = [&](ImVec2 a, ImVec2 b, ImVec2 c) {
    const ImVec2 t[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
      const ImVec2 p = t[i], q = t[(i + 1) % 3];
      if ((q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x) > 0.0f) return false;
    }
    return true;
  };
  auto box = [&](float x0, float y0, float x1, float y1) { return x >= x0 * w && x < x1 * w && y >= y0 * h && y < y1 * h; };
  switch (shape) {
    case Shape::Left: return triangle(ImVec2(w, 0), ImVec2(0, h / 2), ImVec2(w, h));
    case Shape::Right: return triangle(ImVec2(0, 0), ImVec2(0, h), ImVec2(w, h / 2));
    case Shape::Up: return triangle(ImVec2(w / 2, 0), ImVec2(0, h), ImVec2(w, h));
    case Shape::Down: return triangle(ImVec2(0, 0), ImVec2(w / 2, h), ImVec2(w, 0));
    case Shape::Folder:
      // The tab over the left part, the body below it.
      return box(0.0f, 0.0f, 0.45f, 0.25f) || box(0.0f, 0.18f, 1.0f, 1.0f);
    case Shape::Lock: {
      if (box(0.0f, 0.45f, 1.0f, 1.0f)) return true;  // the body
      // The shackle: half a ring over the body.
      const float dx = x - 0.5f * w, dy = y - 0.45f * h;
      if (dy > 0.0f) return false;
      const float r = std::sqrt(dx * dx + dy * dy) / w;
      return std::abs(r - 0.3f) < 0.1f;
    }
    case Shape::Speaker: {
      if (box(0.0f, 0.34f, 0.2f, 0.66f)) return true;  // the magnet
      const float u = x / w;  // the cone widens to the right
      if (u >= 0.2f && u < 0.5f) {
        const float half = 0.16f + (u - 0.2f) / 0.3f * 0.3f;
        if (std::abs(y / h - 0.5f) < half) return true;
      }
      // Two sound waves: arcs about the cone's mouth.
      const float dx = x - 0.5f * w, dy = y - 0.5f * h;
      if (dx <= 0.0f || std::abs(dy) > dx * 1.3f) return false;
      const float r = std::sqrt(dx * dx + dy * dy) / w;
      return std::abs(r - 0.24f) < 0.055f || std::abs(r - 0.44f) < 0.055f;
    }
  }
  return false;
}

// Paints the shape glyphs into the built atlas, smoothed by 4x4 samples a
// pixel: the triangles centred on the lower-case letters (where a face puts
// its arrows and triangles), the file symbols on the capitals, each stand-in
// as wide as the replacement character.
void paint_shapes(AtlasState& s, ImFontAtlas& atlas) {
  for (const ShapeGlyph& g : s.shapes) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(g.rect);
    auto* glyph = const_cast<ImFontGlyph*>(g.font->FindGlyphNoFallback(g.c));
    if (!r->IsPacked() || glyph == nullptr) continue;
    const float w = r->Width, h = r->Height;
    auto put = [&](int x, int y, unsigned char alpha) {
      const std::size_t at = static_cast<std::size_t>(r->Y + y) * static_cast<std::size_t>(atlas.TexWidth) + r->X + x;
      if (atlas.TexPixelsAlpha8 != nullptr) atlas.TexPixelsAlpha8[at] = alpha;
      if (atlas.TexPixelsRGBA32 != nullptr) atlas.TexPixelsRGBA32[at] = IM_COL32(255, 255, 255, alpha);
    };
    if (g.from_face) {
      // The face's glyph, on the text's baseline.
      const FaceGlyph& f = *g.from_face;
      for (int y = 0; y < std::min<int>(r->Height, f.h); ++y)
        for (int x = 0; x < std::min<int>(r->Width, f.w); ++x) put(x, y, f.ink[static_cast<std::size_t>(y) * f.w + x]);
      glyph->Y0 = std::round(g.font->Ascent) - static_cast<float>(f.top);
    } else if (g.shape) {
      for (int y = 0; y < r->Height; ++y) {
        for (int x = 0; x < r->Width; ++x) {
          int n = 0;
          for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx)
              n += inside_shape(*g.shape, x + (sx + 0.5f) / 4.0f, y + (sy + 0.5f) / 4.0f, w, h) ? 1 : 0;
          put(x, y, static_cast<unsigned char>(std::min(255, n * 16)));
        }
      }
      const bool file_symbol = g.stands_for != 0;
      const ImFontGlyph* letter = g.font->FindGlyphNoFallback(file_symbol ? 'H' : 'x');
      const float middle = letter != nullptr ? (letter->Y0 + letter->Y1) / 2
                                             : g.font->Ascent - g.font->FontSize * (file_symbol ? 0.31f : 0.23f);
      glyph->Y0 = std::round(middle - h / 2);
    }
    glyph->Y1 = glyph->Y0 + h;
    if (g.stands_for > IM_UNICODE_CODEPOINT_MAX) {
      const ImFontGlyph* replacement = g.font->FindGlyphNoFallback(IM_UNICODE_CODEPOINT_INVALID);
      glyph->AdvanceX = replacement != nullptr ? replacement->AdvanceX : g.font->FallbackAdvanceX;
      if (g.c < g.font->IndexAdvanceX.Size) g.font->IndexAdvanceX[g.c] = glyph->AdvanceX;
    }
    glyph->X0 = std::round((glyph->AdvanceX - w) / 2);
    glyph->X1 = glyph->X0 + w;
  }
  s.shapes.clear();
}

std::vector<ImWchar> merged(const std::vector<ImWchar>& base, const CharSet& a, const CharSet* b = nullptr) {
  CharSet all(base.begin(), base.end());
  all.insert(a.begin(), a.end());
  if (b != nullptr) all.insert(b->begin(), b->end());
  return {all.begin(), all.end()};
}

void note_char(AtlasState& s, const FontKey& key, ImWchar c) {
  if (s.wanted[key].insert(c).second) s.stale = true;
}

// The code point of the four-byte UTF-8 sequence at `p`, or 0 when the
// bytes there are not one.
char32_t decode_utf8_4(const char* p, const char* end) {
  if (end - p < 4) return 0;
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i])); };
  if ((b(0) & 0xF8) != 0xF0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
  const char32_t c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return c >= 0x10000 && c <= 0x10FFFF ? c : 0;
}

// Calls `f` with each character of `text` beyond ASCII that the atlas can
// hold: the toolkit's (up to U+FFFF) and, for one beyond them, its
// stand-in; an ASCII text costs one pass over its bytes.
template <class F>
void for_each_wide(const char* p, const char* end, F f) {
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  while (p < end) {
    unsigned int c = 0;
    const int n = std::max(ImTextCharFromUtf8(&c, p, end), 1);
    const ImWchar stand_in = n == 4 ? stand_in_of(decode_utf8_4(p, end)) : 0;
    p += n;
    if (stand_in != 0) {
      f(stand_in);
    } else if (c >= 0x80 && c <= IM_UNICODE_CODEPOINT_MAX) {
      f(static_cast<ImWchar>(c));
    }
  }
}
template <class F>
void for_each_wide(std::string_view text, F f) {
  for_each_wide(text.data(), text.data() + text.size(), f);
}

bool has_glyph(const ImFont* font, ImWchar c) {
  return c < font->IndexLookup.Size && font->IndexLookup.Data[c] != static_cast<ImWchar>(-1);
}

ImFont* nearest_baked(const AtlasState& s, int family, int key) {
  for (int d = 1; d <= kMaxHalfPx; ++d) {
    if (key - d >= 0 && s.baked[family][key - d]) return s.baked[family][key - d];
    if (key + d <= kMaxHalfPx && s.baked[family][key + d]) return s.baked[family][key + d];
  }
  const int f = family % kTurnedSlot;
  return s.widget[f] ? s.widget[f] : s.widget[0];
}

// A character `font` lacks was drawn: the next atlas gives it one. Fonts of
// another atlas or context are left alone.
void note_missing(AtlasState& s, const ImFont* font, ImWchar c) {
  if (!built_for_current()) return;
  for (const auto& [f, key] : s.keys) {
    if (f != font) continue;
    if (key.first < kTurnedSlot && key.second == widget_key()) {
      if (s.user.insert(c).second) s.stale = true;
    } else {
      note_char(s, key, c);
    }
    return;
  }
}

int glyph_count(const ImFontAtlas& atlas) {
  int n = 0;
  for (const ImFont* f : atlas.Fonts) n += f->Glyphs.Size;
  return n;
}

// Every text drawn passes here (see the toolkit's text entry points below):
// notes each character `font` lacks. True when the text may hold a
// character beyond the toolkit's that a stand-in draws.
bool note_drawn_text(const ImFont* font, const char* p, const char* end) {
  bool stand_in = false;
  AtlasState* s = nullptr;
  for_each_wide(p, end, [&](ImWchar c) {
    stand_in = stand_in || (c >= 0xE000 && c <= 0xF8FF);  // a private use character: maybe a stand-in
    if (font == nullptr || has_glyph(font, c)) return;
    if (s == nullptr) s = &state();
    note_missing(*s, font, c);
  });
  return stand_in;
}

// The text with each character a stand-in draws replaced by its stand-in.
const std::string& with_stand_ins(const char* p, const char* end) {
  static std::string out;  // UI thread only; keeps its room
  out.clear();
  while (p < end) {
    unsigned int c = 0;
    const int n = std::max(ImTextCharFromUtf8(&c, p, end), 1);
    const ImWchar stand_in = n == 4 ? stand_in_of(decode_utf8_4(p, end)) : 0;
    if (stand_in != 0) {
      out += static_cast<char>(0xE0 | (stand_in >> 12));
      out += static_cast<char>(0x80 | ((stand_in >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (stand_in & 0x3F));
    } else {
      out.append(p, static_cast<std::size_t>(n));
    }
    p += n;
  }
  return out;
}

}  // namespace

std::string_view font_family_name(FontFamily family) {
  switch (family) {
    case FontFamily::Proportional: return "proportional";
    case FontFamily::Bold: return "bold";
    case FontFamily::Monospace: return "monospace";
  }
  return "proportional";
}

std::span<const FontCandidate> regular_font_candidates() { return kRegular; }
std::span<const FontCandidate> bold_font_candidates() { return kBold; }
std::span<const FontCandidate> hangul_font_candidates() { return kHangul; }
std::span<const FontCandidate> symbol_font_candidates() { return kSymbols; }

FontDefinitions default_font_definitions() {
  FontDefinitions d;
  d.font_data[kToolkitDefault] = FontData{};
  d.families["proportional"] = {kToolkitDefault};
  d.families["monospace"] = {kToolkitDefault};
  return d;
}

std::optional<FontData> read_first_font_file(std::span<const FontCandidate> candidates) {
  if (std::getenv("OSTREL_NO_SYSTEM_FONTS") != nullptr) return std::nullopt;
  for (const FontCandidate& c : candidates) {
    const std::string path(c.path);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxFontFileBytes) continue;
    auto bytes = read_capped(path, ec ? 0 : size);
    if (!bytes) continue;
    return FontData{std::make_shared<const std::vector<unsigned char>>(std::move(*bytes)), c.face};
  }
  return std::nullopt;
}

FontDefinitions load_system_fonts() {
  FontDefinitions d = default_font_definitions();
  // A face found is stored by name and put in front of the family's list.
  auto in_front = [&](std::span<const FontCandidate> candidates, const char* name, const char* family) {
    auto face = read_first_font_file(candidates);
    if (!face) return false;
    d.font_data[name] = std::move(*face);
    auto& list = d.families[family];
    list.insert(list.begin(), name);
    return true;
  };
  d.families["bold"] = d.families["proportional"];
  const bool regular = in_front(regular_font_candidates(), "system-regular", "proportional");
  if (!in_front(bold_font_candidates(), "system-bold", "bold") && regular) {
    auto& bold = d.families["bold"];
    bold.insert(bold.begin(), "system-regular");
  }
  // The monospace family keeps the toolkit's own face; it only gains the
  // Korean fallback below.
  if (auto hangul = read_first_font_file(hangul_font_candidates())) {
    d.font_data["system-hangul"] = std::move(*hangul);
    for (auto& [family, list] : d.families) list.push_back("system-hangul");
  }
  // In no family: only the stand-ins take their glyphs from it.
  if (auto symbols = read_first_font_file(symbol_font_candidates())) d.font_data[kSymbolsFont] = std::move(*symbols);
  return d;
}

void install_font_definitions(FontDefinitions definitions) {
  AtlasState& s = state();
  s.forget_faces();  // they point into the faces replaced
  s.definitions = std::move(definitions);
  s.maps.clear();
  // Characters no face had may be in the new ones.
  std::erase_if(s.stand_ins, [](const auto& entry) { return entry.second == 0; });
  s.stale = true;
}

std::uint16_t glyph_stand_in(char32_t c) { return stand_in_of(c); }

void set_interface_font_scale(float scale) {
  AtlasState& s = state();
  if (!(scale > 0.0f) || !std::isfinite(scale) || scale == s.scale) return;
  // The sizes wanted so far, with their characters, at their new pixel
  // sizes: the first frame at the new scale need not ask for them again.
  std::map<FontKey, CharSet> moved;
  for (auto& [key, chars] : s.wanted) {
    CharSet& to = moved[{key.first, size_key(key_points(key.second, s.scale) * scale)}];
    to.merge(chars);
  }
  s.wanted = std::move(moved);
  s.scale = scale;
  s.stale = true;
}

bool font_atlas_stale() { return state().stale; }

void build_font_atlas(ImFontAtlas& atlas) {
  AtlasState& s = state();
  const auto started = std::chrono::steady_clock::now();
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (ctx != nullptr) watch_context(*ctx);
  atlas.Clear();
  s.ranges.clear();
  s.baked = {};
  s.widget = {};
  s.keys.clear();
  s.shapes.clear();
  s.in_atlas = s.definitions;
  const int wk = widget_key();
  for (FontFamily f : kFontFamilies) s.wanted[{static_cast<int>(f), wk}];
  const BaseSets& base = base_sets();
  for (const auto& [key, chars] : s.wanted) {
    const auto [slot, half] = key;
    const int family = slot % kTurnedSlot;
    const bool is_widget = half == wk && slot < kTurnedSlot;
    const float px = is_widget ? kInterfaceSize * s.scale : static_cast<float>(half) / 2.0f;
    const std::vector<ImWchar>& b = !is_widget ? (half > kExactHalfPx ? base.large : base.painter)
                                    : family == 0 ? base.menus
                                                  : base.widget;
    const std::vector<ImWchar> all = merged(b, chars, is_widget ? &s.user : nullptr);
    s.baked[slot][half] = add_family_font(s, atlas, static_cast<FontFamily>(family), px, all, slot >= kTurnedSlot);
  }
  // The faces' own hinting: it snaps thin strokes (the minus of a 9-pixel
  // "-3.0") to whole pixels, where the light mode leaves them faint.
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;
  if (!atlas.Build()) {
    // Too much for one texture: the widgets' faces alone, then the toolkit's.
    platform::log_warn(kTarget, "the font atlas could not be built; only the interface size is kept");
    atlas.Clear();
    s.ranges.clear();
    s.baked = {};
    s.shapes.clear();
    for (FontFamily f : kFontFamilies)
      s.baked[static_cast<int>(f)][wk] = add_family_font(s, atlas, f, kInterfaceSize * s.scale, base.menus);
    if (!atlas.Build()) {
      atlas.Clear();
      s.baked = {};
      s.shapes.clear();
      for (FontFamily f : kFontFamilies) s.baked[static_cast<int>(f)][wk] = atlas.AddFontDefault();
      atlas.FontBuilderIO = nullptr;
      atlas.Build();
    }
  }
  paint_shapes(s, atlas);
  // Baked at their point size times the scale, drawn at their point size:
  // the frame's framebuffer scale maps them back to pixels one to one.
  s.built_scale = s.scale;
  for (ImFont* f : atlas.Fonts) f->Scale = 1.0f / s.scale;
  for (int f = 0; f < kFontSlots; ++f)
    for (int half = 0; half <= kMaxHalfPx; ++half)
      if (s.baked[f][half] != nullptr) s.keys.emplace_back(s.baked[f][half], FontKey{f, half});
  for (FontFamily f : kFontFamilies) s.widget[static_cast<int>(f)] = s.baked[static_cast<int>(f)][wk];
  if (ctx != nullptr && ImGui::GetIO().Fonts == &atlas) ImGui::GetIO().FontDefault = s.widget[0];
  s.atlas = &atlas;
  s.stale = false;
  platform::log_debug(kTarget, fmt::format("font atlas: {} fonts, {} glyphs, {}x{} pixels ({} KiB as RGBA), built in {} ms",
                                           atlas.Fonts.Size, glyph_count(atlas), atlas.TexWidth, atlas.TexHeight,
                                           atlas.TexWidth * atlas.TexHeight * 4 / 1024,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
}

ImFont* font_of(FontFamily family) {
  if (!built_for_current()) return nullptr;
  const AtlasState& s = state();
  ImFont* f = s.widget[static_cast<std::size_t>(family)];
  return f != nullptr ? f : s.widget[0];
}

namespace {

SizedFont font_in_slot(FontFamily family, int fam, float size, std::string_view text) {
  if (!built_for_current()) return {ImGui::GetCurrentContext() != nullptr ? ImGui::GetFont() : nullptr, size};
  AtlasState& s = state();
  if (!(size > 0.0f) || !std::isfinite(size)) return {font_of(family), size};
  const int key = size_key(size * s.scale);
  ImFont* font = s.baked[fam][key];
  const bool baked = font != nullptr;
  if (!baked) {
    if (s.wanted.try_emplace({fam, key}).second) s.stale = true;
    font = nearest_baked(s, fam, key);
  }
  // Non-ASCII characters the face lacks go into the next atlas.
  for_each_wide(text, [&](ImWchar c) {
    if (!baked || font->FindGlyphNoFallback(c) == nullptr) note_char(s, {fam, key}, c);
  });
  // Sizes baked as asked are drawn at the baked size, pixel for pixel.
  const float drawn = baked && key <= kExactHalfPx ? font->FontSize / s.built_scale : size;
  return {font, drawn};
}

}  // namespace

SizedFont sized_font(FontFamily family, float size, std::string_view text) {
  return font_in_slot(family, static_cast<int>(family), size, text);
}

SizedFont turned_font(FontFamily family, float size, std::string_view text) {
  return font_in_slot(family, kTurnedSlot + static_cast<int>(family), size, text);
}

void adopt_font_atlas(ImGuiContext& context) {
  AtlasState& s = state();
  watch_context(context);
  if (s.atlas != nullptr && context.IO.Fonts == s.atlas && s.widget[0] != nullptr) context.IO.FontDefault = s.widget[0];
}

void note_user_text(std::string_view text) {
  AtlasState& s = state();
  for_each_wide(text, [&](ImWchar c) {
    if (!s.user.insert(c).second) return;
    for (ImFont* f : s.widget)
      if (f == nullptr || f->FindGlyphNoFallback(c) == nullptr) s.stale = true;
  });
}

void note_session_texts(const model::Session& s) {
  note_user_text(s.name);
  note_user_text(s.comments);
  for (const auto& t : s.tracks) {
    note_user_text(t.name);
    note_user_text(t.comments);
    for (const auto& p : t.playlists) {
      note_user_text(p.name);
      for (const auto& c : p.clips) note_user_text(c.name);
    }
  }
  for (const auto& src : s.sources) {
    note_user_text(src.name);
    note_user_text(src.path);
  }
  for (const auto& v : s.videos) {
    note_user_text(v.name);
    note_user_text(v.path);
  }
  for (const auto& b : s.busses) note_user_text(b.name);
  for (const auto& o : s.outputs) note_user_text(o.name);
  for (const auto& m : s.markers) {
    note_user_text(m.name);
    note_user_text(m.comments);
  }
  for (const auto& g : s.groups) note_user_text(g.name);
}


// ---- the toolkit's text entry points ----
// The link wraps the draw list's two AddText members (see the library's
// CMakeLists.txt): every text the toolkit's widgets or our painters draw
// passes here on its way into a draw list, so a character drawn with a face
// that lacks it reaches the next atlas, whatever the text's source.

void real_add_text(ImDrawList* list, const ImFont* font, float size, const ImVec2& pos, ImU32 col, const char* begin,
                   const char* end, float wrap_width, const ImVec4* clip)
    __asm__("__real__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4");
void wrapped_add_text(ImDrawList* list, const ImFont* font, float size, const ImVec2& pos, ImU32 col,
                      const char* begin, const char* end, float wrap_width, const ImVec4* clip)
    __asm__("__wrap__ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4");
void wrapped_add_text_current(ImDrawList* list, const ImVec2& pos, ImU32 col, const char* begin, const char* end)
    __asm__("__wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_");

namespace {

// The toolkit puts a text on whole points (it floors the position); at a
// fractional number of pixels a point that falls between pixels and blurs
// glyphs baked for whole pixels. The text's vertices move together by less
// than a pixel so that it starts on one.
void snap_text_to_pixels(ImDrawList* list, int first_vertex, const ImVec2& pos) {
  if (first_vertex >= list->VtxBuffer.Size || ImGui::GetCurrentContext() == nullptr) return;
  const ImVec2 k = ImGui::GetIO().DisplayFramebufferScale;
  auto offset = [](float p, float scale) {
    if (!(scale > 0.0f) || scale == std::floor(scale)) return 0.0f;  // whole points are whole pixels
    const float px = std::floor(p) * scale;
    return (std::round(px) - px) / scale;
  };
  const float dx = offset(pos.x, k.x), dy = offset(pos.y, k.y);
  if (dx == 0.0f && dy == 0.0f) return;
  for (int i = first_vertex; i < list->VtxBuffer.Size; ++i) {
    list->VtxBuffer.Data[i].pos.x += dx;
    list->VtxBuffer.Data[i].pos.y += dy;
  }
}

}  // namespace

void wrapped_add_text(ImDrawList* list, const ImFont* font, float size, const ImVec2& pos, ImU32 col,
                      const char* begin, const char* end, float wrap_width, const ImVec4* clip) {
  if (begin == nullptr) return real_add_text(list, font, size, pos, col, begin, end, wrap_width, clip);
  if (end == nullptr) end = begin + std::strlen(begin);
  const int first_vertex = list->VtxBuffer.Size;
  if (note_drawn_text(font != nullptr ? font : list->_Data->Font, begin, end)) {
    const std::string& text = with_stand_ins(begin, end);
    real_add_text(list, font, size, pos, col, text.data(), text.data() + text.size(), wrap_width, clip);
  } else {
    real_add_text(list, font, size, pos, col, begin, end, wrap_width, clip);
  }
  snap_text_to_pixels(list, first_vertex, pos);
}

// The member without a font draws with the list's current one, as the
// member with a null font does.
void wrapped_add_text_current(ImDrawList* list, const ImVec2& pos, ImU32 col, const char* begin, const char* end) {
  wrapped_add_text(list, nullptr, 0.0f, pos, col, begin, end, 0.0f, nullptr);
}

}  // namespace ostrel::ui_shell
