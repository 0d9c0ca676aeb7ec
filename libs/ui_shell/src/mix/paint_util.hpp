#pragma once
// Toolkit-side helpers of the mixer's painters (kept out of the public
// headers): colour conversion, text with a family and size, item rects.
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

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
// The pointer movement a drag of the held item `id` counts this frame. The
// toolkit reports a drag only once the pointer has moved `threshold` points
// from the press (below 0: its own drag threshold); on that frame all the
// movement since the press counts, after it each frame's own, so that a drag
// counts from the press. Kept in the current window's per-widget memory.
inline ImVec2 drag_motion_from_press(ImGuiID id, bool held, float threshold = -1.0f) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID counting = ImHashStr("drag-counting", 0, id);
  if (!held || ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    st->SetBool(counting, false);
    return ImVec2(0, 0);
  }
  if (!ImGui::IsMouseDragging(ImGuiMouseButton_Left, threshold)) return ImVec2(0, 0);
  const ImGuiIO& io = ImGui::GetIO();
  if (st->GetBool(counting, false)) return io.MouseDelta;
  st->SetBool(counting, true);
  return ImVec2(io.MousePos.x - io.MouseClickedPos[0].x, io.MousePos.y - io.MouseClickedPos[0].y);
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

}  // namespace ostrel::ui_shell::mix
