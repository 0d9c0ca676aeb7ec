/*
 * Draws a scroll bar thumb in a column beside a scrollable area and turns clicks and drags there
 * into a new scroll offset. scroll_gutter drives it: the area's extents give the thumb, ImGui's
 * button behaviour gives the pointer's action, and the resulting offset is set on the window with
 * the area's id. The geometry and colour helpers work from their arguments alone; the one shared
 * state is the atomic theme flag.
 */
#include "ostrel/ui_shell/scroll_gutter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

namespace ostrel::ui_shell {

namespace {

std::atomic<bool> g_light_theme{false};

}  // namespace

std::optional<GutterThumb> gutter_thumb(const ScrollAreaOutput& a) {
  const float v = a.inner_bottom - a.inner_top;
  const float h = a.content_height;
  // Content that exceeds the view by half a pixel or less gets no thumb, which also keeps
  // max_offset above zero for the division below. The negated form turns away NaN too.
  if (!(v + 0.5f < h)) return std::nullopt;
  GutterThumb t;
  // A view of 200 over content of 800 gives a length of 50 and a max_offset of 600; offset 300
  // then puts the top 75 below the view's top.
  t.length = std::max(v * v / h, 20.0f);
  t.max_offset = h - v;
  t.top = a.inner_top + (v - t.length) * a.offset / t.max_offset;
  t.bottom = t.top + t.length;
  return t;
}

std::optional<float> gutter_offset(const ScrollAreaOutput& a, const GutterThumb& t, const GutterInput& in) {
  const float v = a.inner_bottom - a.inner_top;
  float next = a.offset;
  if (in.dragged) {
    // Scales thumb travel to content travel: in a view of 200 over 800, one pixel scrolls 600 /
    // 150 = 4. The minimum of 1 covers views no taller than the thumb.
    next += in.drag_dy * t.max_offset / std::max(v - t.length, 1.0f);
  } else if (in.clicked && in.pointer_y) {
    // A click above the thumb pages up, below it pages down; on it, nothing.
    if (t.top > *in.pointer_y) next -= v;
    else if (t.bottom < *in.pointer_y) next += v;
  } else {
    return std::nullopt;
  }
  return std::clamp(next, 0.0f, t.max_offset);
}

std::array<std::uint8_t, 3> gutter_thumb_color(bool light, bool hot) {
  std::array<std::uint8_t, 3> c = light ? std::array<std::uint8_t, 3>{200, 203, 208} : std::array<std::uint8_t, 3>{78, 78, 80};
  // Blends a tenth of white in, and the extra 0.5 rounds the truncating cast: 78 becomes 96.
  if (hot)
    for (auto& ch : c)
      ch = static_cast<std::uint8_t>(std::min(std::max(0.9f * static_cast<float>(ch) + 25.5f + 0.5f, 0.0f), 255.0f));
  return c;
}

bool light_theme_applied() { return g_light_theme.load(std::memory_order_relaxed); }
void set_light_theme_applied(bool light) { g_light_theme.store(light, std::memory_order_relaxed); }

void scroll_gutter(float left, float right, const ScrollAreaOutput& area) {
  const auto thumb = gutter_thumb(area);
  if (!thumb) return;
  const ImGuiID id = ImHashStr("gutter", 0, area.id);
  const ImRect bb(ImVec2(left, area.inner_top), ImVec2(right, area.inner_bottom));
  // Registered without taking layout room: the panel places the column.
  if (!ImGui::ItemAdd(bb, id, nullptr, ImGuiItemFlags_NoNav)) return;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
  const auto rgb = gutter_thumb_color(light_theme_applied(), hovered || held);
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(left + 2.0f, thumb->top), ImVec2(right - 2.0f, thumb->bottom),
                                            IM_COL32(rgb[0], rgb[1], rgb[2], 255), 3.0f);
  const ImGuiIO& io = ImGui::GetIO();
  GutterInput in;
  // The frame of the press itself is not a drag, so it can page; later frames follow the mouse.
  in.dragged = held && !clicked;
  in.drag_dy = io.MouseDelta.y;
  in.clicked = clicked;
  if (ImGui::IsMousePosValid()) in.pointer_y = io.MousePos.y;
  if (auto next = gutter_offset(area, *thumb, in)) {
    if (ImGuiWindow* w = ImGui::FindWindowByID(area.id)) ImGui::SetScrollY(w, *next);
  }
}

}  // namespace ostrel::ui_shell
