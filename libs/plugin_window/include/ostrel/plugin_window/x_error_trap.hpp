#pragma once
// Xlib reports a refused request to one handler for the whole process,
// whichever connection made it and on whichever thread. Code that sends
// requests which may be refused (a window that may be gone) traps the errors
// of its own connection only: swapping the process-wide handler for a
// moment would also swallow, or count as its own, the errors of a plug-in's
// thread that uses X on a connection of its own meanwhile.
#include <X11/Xlib.h>

namespace ostrel::plugin_window {

// Errors of `display` are kept here from the construction to `finish` (or
// the destruction) instead of going to the process's handler. Requests sent
// on the connection before are settled first, so they do not count. One
// thread uses a connection at a time: the trap belongs to that thread.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Settles the requests sent inside the trap and ends it; true when none
  // of them was refused.
  bool finish();

  // What the handler writes into: the connection and its first error.
  struct Record {
    Display* display;
    int error_code = 0;
  };

 private:
  Record record_;
  bool done_ = false;
};

// Makes the process-wide handler the one that hands each error to the trap
// of its connection and every other error to `untrapped`. Called again after
// a library that put its own handler in place.
void route_x_errors(XErrorHandler untrapped);

}  // namespace ostrel::plugin_window
