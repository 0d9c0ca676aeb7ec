#pragma once
// How the program's native windows meet the desktop's window manager: they
// are plain top-level windows of one group led by the main window, and a
// window asked to the front gets there even where the window manager keeps
// other programs from stealing the focus. Kept apart from the rest of the
// program, whose names Xlib's macros would clash with.

#include <optional>

#include "options.hpp"

struct SDL_Window;

namespace ostrel::app {

// A shown window on the screen: its drawing area and the window manager's
// frame around it, as the window system says now (SDL learns of both a
// little later).
struct PlacedWindow {
  ScreenRect inner;
  FrameExtents frame;
};
// None where the window system cannot say.
std::optional<PlacedWindow> placed_window(SDL_Window* window);
// Moves and sizes a shown window so that its drawing area is `inner`, with
// its frame around it.
void place_window(SDL_Window* window, const PlacedWindow& to);

// The smallest size the window manager lets the user give `window`, in the
// window system's units. Only the hint changes: the window keeps its size,
// place and stacking (SDL's own setter also raises the window, which a
// change of the interface scale must not do).
void set_minimum_size_hint(SDL_Window* window, int width, int height);

// Makes `window` (not yet shown) a plain top-level window of the group that
// `leader` leads (the same window for the leader itself): no transient-for
// hint, which a window manager reads as "above every window of the group",
// and the group named by a window that exists.
void join_window_group(SDL_Window* window, SDL_Window* leader);

// Brings `window` to the front with the keyboard focus: restored when
// minimized, raised, and asked of the window manager with a current time
// stamp, so that its focus-stealing prevention sees a fresh request.
void activate_window(SDL_Window* window);

}  // namespace ostrel::app
