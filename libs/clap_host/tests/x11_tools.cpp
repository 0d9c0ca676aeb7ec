/*
 * Inspects a window or asks it to close, opening a separate X connection for each call and closing
 * it before returning.
 */
#include "x11_tools.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ostrel::clap_host::test {
namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<X11WindowInfo> x11_window_info(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  // Xlib's default handler exits the process on BadWindow; with this one the query returns 0 and
  // `info` stays empty. The handler is process-wide, hence the restore below.
  auto* old = XSetErrorHandler(ignore_errors);
  std::optional<X11WindowInfo> info;
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, window, &a) != 0) {
    info.emplace();
    info->width = a.width;
    info->height = a.height;
    info->viewable = a.map_state == IsViewable;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, window, &root, &parent, &children, &n) != 0) info->parent = parent;
    if (children) XFree(children);
    XClassHint hint{};
    if (XGetClassHint(d, window, &hint) != 0) {
      info->wm_class = hint.res_class ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  // Flushes out pending errors while they are still ignored, before the old handler returns.
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
  return info;
}

void x11_send_delete_window(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace ostrel::clap_host::test
