#include "ostrel/plugin_window/editor_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "ostrel/platform/thread.hpp"
#include "ostrel/plugin_window/x_error_trap.hpp"

namespace ostrel::plugin_window {

namespace {

// The editor windows' display connection and the atoms they use. Opened
// once; a failed open is kept as the answer for the rest of the run.
struct Connection {
  Display* display = nullptr;
  Atom wm_protocols = None;
  Atom wm_delete_window = None;
  Atom net_wm_name = None;
  Atom net_active_window = None;
  Atom net_wm_pid = None;
  Atom net_wm_user_time = None;
  Atom net_wm_state = None;
  Atom net_wm_state_demands_attention = None;
  Atom utf8_string = None;
  Atom wm_state = None;
  // Windows made here and still alive. Main thread only.
  std::unordered_set<Window> windows;
  // Windows asked to be shown that no window manager has taken on yet (no
  // map and no WM_STATE seen since). Main thread only.
  std::unordered_set<Window> map_asked;
  // Windows this program has hidden since it last showed them: a window
  // manager's WM_STATE may still call them shown for a moment. Main thread
  // only.
  std::unordered_set<Window> withdrawn;
};

Connection g_connection;
std::once_flag g_connection_once;

// The editor windows' one-time set-up: the display connection and the atoms
// their windows use. Runs once; a failure is the answer for the whole run.
void register_editor_window_class() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  g_connection.display = d;
  g_connection.wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  g_connection.wm_delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  g_connection.net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  g_connection.net_active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  g_connection.net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  g_connection.net_wm_user_time = XInternAtom(d, "_NET_WM_USER_TIME", False);
  g_connection.net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  g_connection.net_wm_state_demands_attention = XInternAtom(d, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  g_connection.utf8_string = XInternAtom(d, "UTF8_STRING", False);
  g_connection.wm_state = XInternAtom(d, "WM_STATE", False);
}

// The connection, or null when it could not be opened. Opens it on first use.
Display* connection() {
  std::call_once(g_connection_once, register_editor_window_class);
  return g_connection.display;
}

// The connection when it is already open (never opens one).
Display* open_display() {
  // Every reader is the main thread, which is also the only opener.
  return g_connection.display;
}

unsigned client_extent(double pixels) {
  // X11 sizes are 16-bit and at least 1.
  return static_cast<unsigned>(std::clamp<std::int32_t>(window_extent(pixels), 1, 32767));
}

// Fixed size: the window manager offers no resizing; the plug-in asks.
void set_fixed_size(Display* d, Window w, unsigned width, unsigned height) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  hints->flags = PSize | PMinSize | PMaxSize;
  hints->width = hints->min_width = hints->max_width = static_cast<int>(width);
  hints->height = hints->min_height = hints->max_height = static_cast<int>(height);
  XSetWMNormalHints(d, w, hints);
  XFree(hints);
}

void set_title(Display* d, Window w, std::string_view title) {
  // The title is a C string: it ends at a NUL.
  std::string text(title.substr(0, title.find('\0')));
  XChangeProperty(d, w, g_connection.net_wm_name, g_connection.utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  char* list[] = {text.data()};
  XTextProperty prop{};
  if (Xutf8TextListToTextProperty(d, list, 1, XStdICCTextStyle, &prop) >= Success) {
    XSetWMName(d, w, &prop);
    XSetWMIconName(d, w, &prop);
    XFree(prop.value);
  } else {
    for (char& c : text)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    XStoreName(d, w, text.c_str());
  }
}

void set_class(Display* d, Window w, std::string_view wm_class) {
  std::string instance(kWmInstanceName);
  std::string klass(wm_class);
  XClassHint hint{instance.data(), klass.data()};
  XSetClassHint(d, w, &hint);
}

// The window the window manager names active, or None.
Window active_window(Display* d, Window root) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(d, root, g_connection.net_active_window, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success) {
    if (type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
      active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return active;
}

// The process that made a window, by its _NET_WM_PID; 0 when it names none.
unsigned long window_pid(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(d, w, g_connection.net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success) {
    if (type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr)
      pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

// The window the window manager names active and whether it is one of this
// program's own. A window gone meanwhile counts as none.
struct ActiveWindow {
  Window window = None;
  bool ours = false;
};

ActiveWindow read_active_window(Display* d, Window root) {
  XErrorTrap trap(d);
  ActiveWindow active;
  active.window = active_window(d, root);
  if (active.window != None) active.ours = window_pid(d, active.window) == static_cast<unsigned long>(::getpid());
  return trap.finish() ? active : ActiveWindow{};
}

// Whether a window manager has the window in hand as a shown one: WM_STATE
// (ICCCM 4.1.3.1) says NormalState or IconicState. A window that is
// minimised is unmapped and still shown; WithdrawnState or no WM_STATE at
// all means the window manager has not taken it on (or has let it go).
bool managed_as_shown(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = WithdrawnState;
  if (XGetWindowProperty(d, w, g_connection.wm_state, 0, 2, False, g_connection.wm_state, &type, &format, &count,
                         &after, &data) == Success) {
    if (type == g_connection.wm_state && format == 32 && count >= 1 && data != nullptr)
      state = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return state == NormalState || state == IconicState;
}

void set_cardinal(Display* d, Window w, Atom property, unsigned long value) {
  XChangeProperty(d, w, property, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

// The connection and window when the caller may act on it: main thread, a
// window made here, still known to the server.
Display* usable(WindowId window) {
  if (window == 0 || !on_main_thread()) return nullptr;
  Display* d = open_display();
  if (d == nullptr || !g_connection.windows.contains(static_cast<Window>(window))) return nullptr;
  XErrorTrap trap(d);
  XWindowAttributes attrs{};
  const Status got = XGetWindowAttributes(d, static_cast<Window>(window), &attrs);
  if (!trap.finish() || got == 0) {
    g_connection.windows.erase(static_cast<Window>(window));
    return nullptr;
  }
  return d;
}

}  // namespace

bool on_main_thread() { return platform::current_thread_name() == "main"; }

std::int32_t window_extent(double pixels) {
  if (std::isnan(pixels)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (pixels <= lo) return std::numeric_limits<std::int32_t>::min();
  if (pixels >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(pixels);
}

tl::expected<WindowId, std::string> create_editor_window(const EditorWindowKind& kind, std::string_view title,
                                                         double width, double height) {
  if (!on_main_thread()) return tl::unexpected(std::string(kind.off_main_thread));
  Display* d = connection();
  if (d == nullptr) return tl::unexpected(std::string(kCannotRegister));

  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const unsigned w = client_extent(width);
  const unsigned h = client_extent(height);

  // Owned by the active window only when it is one of ours: an editor never
  // stays over another program's window.
  const ActiveWindow active = read_active_window(d, root);
  const Window owner = active.ours ? active.window : None;
  XErrorTrap trap(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = BlackPixel(d, screen);
  attrs.event_mask = StructureNotifyMask;
  const Window window = XCreateWindow(d, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWEventMask, &attrs);
  if (window != None) {
    set_title(d, window, title);
    set_class(d, window, kind.wm_class);
    set_fixed_size(d, window, w, h);
    Atom protocols[] = {g_connection.wm_delete_window};
    XSetWMProtocols(d, window, protocols, 1);
    if (owner != None) XSetTransientForHint(d, window, owner);
  }
  if (!trap.finish() || window == None) {
    if (window != None) {
      XErrorTrap cleanup(d);
      XDestroyWindow(d, window);
    }
    return tl::unexpected(std::string(kCannotCreate));
  }
  g_connection.windows.insert(window);
  return static_cast<WindowId>(window);
}

tl::expected<WindowId, std::string> create_editor_window(std::string_view title, double width, double height) {
  return create_editor_window(kClapEditorWindow, title, width, height);
}

tl::expected<WindowId, std::string> create_vst3_editor_window(std::string_view title, double width, double height) {
  return create_editor_window(kVst3EditorWindow, title, width, height);
}

void show_vst3_editor_window(WindowId window) { show_editor_window(window); }

bool editor_window_alive(WindowId window) { return usable(window) != nullptr; }

bool editor_window_visible(WindowId window) {
  if (window == 0 || !on_main_thread()) return false;
  pump_editor_windows();
  Display* d = usable(window);
  if (d == nullptr) return false;
  const Window w = static_cast<Window>(window);
  XErrorTrap trap(d);
  XWindowAttributes attrs{};
  const Status got = XGetWindowAttributes(d, w, &attrs);
  const bool managed = got != 0 && attrs.map_state == IsUnmapped && managed_as_shown(d, w);
  if (!trap.finish() || got == 0) return false;
  if (attrs.map_state != IsUnmapped) return true;
  // Hidden here: whatever the window manager's WM_STATE still says.
  if (g_connection.withdrawn.contains(w)) return false;
  if (managed) {
    g_connection.map_asked.erase(w);
    return true;
  }
  // Asked to be shown and not taken on yet: a window manager maps it when it
  // gets to it, however busy it is. Decided by state, never by a clock.
  return g_connection.map_asked.contains(w);
}

void resize_editor_window(WindowId window, double width, double height) {
  Display* d = usable(window);
  if (d == nullptr) return;
  const unsigned w = client_extent(width);
  const unsigned h = client_extent(height);
  XErrorTrap trap(d);
  set_fixed_size(d, static_cast<Window>(window), w, h);
  XResizeWindow(d, static_cast<Window>(window), w, h);
  trap.finish();
}

void show_editor_window(WindowId window) {
  Display* d = usable(window);
  if (d == nullptr) return;
  const Window root = DefaultRootWindow(d);
  const Window w = static_cast<Window>(window);
  // While another program has the focus the window comes up without taking
  // it and asks for attention instead: only the user's own input in one of
  // the program's windows moves the focus.
  const ActiveWindow active = read_active_window(d, root);
  const bool behind = active.window != None && !active.ours;
  XErrorTrap trap(d);
  XWindowAttributes attrs{};
  const bool mapped = XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state != IsUnmapped;
  g_connection.withdrawn.erase(w);
  if (!mapped) {
    g_connection.map_asked.insert(w);
    // A withdrawn window states how it wants to be shown in its properties:
    // a user time of 0 is not given the focus.
    if (behind) {
      set_cardinal(d, w, g_connection.net_wm_user_time, 0);
      const Atom state = g_connection.net_wm_state_demands_attention;
      XChangeProperty(d, w, g_connection.net_wm_state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&state), 1);
      XMapWindow(d, w);
      // Just below the other program's window; a window manager is asked
      // (the window lies in its frame, not beside the other window).
      XWindowChanges below{};
      below.sibling = active.window;
      below.stack_mode = Below;
      XReconfigureWMWindow(d, w, DefaultScreen(d), CWSibling | CWStackMode, &below);
    } else {
      XDeleteProperty(d, w, g_connection.net_wm_user_time);
      XDeleteProperty(d, w, g_connection.net_wm_state);
      XMapRaised(d, w);
    }
  } else if (behind) {
    // A shown window asks the window manager (the property is its own now).
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = g_connection.net_wm_state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(g_connection.net_wm_state_demands_attention);
    e.xclient.data.l[3] = 1;  // asked by the application
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XRaiseWindow(d, w);
  }
  trap.finish();
}

void hide_editor_window(WindowId window) {
  Display* d = usable(window);
  if (d == nullptr) return;
  g_connection.map_asked.erase(static_cast<Window>(window));
  g_connection.withdrawn.insert(static_cast<Window>(window));
  XErrorTrap trap(d);
  XWithdrawWindow(d, static_cast<Window>(window), DefaultScreen(d));
  trap.finish();
}

void destroy_editor_window(WindowId window) {
  if (window == 0 || !on_main_thread()) return;
  Display* d = open_display();
  if (d == nullptr || !g_connection.windows.contains(static_cast<Window>(window))) return;
  g_connection.windows.erase(static_cast<Window>(window));
  g_connection.map_asked.erase(static_cast<Window>(window));
  g_connection.withdrawn.erase(static_cast<Window>(window));
  XErrorTrap trap(d);
  XDestroyWindow(d, static_cast<Window>(window));
  trap.finish();
}

namespace {

// What an editor window does with one event of its own.
void editor_window_proc(const XEvent& event) {
  if (event.type == ClientMessage && event.xclient.message_type == g_connection.wm_protocols &&
      static_cast<Atom>(event.xclient.data.l[0]) == g_connection.wm_delete_window) {
    // Closing only hides: the plug-in's editor stays until its host tears
    // it down.
    hide_editor_window(event.xclient.window);
  } else if (event.type == MapNotify) {
    g_connection.map_asked.erase(event.xmap.window);
  } else if (event.type == DestroyNotify) {
    g_connection.windows.erase(event.xdestroywindow.window);
    g_connection.map_asked.erase(event.xdestroywindow.window);
    g_connection.withdrawn.erase(event.xdestroywindow.window);
  }
}

}  // namespace

void pump_editor_windows() {
  if (!on_main_thread()) return;
  Display* d = open_display();
  if (d == nullptr) return;
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    editor_window_proc(event);
  }
}

int editor_display_fd() {
  if (!on_main_thread()) return -1;
  Display* d = open_display();
  return d != nullptr ? ConnectionNumber(d) : -1;
}

}  // namespace ostrel::plugin_window
