#pragma once
// How the program's native windows meet the desktop's window manager: they
// are plain top-level windows of one group led by the main window, and a
// window asked to the front gets there even where the window manager keeps
// other programs from stealing the focus. Kept apart from the rest of the
// program, whose names Xlib's macros would clash with.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

struct SDL_Window;
struct _XDisplay;  // Xlib's Display

namespace ostrel::app {

// A rectangle of the desktop, in the window system's pixels.
struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const ScreenRect&) const = default;
};
// Where a second window of `size` opens beside the main window `main` (on
// display `main_display` of `displays`, their usable areas): on the main
// window's display, right of the main window and then left of it, where it
// fits there; else centred on the next display that has a size, so that each
// window has a monitor of its own; else centred on the main window's
// display. The window is cut to the display's usable area and lies inside it.
ScreenRect place_second_window(std::array<int, 2> size, const ScreenRect& main, int main_display,
                               const std::vector<ScreenRect>& displays);

// What a window manager's frame adds around a window's drawing area, in
// pixels on each side.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};
// The drawing area `inner` moved, and cut where it must be, so that with its
// frame it lies inside the usable area `usable` of its display; `inner`
// itself when it does or when the display is unknown. The frame is never cut
// below `min_inner`.
ScreenRect keep_frame_inside(const ScreenRect& inner, const FrameExtents& frame, const ScreenRect& usable,
                             std::array<int, 2> min_inner);

// Where a window of `size` first opens in the usable area `usable` of its
// display with the window manager's `frame` around it: cut where it must be
// so that the frame lies inside too (never below `min_inner`), and centred
// in the room the frame leaves.
ScreenRect first_place(std::array<int, 2> size, const FrameExtents& frame, const ScreenRect& usable,
                       std::array<int, 2> min_inner);

// Moves a shown window, and cuts it where it must, so that with the window
// manager's frame it lies inside the usable area of its display (a saved
// size from a larger screen, a frame the size did not count). A maximized
// window is the window manager's to place. `min_inner`: the smallest inner
// size the window may take, in pixels.
void keep_on_its_display(SDL_Window* window, std::array<int, 2> min_inner);

// The frame the window manager will put around `window` (made hidden, not
// yet shown), as it says when asked; none where no window manager runs or
// it does not answer within a moment.
FrameExtents expected_frame(SDL_Window* window);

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
// Whether a window manager runs on the X display `display`: the window the
// root window names in its _NET_SUPPORTING_WM_CHECK names itself there too.
bool window_manager_running(_XDisplay* display);

// None where no window manager keeps the state.
std::optional<ManagedState> managed_state(SDL_Window* window);

// Which of `ours` has the keyboard focus, as the window system says now;
// none while another program's window, or none, has it.
std::optional<std::size_t> keyboard_focus(std::span<SDL_Window* const> ours);

// Whether another program has the focus: the window manager reports a
// window active that is none of `ours`; with no window manager, none of
// `ours` has the keyboard focus (the keys are another program's, or
// nobody's, and a request does not take them).
bool another_program_active(std::span<SDL_Window* const> ours);

// The time stamp of a person's latest input (a key or button press) in any
// of `windows`, in the window system's clock; 0 when there was none.
unsigned long last_user_input_time(std::span<SDL_Window* const> windows);

// Brings `window` to the front with the keyboard focus, with the time stamp
// of the person's input that asked for it (`input_time`; the server's time
// now when 0): one request to the window manager, which restores a minimized
// window, raises it and weighs the time in its focus-stealing prevention;
// with no window manager the window raises itself and takes the focus as of
// the server's time now.
void activate_window(SDL_Window* window, unsigned long input_time);

// A person pressed a button in `window`: with no window manager to give it
// the keyboard focus, it takes the focus itself (a click in a window is how
// a person says where the keys go). Where a window manager runs, nothing.
void focus_on_press(SDL_Window* window);

// `closing` is about to close: with no window manager to pass the keyboard
// focus on, the focus it holds goes to `to` (else it would fall to the root
// window and the keys typed next would reach no window of the program's).
// Where a window manager runs, or the focus is elsewhere, nothing.
void hand_focus_back(SDL_Window* closing, SDL_Window* to);

// Tells the toolkit's own record of the pointer that `buttons` (SDL's button
// mask) are up, as a release reported for `window` would. A button held in
// a window that closes has its release reported for no window of the
// program's, and the toolkit would take the next press for a change of
// nothing and drop it.
void buttons_released(SDL_Window* window, unsigned buttons);

// Shows `window` (made hidden) while another program has the focus: it
// leaves the keyboard focus where it is, opens below the other program's
// window rather than over it, and asks for the person's attention.
void show_behind_the_focus(SDL_Window* window);

// Asks the window manager to show that `window` wants the person's
// attention (the EWMH demands-attention state), without taking the focus
// from another program; or, `wanted` false, to show it no longer does.
void demand_attention(SDL_Window* window, bool wanted = true);

}  // namespace ostrel::app
