#include "window_manager.hpp"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <array>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include "ostrel/plugin_window/x_error_trap.hpp"

#include <chrono>
#include <cstdint>
#endif

namespace ostrel::app {

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

struct X11Window {
  Display* display = nullptr;
  Window window = 0;
};

X11Window x11_window(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
  return X11Window{info.info.x11.display, info.info.x11.window};
}

// The one window a property of `w` names; 0 when it names none.
Window window_property(Display* d, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                         &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32 && items == 1)
    found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return found;
}

// The time stamp of the last input of a person in `window`, which SDL
// keeps in _NET_WM_USER_TIME; 0 when there was none.
Time user_time(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Time found = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_USER_TIME", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items == 1)
    found = static_cast<Time>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return found;
}

// A client message about `window` for the window manager, sent to the root
// window as the window manager's protocol asks.
void send_to_window_manager(Display* d, Window window, const char* type, std::array<long, 4> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

struct ProbeMatch {
  Window window;
  Atom atom;
};

Bool is_probe_notice(Display*, XEvent* e, XPointer arg) {
  const auto* m = reinterpret_cast<const ProbeMatch*>(arg);
  return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom ? True : False;
}

// Watches property changes of `w` and sends `ask` (a change of a property,
// a request to the window manager), then waits a moment for the notice that
// `atom` of `w` changed; none when it does not come. Other events stay
// queued for the toolkit: only the notice is taken.
template <typename Ask>
std::optional<XPropertyEvent> property_notice_after(Display* d, Window w, Atom atom, Ask ask) {
  const ProbeMatch match{w, atom};
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, w, &attributes) == 0) return std::nullopt;
  if ((attributes.your_event_mask & PropertyChangeMask) == 0)
    XSelectInput(d, w, attributes.your_event_mask | PropertyChangeMask);
  ask();
  XFlush(d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  XEvent e;
  while (XCheckIfEvent(d, &e, is_probe_notice, reinterpret_cast<XPointer>(const_cast<ProbeMatch*>(&match))) == False) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    XEventsQueued(d, QueuedAfterReading);
  }
  return e.xproperty;
}

// The X server's time now: the time stamp of the notice that an empty
// append to a property of `w` brings back (the server's clock has no other
// reader). CurrentTime when no notice comes within a moment.
Time server_time(Display* d, Window w) {
  const Atom probe = XInternAtom(d, "_VARNEL_TIME_PROBE", False);
  const auto notice = property_notice_after(d, w, probe, [&] {
    static const unsigned char nothing = 0;
    XChangeProperty(d, w, probe, XA_STRING, 8, PropModeAppend, &nothing, 0);
  });
  return notice ? notice->time : CurrentTime;
}

// The four numbers of a window's _NET_FRAME_EXTENTS; none while it has none.
std::optional<FrameExtents> frame_extents_property(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<FrameExtents> found;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items == 4) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    found = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

// The root's _NET_SUPPORTING_WM_CHECK outlives a manager that has ended, and
// its window is gone or another one's by then: the window it names must name
// itself the same way.
bool window_manager_running(Display* d) {
  const Window check = window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
  if (check == 0) return false;
  // The window it names may no longer exist.
  plugin_window::XErrorTrap trap(d);
  const Window self = window_property(d, check, "_NET_SUPPORTING_WM_CHECK");
  trap.finish();
  return self == check;
}
#endif

FrameExtents expected_frame(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) return {};
  Display* d = w.display;
  if (!window_manager_running(d)) return {};
  if (const auto known = frame_extents_property(d, w.window)) return *known;
  // The window manager's protocol: it sets the property on a window it has
  // not framed yet when asked.
  const auto notice = property_notice_after(d, w.window, XInternAtom(d, "_NET_FRAME_EXTENTS", False), [&] {
    send_to_window_manager(d, w.window, "_NET_REQUEST_FRAME_EXTENTS", {0, 0, 0, 0});
  });
  if (!notice) return {};
  return frame_extents_property(d, w.window).value_or(FrameExtents{});
#else
  (void)window;
  return {};
#endif
}

std::optional<PlacedWindow> placed_window(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) return std::nullopt;
  Display* d = w.display;
  XWindowAttributes attributes{};
  Window child = 0;
  PlacedWindow placed;
  if (XGetWindowAttributes(d, w.window, &attributes) == 0 ||
      XTranslateCoordinates(d, w.window, attributes.root, 0, 0, &placed.inner.x, &placed.inner.y, &child) == 0)
    return std::nullopt;
  placed.inner.w = attributes.width;
  placed.inner.h = attributes.height;
  placed.frame = frame_extents_property(d, w.window).value_or(FrameExtents{});
  return placed;
#else
  (void)window;
  return std::nullopt;
#endif
}

