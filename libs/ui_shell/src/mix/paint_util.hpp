#pragma once
// Toolkit-side helpers of the mixer's painters (kept out of the public
// headers): colour conversion, text with a family and size, item rects.
#include <string_view>

#include <imgui.h>

#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "painters/mesh_draw.hpp"

namespace ostrel::ui_shell::mix {

// The toolkit blends straight alpha: premultiplied channels are divided back.
inline ImU32 to_im(Color c) {
  if (c.a == 0) return 0;
  auto un = [&](std::uint8_t v) -> unsigned {
    const unsigned x = (static_cast<unsigned>(v) * 255u + c.a / 2u) / c.a;
    return x > 255u ? 255u : x;
  };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}
inline ImVec2 v2(float x, float y) { return ImVec2(x, y); }
inline ImVec2 tl(const Rect& r) { return ImVec2(r.x0, r.y0); }
inline ImVec2 br(const Rect& r) { return ImVec2(r.x1, r.y1); }
inline Rect from_im(const ImVec2& a, const ImVec2& b) { return Rect{a.x, a.y, b.x, b.y}; }

inline ImFont* family_font(FontFamily f) {
  ImFont* font = font_of(f);
  return font ? font : ImGui::GetFont();
}
// The face baked at `size` (see `sized_font`), or the toolkit's current one.
inline SizedFont text_font(FontFamily f, float size, std::string_view text) {
  SizedFont s = sized_font(f, size, text);
  if (!s.font) s.font = ImGui::GetFont();
  return s;
}
inline ImVec2 text_size(FontFamily f, float size, std::string_view text) {
  const SizedFont s = text_font(f, size, text);
  return s.font->CalcTextSizeA(s.size, 1e9f, 0.0f, text.data(), text.data() + text.size());
}
inline void draw_text(ImDrawList* dl, FontFamily f, float size, ImVec2 pos, Color c, std::string_view text,
                      const ImVec4* clip = nullptr) {
  const SizedFont s = text_font(f, size, text);
  dl->AddText(s.font, s.size, pos, to_im(c), text.data(), text.data() + text.size(), 0.0f, clip);
}
// Aligned text: ax/ay 0 = left/top, 0.5 = centre, 1 = right/bottom of `at`.
inline void draw_text_aligned(ImDrawList* dl, FontFamily f, float size, ImVec2 at, float ax, float ay, Color c,
                              std::string_view text) {
  const ImVec2 sz = text_size(f, size, text);
  draw_text(dl, f, size, ImVec2(at.x - sz.x * ax, at.y - sz.y * ay), c, text);
}

inline void hover_text(std::string_view text) {
  if (!text.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace ostrel::ui_shell::mix
