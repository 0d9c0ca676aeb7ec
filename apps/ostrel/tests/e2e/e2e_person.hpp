#pragma once
// Input from a person at the program's window, as the X server delivers it
// (not queued by a control request): the real pointer is moved there and the
// button pressed and released over the window.
#include <X11/Xlib.h>

#include <string>

#include "e2e_x11.hpp"

namespace ostrel::e2e {

class PersonAtTheWindow {
 public:
  explicit PersonAtTheWindow(pid_t pid) : dpy_(pid) {}

  // A primary click at (x, y) of the program's window, the one that accepts
  // drops; the empty text when it was sent, else what went wrong.
  std::string click(int x, int y) {
    if (!dpy_) return "no connection to the program's X server";
    const Window window = xdnd_aware_window(dpy_.get());
    if (window == None) return "no program window";
    click_in_window(dpy_.get(), window, x, y, 100);
    return {};
  }

 private:
  ProgramDisplay dpy_;
};

}  // namespace ostrel::e2e
