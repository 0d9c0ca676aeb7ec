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

// Whether `above` covers the centre of `below`'s close button, or the same
// point at the other end of its title bar, where its title starts (as a
// pointer would find them: the top and left edges are inside, the others
// not).
bool covers_close_button(const StackedWindow& above, const StackedWindow& below) {
  const float y = below.place.y + below.title * 0.5f;
  const float ends[] = {below.place.x + below.place.width - below.close_inset, below.place.x + below.close_inset};
  const WindowPlace& a = above.place;
  return std::any_of(std::begin(ends), std::end(ends),
                     [&](float x) { return x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height; });
}

// One way out of `above` covering `below`'s close button, tried in turn;
// false when none is open to them.
bool uncover(StackedWindow& below, StackedWindow& above, std::array<float, 2> display) {
  using F = StackedWindow::Freedom;
  const float dw = display[0], dh = display[1];
  auto try_place = [&](StackedWindow& w, WindowPlace to) {
    const WindowPlace was = w.place;
    w.place = to;
    if (!(to == was) && !covers_close_button(above, below)) return true;
    w.place = was;
    return false;
  };
  if (above.freedom == F::DefaultPlace) {
    const float step = std::max(above.title, 1.0f);
    WindowPlace to = above.place;
    to.x += step;
    to.y += step;
    if (try_place(above, reachable_place(to, above.title, display, false))) return true;
  }
  if (below.freedom != F::Fixed) {
    WindowPlace to = below.place;
    if (above.place.y - below.title >= 0.0f) {
      to.y = above.place.y - below.title;
      if (try_place(below, to)) return true;
    }
    to = below.place;
    if (above.place.x - below.place.width >= 0.0f) {
      to.x = above.place.x - below.place.width;
      if (try_place(below, to)) return true;
    }
  }
  if (above.freedom != F::Fixed) {
    WindowPlace to = above.place;
    to.y = below.place.y + below.title;
    if (to.y + above.title <= dh && try_place(above, to)) return true;
  }
  if (below.freedom != F::Fixed) {
    WindowPlace to = below.place;
    to.x = above.place.x + above.place.width;
    if (to.x + below.place.width <= dw && try_place(below, to)) return true;
    to = below.place;
    to.y = above.place.y + above.place.height;
    if (to.y + below.title <= dh && try_place(below, to)) return true;
  }
  return false;
}

}  // namespace

void clear_close_buttons(std::vector<StackedWindow>& stack, std::array<float, 2> display) {
  // Every move may uncover one button and cover another: round after round
  // until one moves nothing, a few rounds per window at most.
  const std::size_t rounds = 4 * stack.size() + 4;
  for (std::size_t round = 0; round < rounds; ++round) {
    bool moved = false;
    for (std::size_t i = 0; i < stack.size(); ++i) {
      if (!stack[i].shown || !stack[i].title_bar) continue;
      for (std::size_t j = i + 1; j < stack.size(); ++j) {
        if (!stack[j].shown || !covers_close_button(stack[j], stack[i])) continue;
        moved = uncover(stack[i], stack[j], display) || moved;
      }
    }
    if (!moved) return;
  }
}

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
    WindowPlace is, own, reach;
    bool default_place;
  };
  // In the order they are drawn, back to front.
  std::vector<Placed> placed;
  std::vector<StackedWindow> stack;
  const ImVec2 pad = g->Style.FramePadding;
  const bool pointer_busy = ImGui::IsAnyMouseDown() || g->IO.MouseReleased[0] || g->IO.MouseReleased[1] ||
                            g->IO.MouseReleased[2];
  const ImGuiWindow* handled = pointer_busy && g->HoveredWindow != nullptr ? g->HoveredWindow->RootWindow : nullptr;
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
    // Opening where the toolkit puts every new window (nobody placed it
    // yet): in its first frame it may step off the windows it lands on.
    const bool default_place =
        (w->SetWindowPosAllowFlags & ImGuiCond_FirstUseEver) != 0 && w->Active && !w->WasActive;
    const WindowPlace drawn = reachable_place(own, title, display, resizable);
    using F = StackedWindow::Freedom;
    StackedWindow s;
    s.place = drawn;
    s.title = title;
    s.close_inset = pad.x + std::max(title - 2.0f * pad.y, 0.0f) * 0.5f;
    // Only a window shown in this frame or the last covers anything; the
    // toolkit's implicit window is none of the program's.
    s.shown = (w->Active || w->WasActive) && !w->IsFallbackWindow;
    s.title_bar = !(f & ImGuiWindowFlags_NoTitleBar);
    s.freedom = default_place ? F::DefaultPlace : drawn == own ? F::Fixed : F::MovedIn;
    // The window a button is pressed or released on stays where the person
    // aims: a click that raises it must not move it from under the pointer.
    if (w == handled) s.freedom = F::Fixed;
    placed.push_back(Placed{w, is, own, drawn, default_place});
    stack.push_back(s);
  }
  // Windows moved in against the same edge or corner, or opened at the same
  // default place, may land on one another: they are moved until no window
  // hides the close button of one behind it.
  clear_close_buttons(stack, display);
  bool moved = false;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    Placed& p = placed[i];
    ImGuiWindow* w = p.window;
    WindowPlace drawn = stack[i].place;
    if (p.default_place && !(drawn == p.reach)) {
      // A new window stepped off the others: that is its own place now, as
      // if the toolkit had put it there.
      const ImVec2 at = ImFloor(ImVec2(drawn.x, drawn.y));
      drawn.x = at.x;
      drawn.y = at.y;
      p.own = drawn;
      w->SetWindowPosAllowFlags &= ~(ImGuiCond_Once | ImGuiCond_FirstUseEver);
    }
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

