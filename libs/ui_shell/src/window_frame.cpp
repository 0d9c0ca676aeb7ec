#include "ostrel/ui_shell/window_frame.hpp"

#include <algorithm>
#include <vector>
#include <cmath>
#include <limits>

#include <imgui.h>
#include <imgui_internal.h>

#include "ostrel/ui_shell/fonts.hpp"

namespace ostrel::ui_shell {

namespace {

// Pixels per point along one axis: the drawable's pixels over the display's
// points, raised by the float's last bits where the renderer's truncated
// product would fall one pixel short.
float pixels_per_point(float points, int pixels, float fallback) {
  if (!(points > 0.0f) || pixels <= 0) return fallback;
  float s = static_cast<float>(pixels) / points;
  for (int i = 0; i < 8 && static_cast<int>(points * s) < pixels; ++i)
    s = std::nextafter(s, std::numeric_limits<float>::infinity());
  return s;
}

}  // namespace

FrameUnits frame_units(const WindowPixels& window, float scale) {
  if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
  FrameUnits u;
  u.pointer_scale = scale;
  u.display_width = window.width > 0 ? static_cast<float>(window.width) / scale : 0.0f;
  u.display_height = window.height > 0 ? static_cast<float>(window.height) / scale : 0.0f;
  u.framebuffer_scale_x = pixels_per_point(u.display_width, window.drawable_width, scale);
  u.framebuffer_scale_y = pixels_per_point(u.display_height, window.drawable_height, scale);
  return u;
}

FrameUnits begin_window_frame(ImGuiContext& context, const WindowPixels& window, float scale) {
  const FrameUnits u = frame_units(window, scale);
  ImGuiIO& io = context.IO;
  io.DisplaySize = ImVec2(u.display_width, u.display_height);
  io.DisplayFramebufferScale = ImVec2(u.framebuffer_scale_x, u.framebuffer_scale_y);
  adopt_font_atlas(context);
  return u;
}

WindowPlace reachable_place(WindowPlace place, float title_height, std::array<float, 2> display, bool resizable) {
  const auto number = [](float v, float fallback) { return std::isfinite(v) ? v : fallback; };
  const float dw = std::max(number(display[0], 0.0f), 0.0f), dh = std::max(number(display[1], 0.0f), 0.0f);
  WindowPlace p{number(place.x, 0.0f), number(place.y, 0.0f), std::max(number(place.width, 0.0f), 0.0f),
                std::max(number(place.height, 0.0f), 0.0f)};
  if (resizable && p.width > dw) p.width = dw;
  const float title = std::clamp(number(title_height, 0.0f), 0.0f, p.height);
  p.x = std::clamp(p.x, 0.0f, std::max(dw - p.width, 0.0f));
  p.y = std::clamp(p.y, 0.0f, std::max(dh - title, 0.0f));
  return p;
}

namespace {

// Whether `above` covers the whole title bar of `below`.
bool covers_title(const WindowPlace& above, const WindowPlace& below, float title) {
  return above.x <= below.x && above.x + above.width >= below.x + below.width && above.y <= below.y &&
         above.y + above.height >= below.y + title;
}

}  // namespace

bool keep_windows_reachable(MovedInWindows& moved_in) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return false;
  const std::array<float, 2> display{g->IO.DisplaySize.x, g->IO.DisplaySize.y};
  // A window manager's zero-sized window (minimised) keeps every place.
  if (!(display[0] > 0.0f) || !(display[1] > 0.0f)) return false;
  // Windows the toolkit no longer knows leave nothing behind.
  std::erase_if(moved_in.entries, [&](const MovedInWindows::Entry& e) { return ImGui::FindWindowByID(e.window) == nullptr; });
  struct Placed {
    ImGuiWindow* window;
    WindowPlace is, own, drawn;
    float title;
  };
  // In the order they are drawn, back to front.
  std::vector<Placed> placed;
  for (ImGuiWindow* w : g->Windows) {
    const ImGuiWindowFlags f = w->Flags;
    // Menus, combo lists and tooltips are placed by the toolkit beside what
    // opened them; panels and docked windows by their code every frame.
    if (f & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoMove)) continue;
    if ((f & ImGuiWindowFlags_Popup) && !(f & ImGuiWindowFlags_Modal)) continue;
    const WindowPlace is{w->Pos.x, w->Pos.y, w->SizeFull.x, w->SizeFull.y};
    WindowPlace own = is;
    const auto entry = std::find_if(moved_in.entries.begin(), moved_in.entries.end(),
                                    [&](const MovedInWindows::Entry& e) { return e.window == w->ID; });
    if (entry != moved_in.entries.end()) {
      // Still where it was drawn: its own place is the one kept. Moved or
      // sized since: that is its own place now.
      if (entry->drawn == is) own = entry->own;
      moved_in.entries.erase(entry);
    }
    // Closed windows too: one that opens is drawn within reach from its
    // first frame (the toolkit would pull it in by itself, and that place
    // would become its own).
    const float title = (f & ImGuiWindowFlags_NoTitleBar) ? own.height : w->TitleBarHeight();
    const bool resizable = !(f & (ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize));
    placed.push_back(Placed{w, is, own, reachable_place(own, title, display, resizable), title});
  }
  // Windows moved in against the same edge or corner may land on one
  // another: one whose title bar a window moved in over it would cover
  // wholly goes just above that window, or else left of it, so that every
  // title bar can still be reached. From the front back, so a window moved
  // thus is seen by those behind it.
  for (std::size_t i = placed.size(); i-- > 0;) {
    Placed& p = placed[i];
    if (p.drawn == p.own) continue;
    for (std::size_t j = i + 1; j < placed.size(); ++j) {
      const Placed& over = placed[j];
      // Only a window shown in this frame or the last covers anything.
      const bool shown = over.window->Active || over.window->WasActive;
      if (over.drawn == over.own || !shown || !covers_title(over.drawn, p.drawn, p.title)) continue;
      if (over.drawn.y - p.title >= 0.0f) p.drawn.y = over.drawn.y - p.title;
      else if (over.drawn.x - p.drawn.width >= 0.0f) p.drawn.x = over.drawn.x - p.drawn.width;
    }
  }
  bool moved = false;
  for (Placed& p : placed) {
    ImGuiWindow* w = p.window;
    WindowPlace drawn = p.drawn;
    if (drawn != p.own) {
      const ImVec2 at = ImFloor(ImVec2(drawn.x, drawn.y));
      drawn.x = at.x;
      drawn.y = at.y;
      moved_in.entries.push_back(MovedInWindows::Entry{w->ID, p.own, drawn});
    }
    if (drawn == p.is) continue;
    moved = true;
    w->SizeFull.x = w->Size.x = drawn.width;
    // Set as is: the toolkit's own setter would also spend the window's
    // first-use conditions (a window told to take its default place again).
    w->Pos = ImVec2(drawn.x, drawn.y);
  }
  return moved;
}

}  // namespace ostrel::ui_shell

