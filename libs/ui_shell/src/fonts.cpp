#include "ostrel/ui_shell/fonts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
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
// The toolkit's only built-in face is a 13-pixel bitmap design, so the
// monospace family takes the system's monospaced face in front of it.
constexpr FontCandidate kMono[] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0},
    {"/usr/share/fonts/TTF/DejaVuSansMono.ttf", 0},
    {"/usr/share/fonts/dejavu/DejaVuSansMono.ttf", 0},
    {"/usr/share/fonts/dejavu-sans-mono-fonts/DejaVuSansMono.ttf", 0},
    {"/usr/local/share/fonts/dejavu/DejaVuSansMono.ttf", 0},
    {"/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf", 0},
    {"/usr/share/fonts/liberation-mono-fonts/LiberationMono-Regular.ttf", 0},
};

constexpr const char* kToolkitDefault = "toolkit-default";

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

int size_key(float size) {
  const int half = static_cast<int>(std::lround(static_cast<double>(size) * 2.0));
  if (half <= kExactHalfPx) return std::max(half, 2);
  for (int s : kLargeSteps)
    if (half <= s) return s;
  return kMaxHalfPx;
}

using CharSet = std::set<ImWchar>;

struct AtlasState {
  FontDefinitions definitions = default_font_definitions();
  FontDefinitions in_atlas;  // the faces the built atlas points into
  float scale = 1.0f;
  bool stale = true;
  // Every font wanted, (family, half pixels), with the characters noted
  // for it beyond the base set.
  std::map<std::pair<int, int>, CharSet> wanted;
  // Characters of user texts, for the widgets' faces.
  CharSet user;
  // The atlas built last, valid while its context lives.
  ImGuiContext* context = nullptr;
  std::array<std::array<ImFont*, kMaxHalfPx + 1>, 3> baked{};
  std::array<ImFont*, 3> widget{};
  std::deque<ImVector<ImWchar>> ranges;  // the built fonts point into these
  // Character maps of the faces, to hand each face only what it adds.
  std::map<std::string, std::optional<stbtt_fontinfo>> maps;
};

AtlasState& state() {
  static AtlasState s;  // UI thread only
  return s;
}

int widget_key() { return size_key(kInterfaceSize * state().scale); }

bool built_for_current() {
  const AtlasState& s = state();
  return s.context != nullptr && s.context == ImGui::GetCurrentContext();
}

void on_context_shutdown(ImGuiContext*, ImGuiContextHook*) {
  AtlasState& s = state();
  s.context = nullptr;
  s.baked = {};
  s.widget = {};
  s.stale = true;
}

