#pragma once
// Where a frame drew the replacement glyph instead of a character's own: for
// tests that build frames with the GUI toolkit (they link it; nothing else
// here does).
#include <imgui.h>

#include <set>
#include <utility>

namespace ostrel::test {

// The atlas places of every font's replacement glyph.
inline std::set<std::pair<float, float>> fallback_glyph_uvs() {
  std::set<std::pair<float, float>> fallback;
  for (const ImFont* f : ImGui::GetIO().Fonts->Fonts)
    if (f->FallbackGlyph) fallback.insert({f->FallbackGlyph->U0, f->FallbackGlyph->V0});
  return fallback;
}

// Vertices of `dd` that carry any font's replacement glyph.
inline int fallback_vertices(const ImDrawData& dd) {
  const auto fallback = fallback_glyph_uvs();
  int n = 0;
  for (int l = 0; l < dd.CmdListsCount; ++l)
    for (const ImDrawVert& v : dd.CmdLists[l]->VtxBuffer) n += fallback.contains({v.uv.x, v.uv.y}) ? 1 : 0;
  return n;
}

}  // namespace ostrel::test
