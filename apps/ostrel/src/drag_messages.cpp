/*
 * Translates X11 client messages that arrive as SDL window-system events into drag messages,
 * telling them apart by their Xdnd atoms. It also looks up a window's X id, which a message's
 * target can be compared with. Built without SDL's X11 driver, the two functions answer nullopt
 * and 0.
 */
#include "drag_messages.hpp"

#include <SDL.h>
#include <SDL_syswm.h>

namespace ostrel::app {

std::optional<DragMessage> drag_message_of(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
  // The subsystem is checked first because `msg` is a union: its `x11` member means something only
  // for X11.
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr || event.syswm.msg->subsystem != SDL_SYSWM_X11)
    return std::nullopt;
  const XEvent& e = event.syswm.msg->msg.x11.event;
  if (e.type != ClientMessage) return std::nullopt;
  // Atoms are the X server's; every window of the program shares one.
  struct Atoms {
    Atom enter, position, leave, drop, uri_list;
  };
  // Interned once, at the first client message and over its display connection; later calls skip
  // the server round trips.
  static const Atoms atoms = [dpy = e.xclient.display] {
    return Atoms{XInternAtom(dpy, "XdndEnter", False), XInternAtom(dpy, "XdndPosition", False),
                 XInternAtom(dpy, "XdndLeave", False), XInternAtom(dpy, "XdndDrop", False),
                 XInternAtom(dpy, "text/uri-list", False)};
  }();
  const Atom type = e.xclient.message_type;
  const long* l = e.xclient.data.l;
  DragMessage m;
  m.target = e.xclient.window;
  if (type == atoms.enter) {
    // Up to three offered types come with the message; a source that offers
    // more lists them elsewhere, and may offer files among them.
    m.kind = DragMessage::Kind::Enter;
    m.files = (l[1] & 1) != 0 || static_cast<Atom>(l[2]) == atoms.uri_list ||
              static_cast<Atom>(l[3]) == atoms.uri_list || static_cast<Atom>(l[4]) == atoms.uri_list;
    return m;
  }
  if (type == atoms.position) {
    m.kind = DragMessage::Kind::Position;
    // Both coordinates share one long, x in the upper 16 bits: 0x032001F4 gives x 800, y 500.
    m.root_x = static_cast<int>((l[2] >> 16) & 0xFFFF);
    m.root_y = static_cast<int>(l[2] & 0xFFFF);
    return m;
  }
  if (type == atoms.leave) {
    m.kind = DragMessage::Kind::Leave;
    return m;
  }
  if (type == atoms.drop) {
    m.kind = DragMessage::Kind::Drop;
    return m;
  }
#else
  (void)event;
#endif
  // Client messages of other types end here.
  return std::nullopt;
}

unsigned long native_window_id(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  // SDL reads the version from the caller's struct and fails the query if it is unset.
  SDL_VERSION(&info.version);
  if (window != nullptr && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
    return static_cast<unsigned long>(info.info.x11.window);
#else
  (void)window;
#endif
  return 0;
}

}  // namespace ostrel::app
