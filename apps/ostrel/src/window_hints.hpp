#pragma once
// What the program tells the window manager of its windows, kept apart
// from the rest of the program, whose names Xlib's macros would clash with.
struct SDL_Window;

namespace ostrel::app {

// The smallest size the window manager lets the user give `window`, in the
// window system's units. Only the hint changes: the window keeps its size,
// place and stacking (SDL's own setter also raises the window, which a
// change of the interface scale must not do).
void set_minimum_size_hint(SDL_Window* window, int width, int height);

}  // namespace ostrel::app