void place_window(SDL_Window* window, const PlacedWindow& to) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (const X11Window w = x11_window(window); w.display != nullptr) {
    // A window manager puts the frame's corner where a window asks to be
    // (north-west gravity).
    XMoveResizeWindow(w.display, w.window, to.inner.x - to.frame.left, to.inner.y - to.frame.top,
                      static_cast<unsigned>(to.inner.w), static_cast<unsigned>(to.inner.h));
    XFlush(w.display);
    return;
  }
#endif
  SDL_SetWindowSize(window, to.inner.w, to.inner.h);
  SDL_SetWindowPosition(window, to.inner.x, to.inner.y);
}

void set_minimum_size_hint(SDL_Window* window, int width, int height) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (const X11Window w = x11_window(window); w.display != nullptr) {
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) return;
    long supplied = 0;
    // The other hints SDL gave the window stay as they are.
    if (XGetWMNormalHints(w.display, w.window, hints, &supplied) == 0) hints->flags = 0;
    hints->min_width = width;
    hints->min_height = height;
    hints->flags |= PMinSize;
    XSetWMNormalHints(w.display, w.window, hints);
    XFree(hints);
    XFlush(w.display);
    return;
  }
#endif
  SDL_SetWindowMinimumSize(window, width, height);
}

void join_window_group(SDL_Window* window, SDL_Window* leader) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window), l = x11_window(leader);
  if (w.display == nullptr || l.display == nullptr) return;
  XWMHints* hints = XGetWMHints(w.display, w.window);
  XWMHints fresh{};
  XWMHints& h = hints != nullptr ? *hints : fresh;
  h.window_group = l.window;
  h.flags |= WindowGroupHint;
  XSetWMHints(w.display, w.window, &h);
  if (hints != nullptr) XFree(hints);
  XDeleteProperty(w.display, w.window, XA_WM_TRANSIENT_FOR);
  XFlush(w.display);
#else
  (void)window;
  (void)leader;
#endif
}

std::optional<ManagedState> managed_state(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) return std::nullopt;
  Display* d = w.display;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<ManagedState> state;
  if (XGetWindowProperty(d, w.window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &items, &after, &data) == Success &&
      data != nullptr && type == XA_ATOM && format == 32) {
    const Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    bool v = false, h = false;
    state.emplace();
    for (unsigned long i = 0; i < items; ++i) {
      v = v || atoms[i] == vert;
      h = h || atoms[i] == horz;
      state->minimized = state->minimized || atoms[i] == hidden;
    }
    state->maximized = v && h;
  }
  if (data != nullptr) XFree(data);
  // A window without the property is managed only where a manager runs.
  if (!state && window_manager_running(d)) state.emplace();
  return state;
#else
  (void)window;
  return std::nullopt;
#endif
}

std::optional<std::size_t> keyboard_focus(std::span<SDL_Window* const> ours) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (!ours.empty()) {
    if (const X11Window first = x11_window(ours.front()); first.display != nullptr) {
      // The X server's own answer: SDL hears of a focus leaving a moment
      // after it left.
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(first.display, &focus, &revert);
      for (std::size_t i = 0; i < ours.size(); ++i)
        if (focus != 0 && x11_window(ours[i]).window == focus) return i;
      return std::nullopt;
    }
  }
#endif
  SDL_Window* focused = SDL_GetKeyboardFocus();
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (ours[i] == focused && focused != nullptr) return i;
  return std::nullopt;
}

bool another_program_active(std::span<SDL_Window* const> ours) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (ours.empty()) return false;
  const X11Window first = x11_window(ours.front());
  if (first.display == nullptr) return false;
  // Without a window manager the keys are where the X focus is: another
  // program's, or nobody's the program may take, unless one of ours has it.
  if (!window_manager_running(first.display)) return !keyboard_focus(ours).has_value();
  const Window active = window_property(first.display, DefaultRootWindow(first.display), "_NET_ACTIVE_WINDOW");
  if (active == 0) return false;
  for (SDL_Window* window : ours)
    if (x11_window(window).window == active) return false;
  return true;
#else
  (void)ours;
  return false;
#endif
}

unsigned long last_user_input_time(std::span<SDL_Window* const> windows) {
  unsigned long latest = 0;
#if defined(SDL_VIDEO_DRIVER_X11)
  for (SDL_Window* window : windows) {
    const X11Window w = x11_window(window);
    if (w.display == nullptr) continue;
    const Time t = user_time(w.display, w.window);
    // Server time wraps after 49 days: the later of two is the one less
    // than half the clock ahead.
    const auto ahead = static_cast<std::uint32_t>(t - latest);
    if (t != 0 && (latest == 0 || (ahead != 0 && ahead < 0x80000000u))) latest = t;
  }
#else
  (void)windows;
#endif
  return latest;
}

