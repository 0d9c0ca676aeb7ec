#pragma once
// Painting helpers the Edit window's pieces share (private to src/edit).
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <imgui.h>

#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/fonts.hpp"
#include "ostrel/ui_shell/mix/strip_paint.hpp"
#include "ostrel/ui_shell/theme.hpp"
#include "mix/paint_util.hpp"

namespace ostrel::ui_shell::edit_paint {

// Colours are written premultiplied (a translucent colour's channels are
// already scaled by its alpha); the toolkit blends straight alpha, so they
// are divided back on the way to it. Opaque colours pass unchanged.
inline ImU32 col(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  return mix::to_im(mix::Color{r, g, b, a});
}
inline ImU32 col(const std::array<std::uint8_t, 3>& c) { return IM_COL32(c[0], c[1], c[2], 255); }
inline ImU32 col(mix::Color c) { return mix::to_im(c); }
// (dark, light) by the theme in force.
inline ImU32 themed(ImU32 dark, ImU32 light) { return light_theme() ? light : dark; }

inline ImFont* family_font(FontFamily family) {
  ImFont* f = font_of(family);
  return f ? f : ImGui::GetFont();
}

enum class Align : std::uint8_t { Left, Center, Right };

inline ImVec2 text_size(FontFamily family, float size, std::string_view text) {
  return mix::text_size(family, size, text);
}

// Text at x (by the alignment) vertically centred on cy; `clip` limits it.
inline void text_at(ImDrawList* dl, FontFamily family, float size, float x, float cy, ImU32 colour,
                    std::string_view text, Align align = Align::Left, const ImVec4* clip = nullptr) {
  if (!dl || text.empty()) return;
  const auto [font, drawn] = mix::text_font(family, size, text);
  const ImVec2 sz = font->CalcTextSizeA(drawn, 1e9f, 0.0f, text.data(), text.data() + text.size());
  float left = x;
  if (align == Align::Center) left = x - sz.x * 0.5f;
  if (align == Align::Right) left = x - sz.x;
  dl->AddText(font, drawn, ImVec2(left, cy - sz.y * 0.5f), colour, text.data(), text.data() + text.size(), 0.0f,
              clip);
}

inline ImVec4 clip_of(const EditRect& r, ImDrawList* dl) {
  ImVec4 c(r.left, r.top, r.right, r.bottom);
  if (dl && !dl->_ClipRectStack.empty()) {
    const ImVec4& outer = dl->_ClipRectStack.back();
    c.x = std::max(c.x, outer.x);
    c.y = std::max(c.y, outer.y);
    c.z = std::min(c.z, outer.z);
    c.w = std::min(c.w, outer.w);
  }
  return c;
}

inline mix::Rect mix_rect(const EditRect& r) { return mix::Rect{r.left, r.top, r.right, r.bottom}; }
inline mix::Color mix_color(std::array<std::uint8_t, 3> c) { return mix::rgb(c[0], c[1], c[2]); }

}  // namespace ostrel::ui_shell::edit_paint