// The base characters. The widgets' faces hold Latin-1, punctuation and
// arrows, the replacement character and what the program's own texts use
// (the Chinese menu names only in the proportional face, which the menus
// use); the faces of other sizes hold ASCII and the program's symbols, and
// take further characters as texts ask for them.
struct BaseSets {
  std::vector<ImWchar> painter, widget, menus, ascii;
};
const BaseSets& base_sets() {
  static const BaseSets sets = [] {
    CharSet painter, widget, cjk;
    for (ImWchar c = 0x20; c < 0x7F; ++c) painter.insert(c);
    painter.insert(IM_UNICODE_CODEPOINT_INVALID);
    const std::string texts = program_texts();
    for (const char* p = texts.data(); p < texts.data() + texts.size();) {
      unsigned int c = 0;
      const int n = ImTextCharFromUtf8(&c, p, texts.data() + texts.size());
      p += std::max(n, 1);
      if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX) continue;
      (c < 0x2E80 ? painter : cjk).insert(static_cast<ImWchar>(c));
    }
    widget = painter;
    auto range = [&](ImWchar a, ImWchar b) {
      for (unsigned c = a; c <= b; ++c) widget.insert(static_cast<ImWchar>(c));
    };
    range(0xA0, 0xFF);
    range(0x2010, 0x2027);
    range(0x2190, 0x21FF);
    range(0x23F4, 0x23F7);
    BaseSets out;
    out.painter.assign(painter.begin(), painter.end());
    out.widget.assign(widget.begin(), widget.end());
    widget.insert(cjk.begin(), cjk.end());
    out.menus.assign(widget.begin(), widget.end());
    for (ImWchar c = 0x20; c < 0x7F; ++c) out.ascii.push_back(c);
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

// Adds one font of the family at `px` pixels holding `chars`: its first face
// takes what it has, each later one only what it adds. Returns the font.
ImFont* add_family_font(AtlasState& s, ImFontAtlas& atlas, FontFamily family, float px,
                        const std::vector<ImWchar>& chars) {
  std::vector<std::string> names;
  if (auto it = s.definitions.families.find(std::string(font_family_name(family))); it != s.definitions.families.end())
    names = it->second;
  else if (auto p = s.definitions.families.find("proportional"); p != s.definitions.families.end())
    names = p->second;
  std::erase_if(names, [&](const std::string& n) { return !s.definitions.font_data.contains(n); });
  ImFont* font = nullptr;
  std::vector<ImWchar> left = chars;
  for (const std::string& name : names) {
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
    cfg.MergeMode = font != nullptr;
    cfg.FontNo = static_cast<int>(data.face);
    cfg.SizePixels = px;
    // The first face gets every character: it leaves out what it lacks.
    cfg.GlyphRanges = ranges_of(s, font == nullptr ? chars : take);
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
  return font;
}

std::vector<ImWchar> merged(const std::vector<ImWchar>& base, const CharSet& a, const CharSet* b = nullptr) {
  CharSet all(base.begin(), base.end());
  all.insert(a.begin(), a.end());
  if (b != nullptr) all.insert(b->begin(), b->end());
  return {all.begin(), all.end()};
}

void note_char(AtlasState& s, const std::pair<int, int>& key, ImWchar c) {
  if (s.wanted[key].insert(c).second) s.stale = true;
}

// Calls `f` with each character of `text` beyond ASCII that the toolkit
// holds (up to U+FFFF); an ASCII text costs one pass over its bytes.
template <class F>
void for_each_wide(std::string_view text, F f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  while (p < end) {
    unsigned int c = 0;
    p += std::max(ImTextCharFromUtf8(&c, p, end), 1);
    if (c >= 0x80 && c <= IM_UNICODE_CODEPOINT_MAX) f(static_cast<ImWchar>(c));
  }
}

ImFont* nearest_baked(const AtlasState& s, int family, int key) {
  for (int d = 1; d <= kMaxHalfPx; ++d) {
    if (key - d >= 0 && s.baked[family][key - d]) return s.baked[family][key - d];
    if (key + d <= kMaxHalfPx && s.baked[family][key + d]) return s.baked[family][key + d];
  }
  return s.widget[family] ? s.widget[family] : s.widget[0];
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

std::u32string_view drawn_symbols() {
  // Submenu and disclosure arrows, check and favourite marks, the minus sign
  // of gains, the infinity of unlimited values, the command key of shortcut
  // texts, dashes, ellipsis, arrows and the transport symbols.
  return U"\u203A\u25B8\u2714\u2605\u2212\u221E\u2318\u2014\u2013\u2026\u2190\u2191\u2192\u2193\u25B6\u25A0\u25CF";
}

std::span<const FontCandidate> regular_font_candidates() { return kRegular; }
std::span<const FontCandidate> bold_font_candidates() { return kBold; }
std::span<const FontCandidate> hangul_font_candidates() { return kHangul; }
std::span<const FontCandidate> monospace_font_candidates() { return kMono; }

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
  (void)in_front(monospace_font_candidates(), "system-mono", "monospace");
  if (auto hangul = read_first_font_file(hangul_font_candidates())) {
    d.font_data["system-hangul"] = std::move(*hangul);
    for (auto& [family, list] : d.families) list.push_back("system-hangul");
  }
  return d;
}

void install_font_definitions(FontDefinitions definitions) {
  AtlasState& s = state();
  s.definitions = std::move(definitions);
  s.maps.clear();
  s.stale = true;
}

void set_interface_font_scale(float scale) {
  AtlasState& s = state();
  if (!(scale > 0.0f) || !std::isfinite(scale) || scale == s.scale) return;
  s.scale = scale;
  s.stale = true;
}

bool font_atlas_stale() { return state().stale; }

void build_font_atlas(ImFontAtlas& atlas) {
  AtlasState& s = state();
  const auto started = std::chrono::steady_clock::now();
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (ctx != nullptr && s.context != ctx) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = on_context_shutdown;
    ImGui::AddContextHook(ctx, &hook);
  }
  atlas.Clear();
  s.ranges.clear();
  s.baked = {};
  s.widget = {};
  s.in_atlas = s.definitions;
  const int wk = widget_key();
  for (FontFamily f : kFontFamilies) s.wanted[{static_cast<int>(f), wk}];
  const BaseSets& base = base_sets();
  for (const auto& [key, chars] : s.wanted) {
    const auto [family, half] = key;
    const bool is_widget = half == wk;
    const float px = is_widget ? kInterfaceSize * s.scale : static_cast<float>(half) / 2.0f;
    const std::vector<ImWchar>& b = !is_widget ? (half > kExactHalfPx ? base.ascii : base.painter)
                                    : family == 0 ? base.menus : base.widget;
    const std::vector<ImWchar> all = merged(b, chars, is_widget ? &s.user : nullptr);
    s.baked[family][half] = add_family_font(s, atlas, static_cast<FontFamily>(family), px, all);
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
    for (FontFamily f : kFontFamilies)
      s.baked[static_cast<int>(f)][wk] = add_family_font(s, atlas, f, kInterfaceSize * s.scale, base.menus);
    if (!atlas.Build()) {
      atlas.Clear();
      s.baked = {};
      for (FontFamily f : kFontFamilies) s.baked[static_cast<int>(f)][wk] = atlas.AddFontDefault();
      atlas.FontBuilderIO = nullptr;
      atlas.Build();
    }
  }
  for (FontFamily f : kFontFamilies) s.widget[static_cast<int>(f)] = s.baked[static_cast<int>(f)][wk];
  if (ctx != nullptr && ImGui::GetIO().Fonts == &atlas) ImGui::GetIO().FontDefault = s.widget[0];
  s.context = ctx;
  s.stale = false;
  platform::log_debug(kTarget, fmt::format("font atlas: {} fonts, {}x{} pixels, built in {} ms", atlas.Fonts.Size,
                                           atlas.TexWidth, atlas.TexHeight,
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

SizedFont sized_font(FontFamily family, float size, std::string_view text) {
  if (!built_for_current()) return {ImGui::GetCurrentContext() != nullptr ? ImGui::GetFont() : nullptr, size};
  AtlasState& s = state();
  const int fam = static_cast<int>(family);
  if (!(size > 0.0f) || !std::isfinite(size)) return {font_of(family), size};
  const int key = size_key(size);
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
  const float drawn = baked && key <= kExactHalfPx ? font->FontSize : size;
  return {font, drawn};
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

}  // namespace ostrel::ui_shell