void buttons_released(SDL_Window* window, unsigned buttons) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) return;
  // Put in front of the window system's queue, where the toolkit reads it
  // as it reads the server's: a button the toolkit counts as held is
  // released in the window.
  for (unsigned button = SDL_BUTTON_LEFT; button <= SDL_BUTTON_RIGHT; ++button) {
    if ((buttons & SDL_BUTTON(button)) == 0) continue;
    XEvent e{};
    e.xbutton.type = ButtonRelease;
    e.xbutton.display = w.display;
    e.xbutton.window = w.window;
    e.xbutton.root = DefaultRootWindow(w.display);
    e.xbutton.time = CurrentTime;
    e.xbutton.button = button;  // SDL's left, middle and right are the X server's 1, 2 and 3
    e.xbutton.same_screen = True;
    XPutBackEvent(w.display, &e);
  }
#else
  (void)window;
  (void)buttons;
#endif
}

void focus_on_press(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) return;
  Display* d = w.display;
  // A window manager gives the focus on a click itself.
  if (window_manager_running(d)) return;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == w.window) return;
  // The window may be going away meanwhile.
  plugin_window::XErrorTrap trap(d);
  XSetInputFocus(d, w.window, RevertToParent, CurrentTime);
  trap.finish();
#else
  (void)window;
#endif
}

void hand_focus_back(SDL_Window* closing, SDL_Window* to) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window from = x11_window(closing), next = x11_window(to);
  if (from.display == nullptr || next.display != from.display) return;
  Display* d = from.display;
  if (window_manager_running(d)) return;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus != from.window) return;
  plugin_window::XErrorTrap trap(d);
  XSetInputFocus(d, next.window, RevertToParent, CurrentTime);
  trap.finish();
#else
  (void)closing;
  (void)to;
#endif
}

void show_behind_the_focus(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) {
    SDL_ShowWindow(window);
    return;
  }
  Display* d = w.display;
  const bool managed = window_manager_running(d);
  Window focus = 0;
  int revert = RevertToParent;
  XGetInputFocus(d, &focus, &revert);
  const Window active = managed ? window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW") : focus;
  // A user time of 0: the window manager does not give it the focus.
  const unsigned long never = 0;
  XChangeProperty(d, w.window, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&never), 1);
  // Shown and raised; with no window manager the toolkit also gives it the
  // focus.
  SDL_ShowWindow(window);
  // The other program's window may be gone meanwhile.
  plugin_window::XErrorTrap trap(d);
  if (active > PointerRoot && active != w.window) {
    // Just below the other program's window. A window manager is asked
    // (the window lies in its frame, not beside the other window).
    XWindowChanges below{};
    below.sibling = active;
    below.stack_mode = Below;
    XReconfigureWMWindow(d, w.window, DefaultScreen(d), CWSibling | CWStackMode, &below);
  }
  if (!managed) XSetInputFocus(d, focus, revert, CurrentTime);
  trap.finish();
#else
  SDL_ShowWindow(window);
#endif
  demand_attention(window);
}


void demand_attention(SDL_Window* window, bool wanted) {
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display == nullptr) return;
  Display* d = w.display;
  send_to_window_manager(d, w.window, "_NET_WM_STATE",
                         {wanted ? 1 : 0,  // add or remove
                          static_cast<long>(XInternAtom(d, "_NET_WM_STATE_DEMANDS_ATTENTION", False)), 0,
                          1});  // asked by the application itself
  XFlush(d);
#else
  SDL_FlashWindow(window, wanted ? SDL_FLASH_UNTIL_FOCUSED : SDL_FLASH_CANCEL);
#endif
}

void activate_window(SDL_Window* window, unsigned long input_time) {
  if (window == nullptr) return;
#if defined(SDL_VIDEO_DRIVER_X11)
  const X11Window w = x11_window(window);
  if (w.display != nullptr) {
    Display* d = w.display;
    const Window root = DefaultRootWindow(d);
    if (!window_manager_running(d)) {
      // Nobody takes requests: the window maps and raises itself and takes
      // the focus. No focus-stealing rule is there to weigh the input's
      // time, and the server would pass over a focus stamped before the
      // last change of focus (one of the program's own windows, say, that
      // took it since): the server's time now.
      if ((SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0) XMapRaised(d, w.window);
      else XRaiseWindow(d, w.window);
      // Read after the map: only a window on the screen can have the focus.
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, w.window, &attributes) != 0 && attributes.map_state == IsViewable)
        XSetInputFocus(d, w.window, RevertToParent, CurrentTime);
      XFlush(d);
      return;
    }
    const Time time = input_time != 0 ? input_time : server_time(d, w.window);
    // One request, the window manager's to carry out: it restores a
    // minimized window (keeping a maximized one maximized), raises it and
    // gives it the focus as its focus-stealing prevention weighs the time.
    send_to_window_manager(d, w.window, "_NET_ACTIVE_WINDOW",
                           {1,  // asked by the application itself
                            static_cast<long>(time), static_cast<long>(window_property(d, root, "_NET_ACTIVE_WINDOW")),
                            0});
    XFlush(d);
    return;
  }
