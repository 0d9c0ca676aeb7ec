#pragma once
// Input from a person at the program's window, as the X server delivers it
// (not queued by a control request): the real pointer is moved there and the
// button pressed and released over the window.
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "e2e_xdnd.hpp"

namespace ostrel::e2e {

class PersonAtTheWindow {
 public:
  explicit PersonAtTheWindow(pid_t pid) {
    const auto display = process_env(pid, "DISPLAY");
    if (!display) return;
    if (const auto auth = process_env(pid, "XAUTHORITY")) ::setenv("XAUTHORITY", auth->c_str(), 1);
    dpy_ = XOpenDisplay(display->c_str());
  }
  ~PersonAtTheWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  PersonAtTheWindow(const PersonAtTheWindow&) = delete;

  // A primary click at (x, y) of the program's window; the empty text when
  // it was sent, else what went wrong.
  std::string click(int x, int y) {
    if (!dpy_) return "no connection to the program's X server";
    const Window window = program_window(DefaultRootWindow(dpy_));
    if (window == None) return "no program window";
    XWarpPointer(dpy_, None, window, 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
    ::poll(nullptr, 0, 100);  // the move arrives in a frame of its own
    for (const bool press : {true, false}) {
      XEvent e{};
      e.xbutton.type = press ? ButtonPress : ButtonRelease;
      e.xbutton.display = dpy_;
      e.xbutton.window = window;
      e.xbutton.root = DefaultRootWindow(dpy_);
      e.xbutton.time = CurrentTime;
      e.xbutton.x = x;
      e.xbutton.y = y;
      e.xbutton.button = Button1;
      e.xbutton.state = press ? 0 : Button1Mask;
      e.xbutton.same_screen = True;
      XSendEvent(dpy_, window, True, press ? ButtonPressMask : ButtonReleaseMask, &e);
      XSync(dpy_, False);
      ::poll(nullptr, 0, 100);
    }
    return {};
  }

 private:
  // The program's own window: the one that accepts drops.
  Window program_window(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "XdndAware", False), 0, 1, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data != nullptr) {
      XFree(data);
      if (type != None) return w;
    }
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &children, &count)) return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) found = program_window(children[i]);
    if (children) XFree(children);
    return found;
  }

  Display* dpy_ = nullptr;
};

}  // namespace ostrel::e2e
