#pragma once
// How the program's native windows meet the desktop's window manager: they
// are plain top-level windows of one group led by the main window, and a
// window asked to the front gets there even where the window manager keeps
// other programs from stealing the focus. Kept apart from the rest of the
// program, whose names Xlib's macros would clash with.

#include <optional>
#include <span>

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

// A top-level window's state as the window manager keeps it (SDL's own flags
// lose the maximized state at a minimize and may not learn it again at the
// restore).
struct ManagedState {
  bool maximized = false;  // in both directions
  bool minimized = false;
};
// None where no window manager keeps the state.
std::optional<ManagedState> managed_state(SDL_Window* window);

// Whether the window manager reports a window active that is none of
// `ours` (another program has the focus).
bool another_program_active(std::span<SDL_Window* const> ours);

// The time stamp of a person's latest input (a key or button press) in any
// of `windows`, in the window system's clock; 0 when there was none.
unsigned long last_user_input_time(std::span<SDL_Window* const> windows);

// Brings `window` to the front with the keyboard focus: restored when
// minimized, raised, and asked of the window manager with the time stamp
// of the person's input that asked for it (`input_time`; the server's time
// now when 0), which its focus-stealing prevention weighs.
void activate_window(SDL_Window* window, unsigned long input_time);

// Asks the window manager to show that `window` wants the person's
// attention (the EWMH demands-attention state), without taking the focus
// from another program.
void demand_attention(SDL_Window* window);

}  // namespace ostrel::app
