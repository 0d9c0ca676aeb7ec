#pragma once
// How the program's native windows meet the desktop's window manager: they
// are plain top-level windows of one group led by the main window, and a
// window asked to the front gets there even where the window manager keeps
// other programs from stealing the focus. Kept apart from the rest of the
// program, whose names Xlib's macros would clash with.

#include <array>
#include <optional>

struct SDL_Window;

namespace ostrel::app {

// What the window manager's frame adds around a shown window (left, right,
// top, bottom, in pixels), as it announces it; none while it has not.
std::optional<std::array<int, 4>> frame_extents(SDL_Window* window);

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
