#pragma once
// The program's X server from the test's side: a connection of our own to
// it, the program's windows found by their properties, and input sent as
// the X server delivers a person's (not queued by a control request).
// Include after the test framework: Xlib defines macros such as None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process_env.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::e2e {

// A connection to the X server the process `pid` shows its windows on, with
// that process's X authority; null when there is none. XCloseDisplay it.
inline Display* open_program_display(pid_t pid) {
  const auto display = process_env(pid, "DISPLAY");
  if (!display) return nullptr;
  if (const auto auth = process_env(pid, "XAUTHORITY")) ::setenv("XAUTHORITY", auth->c_str(), 1);
  return XOpenDisplay(display->c_str());
}

// The same connection, closed when it goes.
class ProgramDisplay {
 public:
  explicit ProgramDisplay(pid_t pid) : dpy_(open_program_display(pid)) {}
  ~ProgramDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ProgramDisplay(const ProgramDisplay&) = delete;
  ProgramDisplay& operator=(const ProgramDisplay&) = delete;
  Display* get() const { return dpy_; }
  explicit operator bool() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
};

// The first window at or below `w`, depth first, that `is_it` says yes to;
// None when there is none.
inline Window find_window(Display* dpy, Window w, const std::function<bool(Window)>& is_it) {
  if (is_it(w)) return w;
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) found = find_window(dpy, children[i], is_it);
  if (children) XFree(children);
  return found;
}

// The first window below the root whose property `name`, read as one item
// of `type`, `matches` takes: its type, format, item count and data.
inline Window window_with_property(
    Display* dpy, const char* name, Atom type,
    const std::function<bool(Atom type, int format, unsigned long items, const unsigned char* data)>& matches) {
  const Atom property = XInternAtom(dpy, name, False);
  return find_window(dpy, DefaultRootWindow(dpy), [&](Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &items, &after, &data) != Success ||
        data == nullptr)
      return false;
    const bool yes = matches(actual, format, items, data);
    XFree(data);
    return yes;
  });
}

// The window that carries XdndAware: the program's own, which accepts drops
// once it is up.
inline Window xdnd_aware_window(Display* dpy) {
  return window_with_property(dpy, "XdndAware", AnyPropertyType,
                              [](Atom type, int, unsigned long, const unsigned char*) { return type != None; });
}

// The window whose _NET_WM_PID is `pid`.
inline Window window_of_process(Display* dpy, pid_t pid) {
  return window_with_property(dpy, "_NET_WM_PID", XA_CARDINAL,
                              [&](Atom, int format, unsigned long items, const unsigned char* data) {
                                return items == 1 && format == 32 &&
                                       static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data)) == pid;
                              });
}

// A whole property of 32-bit CARDINALs (_NET_WM_ICON: width, height, then
// ARGB per pixel); empty when the window has none.
inline std::vector<long> cardinals_of(Display* dpy, Window w, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, w, XInternAtom(dpy, property, False), 0, 1L << 20, False, XA_CARDINAL, &type, &format,
                     &count, &after, &data);
  std::vector<long> out;
  if (data && format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
  if (data) XFree(data);
  return out;
}

// A primary click at (x, y) pixels of `window` with the X server's own
// pointer: warped there, then the press and the release, each followed by
// `pause_ms` so that it arrives in a frame of its own.
inline void click_in_window(Display* dpy, Window window, int x, int y, int pause_ms) {
  XWarpPointer(dpy, None, window, 0, 0, 0, 0, x, y);
  XSync(dpy, False);
  ::poll(nullptr, 0, pause_ms);
  for (const bool press : {true, false}) {
    XEvent e{};
    e.xbutton.type = press ? ButtonPress : ButtonRelease;
    e.xbutton.display = dpy;
    e.xbutton.window = window;
    e.xbutton.root = DefaultRootWindow(dpy);
    e.xbutton.time = CurrentTime;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.state = press ? 0 : Button1Mask;
    e.xbutton.same_screen = True;
    XSendEvent(dpy, window, True, press ? ButtonPressMask : ButtonReleaseMask, &e);
    XSync(dpy, False);
    ::poll(nullptr, 0, pause_ms);
  }
}

// A client message of 32-bit data to `to`, sent at once.
inline void send_client_message(Display* dpy, Window to, const char* type, const std::array<long, 5>& data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy;
  e.xclient.window = to;
  e.xclient.message_type = XInternAtom(dpy, type, False);
  e.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(dpy, to, False, NoEventMask, &e);
  XFlush(dpy);
}

// A request to the window manager about `window` (an EWMH client message
// sent to the root, as a pager or a taskbar sends it), sent at once.
inline void ask_window_manager(Display* dpy, Window window, const char* type, const std::array<long, 5>& data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy, type, False);
  e.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
}

}  // namespace ostrel::e2e
