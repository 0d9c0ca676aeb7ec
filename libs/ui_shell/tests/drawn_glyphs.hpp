#pragma once
// The glyphs a frame drew, read back from its draw lists: where each one
// lies, its colour, and which character it is (found by its place in the
// font atlas), so a test reads the texts on the screen as a person would.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace ostrel::ui_shell::test {

// One glyph drawn: its quad on the screen, its place in the atlas, colour.
struct Glyph {
  ImVec2 lo, hi, uv;
  ImU32 colour = 0;
  float cy() const { return (lo.y + hi.y) / 2; }
  float height() const { return hi.y - lo.y; }
};

// Every glyph quad of a draw list: four vertices in the order the text
// renderer writes them (top left, top right, bottom right, bottom left),
// textured from the atlas rather than its white pixel.
inline std::vector<Glyph> glyphs_of(const ImDrawList& dl) {
  std::vector<Glyph> out;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const auto& v = dl.VtxBuffer;
  for (int k = 0; k + 3 < v.Size; ++k) {
    const ImDrawVert &a = v[k], &b = v[k + 1], &c = v[k + 2], &d = v[k + 3];
    if (a.uv.x == white.x && a.uv.y == white.y) continue;
    if (a.uv.x == b.uv.x || a.uv.y != b.uv.y || c.uv.x != b.uv.x || d.uv.x != a.uv.x || d.uv.y != c.uv.y) continue;
    if (a.pos.y != b.pos.y || c.pos.y != d.pos.y || a.pos.x != d.pos.x || b.pos.x != c.pos.x) continue;
    if (!(b.pos.x > a.pos.x && d.pos.y > a.pos.y)) continue;
    out.push_back(Glyph{a.pos, c.pos, a.uv, a.col});
    k += 3;
  }
  return out;
}

// The glyphs of every window of the frame.
inline std::vector<Glyph> all_glyphs() {
  std::vector<Glyph> out;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (w->Active && w->DrawList) {
      auto g = glyphs_of(*w->DrawList);
      out.insert(out.end(), g.begin(), g.end());
    }
  return out;
}

template <class Rect>
std::vector<Glyph> glyphs_inside(const std::vector<Glyph>& all, const Rect& r) {
  std::vector<Glyph> out;
  for (const Glyph& g : all)
    if (g.lo.x >= r.left - 0.01f && g.hi.x <= r.right + 0.01f && g.lo.y >= r.top - 0.01f && g.hi.y <= r.bottom + 0.01f)
      out.push_back(g);
  return out;
}

// The glyphs a text draws: one per character but blanks.
inline std::size_t drawn_characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && c != ' ') ++n;
  }
  return n;
}

// `text` without its blanks, which draw no glyph.
inline std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// Where each glyph of the atlas lies in it: its font and its glyph record.
inline std::map<std::pair<float, float>, std::pair<const ImFont*, const ImFontGlyph*>> atlas_places() {
  std::map<std::pair<float, float>, std::pair<const ImFont*, const ImFontGlyph*>> at;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    for (const ImFontGlyph& g : f->Glyphs) at.emplace(std::pair{g.U0, g.V0}, std::pair{f, &g});
  return at;
}

// The characters of `glyphs` in the order drawn, as UTF-8 ("?" for a quad
// no font of the atlas has at that place).
inline std::string text_of(const std::vector<Glyph>& glyphs) {
  const auto at = atlas_places();
  std::string out;
  for (const Glyph& g : glyphs) {
    const auto found = at.find({g.uv.x, g.uv.y});
    const unsigned c = found == at.end() ? '?' : found->second.second->Codepoint;
    char buf[5] = {};
    ImTextCharToUtf8(buf, c);
    out += buf;
  }
  return out;
}

// The size a glyph was drawn at, in the units of its quad (the frame's
// points), and the size in pixels of the face it was baked in; none for a
// quad no font has.
struct DrawnSize {
  float size = 0.0f, baked = 0.0f;
};
inline std::optional<DrawnSize> drawn_size(const Glyph& glyph) {
  const auto at = atlas_places();
  const auto found = at.find({glyph.uv.x, glyph.uv.y});
  if (found == at.end()) return std::nullopt;
  const auto [font, g] = found->second;
  if (!(g->Y1 > g->Y0)) return std::nullopt;
  return DrawnSize{glyph.height() * font->FontSize / (g->Y1 - g->Y0), font->FontSize};
}

inline ImGuiWindow* window_named(std::string_view part) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find(part) != std::string_view::npos) return w;
  return nullptr;
}

}  // namespace ostrel::ui_shell::test
