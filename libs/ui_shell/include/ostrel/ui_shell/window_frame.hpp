#pragma once
// One native window's frame in points. Every size the GUI draws with is in
// points; this is the one place that maps points to the window's pixels:
// the toolkit's display is the window divided by the interface scale, its
// framebuffer scale the interface scale times the display's density, and
// the window's pointer positions are divided by the scale. The fonts are
// baked at their point size times the scale and drawn at their point size
// (fonts.hpp), so no painter multiplies anything by the scale.
//
// Each native window has a toolkit context of its own; all of them share
// the main context's font atlas. Every window calls `begin_window_frame`
// with its own context before that context's frame.

#include <array>
#include <vector>

struct ImGuiContext;

namespace ostrel::ui_shell {

// A native window's size in the units its pointer events use, and its
// drawable's size in pixels (larger on a dense display).
struct WindowPixels {
  int width = 0, height = 0;
  int drawable_width = 0, drawable_height = 0;
};

// What the toolkit is told of a window for a frame.
struct FrameUnits {
  float display_width = 0.0f, display_height = 0.0f;          // points
  float framebuffer_scale_x = 1.0f, framebuffer_scale_y = 1.0f;  // pixels per point
  // Window units per point: a pointer position from the window system is
  // divided by it.
  float pointer_scale = 1.0f;
};

// The units of `window` at interface scale `scale` (taken as 1 when not
// above 0). The display size times the framebuffer scale, as the renderer
// truncates it, is the drawable's size exactly, so the picture covers the
// whole window.
FrameUnits frame_units(const WindowPixels& window, float scale);

// Sets up `context` for its next frame: display size and framebuffer scale
// of `window` at `scale`, and the widgets' font of the shared atlas as its
// default font (the atlas may have been built again since its last frame).
// The context need not be the current one. Returns the units, whose
// `pointer_scale` turns that window's pointer positions into points.
FrameUnits begin_window_frame(ImGuiContext& context, const WindowPixels& window, float scale);

// A floating window's place and size, in points.
struct WindowPlace {
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
  friend bool operator==(const WindowPlace&, const WindowPlace&) = default;
};

// Where a floating window goes so that its title bar (`title_height` tall,
// as wide as the window) lies inside a display of `display` points, moved
// as little as that takes. A window wider than the display is made as wide
// as the display when `resizable` (its close button at the right end of
// the title bar shows again), else put at the left edge. A place that is
// not a number goes to the display's top left corner.
WindowPlace reachable_place(WindowPlace place, float title_height, std::array<float, 2> display, bool resizable);

// One floating window of a stack, for `clear_close_buttons`.
struct StackedWindow {
  // Who may move it: nobody (where the person or its code put it), the
  // keeper of reachable title bars (moved in from its own place), or the
  // toolkit's placing of a new window (opening at its default place).
  enum class Freedom { Fixed, MovedIn, DefaultPlace };
  WindowPlace place;          // where it is drawn
  float title = 0.0f;         // its title bar's height
  float close_inset = 0.0f;   // from its right edge to its close button's centre (where one goes)
  bool shown = true;          // drawn in this frame or the last
  bool title_bar = true;      // has one, whose right end (its close button) is kept clear
  Freedom freedom = Freedom::Fixed;
};

// Moves windows of `stack` (back to front) until no shown window covers the
// close button of a shown window behind it, or the other end of that
// window's title bar, each staying reachable in a
// display of `display` points: a window at its default place in front
// steps down and right (a cascade); a window moved in behind goes just
// above the one over it, else left of it, else right of it or below it; a
// moved-in window in front goes just below the title bar it covers. Each
// move is checked again against every window until nothing moves (a
// bounded number of rounds); a cover between fixed windows stays.
void clear_close_buttons(std::vector<StackedWindow>& stack, std::array<float, 2> display);

// The floating windows of one native window's toolkit context that are
// drawn elsewhere than their own place (moved in, or narrowed, to keep
// their title bars reachable): each window's own place, and where it is
// drawn instead. Held by the native window, with its context.
struct MovedInWindows {
  struct Entry {
    unsigned int window = 0;  // the toolkit's window id
    WindowPlace own, drawn;
  };
  std::vector<Entry> entries;
};

// Draws each floating window of the current toolkit context (its movable
// windows and modal dialogs, shown or closed and remembered) where its
// title bar is inside the native window, whose display the context's frame
// has: after a scale change or a resize, when it opens at a remembered or
// given place, and while it is dragged. A window keeps its own place and
// size: moved in, it goes back to them once they are reachable again (a
// scale round trip leaves every window where it was), unless the person
// moved or sized it meanwhile, which makes that its own place. Windows
// moved in, and windows opening at the toolkit's default place, are kept
// off the title bars of the windows behind them (`clear_close_buttons`);
// the one under a pressed or released pointer button is not moved.
// Call after the context's `NewFrame`, before its windows are drawn; again
// after they are drawn, when it returns true the frame drew a window out
// of reach and the next one draws it in place. Returns whether a window
// was moved.
bool keep_windows_reachable(MovedInWindows& moved_in);

}  // namespace ostrel::ui_shell