#else
  (void)input_time;
#endif
  SDL_RaiseWindow(window);
}

ScreenRect place_second_window(std::array<int, 2> size, const ScreenRect& main, int main_display,
                               const std::vector<ScreenRect>& displays) {
  const int n = static_cast<int>(displays.size());
  if (n == 0) return ScreenRect{main.x, main.y, std::max(size[0], 1), std::max(size[1], 1)};
  const int home = main_display >= 0 && main_display < n ? main_display : 0;
  auto inside = [&](const ScreenRect& area, int x, int y) {
    ScreenRect r{x, y, std::clamp(size[0], 1, std::max(area.w, 1)), std::clamp(size[1], 1, std::max(area.h, 1))};
    r.x = std::clamp(r.x, area.x, area.x + std::max(area.w - r.w, 0));
    r.y = std::clamp(r.y, area.y, area.y + std::max(area.h - r.h, 0));
    return r;
  };
  auto centred = [&](const ScreenRect& area) {
    return inside(area, area.x + (area.w - size[0]) / 2, area.y + (area.h - size[1]) / 2);
  };
  const ScreenRect& area = displays[home];
  // Level with the main window's top, when that keeps it on the display.
  const int y = std::clamp(main.y, area.y, area.y + std::max(area.h - size[1], 0));
  if (size[0] <= area.w && size[1] <= area.h) {
    if (main.x + main.w + size[0] <= area.x + area.w) return inside(area, main.x + main.w, y);
    if (main.x - size[0] >= area.x) return inside(area, main.x - size[0], y);
  }
  for (int step = 1; step < n; ++step) {
    const ScreenRect& next = displays[(home + step) % n];
    if (next.w > 0 && next.h > 0) return centred(next);
  }
  return centred(area);
}

ScreenRect keep_frame_inside(const ScreenRect& inner, const FrameExtents& frame, const ScreenRect& usable,
                             std::array<int, 2> min_inner) {
  if (usable.w <= 0 || usable.h <= 0) return inner;
  ScreenRect r = inner;
  r.w = std::max(std::min(r.w, usable.w - frame.left - frame.right), std::min(min_inner[0], r.w));
  r.h = std::max(std::min(r.h, usable.h - frame.top - frame.bottom), std::min(min_inner[1], r.h));
  r.x = std::clamp(r.x, usable.x + frame.left, std::max(usable.x + usable.w - frame.right - r.w, usable.x + frame.left));
  r.y = std::clamp(r.y, usable.y + frame.top, std::max(usable.y + usable.h - frame.bottom - r.h, usable.y + frame.top));
  return r;
}

ScreenRect first_place(std::array<int, 2> size, const FrameExtents& frame, const ScreenRect& usable,
                       std::array<int, 2> min_inner) {
  ScreenRect r = keep_frame_inside(ScreenRect{usable.x, usable.y, size[0], size[1]}, frame, usable, min_inner);
  if (usable.w <= 0 || usable.h <= 0) return r;
  r.x = usable.x + frame.left + std::max(0, (usable.w - frame.left - frame.right - r.w) / 2);
  r.y = usable.y + frame.top + std::max(0, (usable.h - frame.top - frame.bottom - r.h) / 2);
  return r;
}

void keep_on_its_display(SDL_Window* window, std::array<int, 2> min_inner) {
  if ((SDL_GetWindowFlags(window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED)) != 0) return;
  PlacedWindow placed;
  if (const auto now = placed_window(window)) {
    placed = *now;
  } else {
    SDL_GetWindowPosition(window, &placed.inner.x, &placed.inner.y);
    SDL_GetWindowSize(window, &placed.inner.w, &placed.inner.h);
    if (SDL_GetWindowBordersSize(window, &placed.frame.top, &placed.frame.left, &placed.frame.bottom,
                                 &placed.frame.right) != 0)
      placed.frame = {};
  }
  const SDL_Rect area{placed.inner.x, placed.inner.y, placed.inner.w, placed.inner.h};
  const int display = SDL_GetRectDisplayIndex(&area);
  SDL_Rect usable{};
  if (display < 0 || SDL_GetDisplayUsableBounds(display, &usable) != 0) return;
  const ScreenRect fitted =
      keep_frame_inside(placed.inner, placed.frame, ScreenRect{usable.x, usable.y, usable.w, usable.h}, min_inner);
  if (fitted != placed.inner) place_window(window, PlacedWindow{fitted, placed.frame});
}

}  // namespace ostrel::app
