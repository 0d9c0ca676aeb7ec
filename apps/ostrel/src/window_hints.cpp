/*
 * Sets a window's minimum size by rewriting its X11 normal hints, falling back to SDL's setter
 * when there is no X11 window to reach.
 */
#include "window_hints.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xutil.h>
#endif

namespace ostrel::app {

void set_minimum_size_hint(SDL_Window* window, int width, int height) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo checks this version and fails if it is not filled in first.
  SDL_VERSION(&info.version);
  if (window != nullptr && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    Display* display = info.info.x11.display;
    const ::Window x_window = info.info.x11.window;
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) return;
    long supplied = 0;
    // The other hints SDL gave the window stay as they are.
    if (XGetWMNormalHints(display, x_window, hints, &supplied) == 0) hints->flags = 0;
    hints->min_width = width;
    hints->min_height = height;
    // Marks the two minimum fields as valid; OR keeps the flags of hints read above.
    hints->flags |= PMinSize;
    XSetWMNormalHints(display, x_window, hints);
    XFree(hints);
    // Xlib buffers requests, so the hint might otherwise wait for a later call.
    XFlush(display);
    return;
  }
#endif
  SDL_SetWindowMinimumSize(window, width, height);
}

}  // namespace ostrel::app
