// Where the program's windows go on the desktop: the second window beside
// the main one or on a monitor of its own, and a window with its frame
// inside the usable area of its display.
#include "window_manager.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/test_support/test_support.hpp"
#include "ostrel/test_support/xvfb.hpp"

namespace window_manager_test {

using namespace ostrel::app;

TEST(WindowPlacement, SecondWindowBesideTheMainOne) {
  struct Case {
    const char* what;
    std::array<int, 2> size;
    ScreenRect main;
    int display;
    std::vector<ScreenRect> displays;
    ScreenRect want;
  };
  const ScreenRect hd{0, 0, 1920, 1160}, right_hd{1920, 0, 1920, 1160};
  const std::vector<Case> cases = {
      {"no room beside it: centred on the next monitor", {1100, 720}, {100, 50, 1600, 1000}, 0, {hd, right_hd},
       {2330, 220, 1100, 720}},
      {"room beside it: on the main window's monitor", {1100, 720}, {0, 100, 800, 700}, 0, {hd, right_hd},
       {800, 100, 1100, 720}},
      {"the next monitor after the last is the first", {1100, 720}, {1920, 50, 1920, 1160}, 1, {hd, right_hd},
       {410, 220, 1100, 720}},
      {"larger than the main window's monitor: on the next, cut to it", {1700, 900}, {0, 0, 400, 300}, 0,
       {ScreenRect{0, 0, 1600, 800}, right_hd}, {2030, 130, 1700, 900}},
      {"the main window on the second monitor", {1100, 720}, {2000, 50, 1600, 1000}, 1, {hd, right_hd},
       {410, 220, 1100, 720}},
      {"right of the main window", {1100, 720}, {0, 100, 800, 700}, 0, {hd}, {800, 100, 1100, 720}},
      {"left of it when the right is full", {1100, 720}, {1120, 100, 800, 700}, 0, {hd}, {20, 100, 1100, 720}},
      {"level with it, but on the screen", {1100, 720}, {0, 900, 800, 200}, 0, {hd}, {800, 440, 1100, 720}},
      {"no room beside: centred", {1100, 720}, {160, 80, 1600, 1000}, 0, {hd}, {410, 220, 1100, 720}},
      {"larger than the display: cut to it", {3000, 2000}, {0, 0, 800, 600}, 0, {hd}, {0, 0, 1920, 1160}},
      {"an unknown display index", {1100, 720}, {0, 100, 800, 700}, 5, {hd}, {800, 100, 1100, 720}},
      {"a display of no size is skipped", {1100, 720}, {0, 100, 800, 700}, 0, {hd, ScreenRect{}}, {800, 100, 1100, 720}},
      {"no display known", {1100, 720}, {30, 40, 800, 600}, 0, {}, {30, 40, 1100, 720}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_second_window(c.size, c.main, c.display, c.displays), c.want) << c.what;
}

TEST(WindowPlacement, AWindowAndItsFrameKeepInsideTheUsableArea) {
  struct Case {
    const char* what;
    ScreenRect inner;
    FrameExtents frame;
    ScreenRect usable;
    std::array<int, 2> min_inner;
    ScreenRect want;
  };
  const FrameExtents ob{1, 1, 22, 4};  // a title bar and thin borders
  const ScreenRect one{0, 0, 1600, 1000}, right{1600, 0, 1600, 1000};
  const std::vector<Case> cases = {
      {"inside already", {100, 100, 800, 600}, ob, one, {480, 320}, {100, 100, 800, 600}},
      {"the display's whole size: the frame takes its part", {0, 0, 1600, 1000}, ob, one, {480, 320},
       {1, 22, 1598, 974}},
      {"a stored size larger than the display", {-700, -500, 3000, 2000}, ob, one, {960, 600}, {1, 22, 1598, 974}},
      {"over the right edge: moved back", {1200, 100, 800, 600}, ob, one, {480, 320}, {799, 100, 800, 600}},
      {"on the second display, across its left edge", {1500, 50, 1100, 720}, ob, right, {480, 320},
       {1601, 50, 1100, 720}},
      {"never cut below its smallest size", {0, 0, 1200, 900}, ob, ScreenRect{0, 0, 800, 500}, {960, 600},
       {1, 22, 960, 600}},
      {"no frame known", {0, 0, 1600, 1000}, FrameExtents{}, one, {480, 320}, {0, 0, 1600, 1000}},
      {"no display known", {-50, -50, 5000, 5000}, ob, ScreenRect{}, {480, 320}, {-50, -50, 5000, 5000}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_frame_inside(c.inner, c.frame, c.usable, c.min_inner), c.want) << c.what;
}

TEST(WindowPlacement, TheFirstPlaceFitsTheFrameInsideTheUsableAreaAndCentresTheWindow) {
  struct Case {
    const char* what;
    std::array<int, 2> size;
    FrameExtents frame;
    ScreenRect usable;
    ScreenRect want;
  };
  const FrameExtents ob{1, 1, 20, 5};
  const std::vector<Case> cases = {
      {"as high as the screen: the title bar takes its part", {1600, 1000}, ob, {0, 0, 1280, 1000}, {1, 20, 1278, 975}},
      {"smaller: centred in the room the frame leaves", {1000, 600}, ob, {0, 0, 1600, 1000}, {300, 207, 1000, 600}},
      {"a panel's part of the screen kept free", {1600, 1000}, ob, {0, 30, 1600, 970}, {1, 50, 1598, 945}},
      {"no window manager: no frame", {1600, 1000}, FrameExtents{}, {0, 0, 1600, 1000}, {0, 0, 1600, 1000}},
      {"never below the smallest size", {1600, 1000}, ob, {0, 0, 800, 500}, {1, 20, 960, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(first_place(c.size, c.frame, c.usable, {960, 600}), c.want) << c.what;
}

// Whether a window manager runs, asked of a private X server that has none
// of its own: only a window the root names that names itself counts, so a
// name a manager left on the root when it ended does not.
TEST(WindowManagerOnTheDisplay, RunsOnlyWhileTheWindowTheRootNamesNamesItself) {
  OSTREL_REQUIRE_XVFB();
  OSTREL_REQUIRE_TOOL("openbox");
  Display* d = XOpenDisplay(ostrel::test::XvfbServer::display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const auto root_names = [&] {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = 0;
    if (XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        data != nullptr && items == 1)
      named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data != nullptr) XFree(data);
    return named;
  };
  const auto name = [&](Window on, Window named) {
    XChangeProperty(d, on, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&named), 1);
  };
  const auto new_window = [&] { return XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0); };
  const Window a = new_window(), b = new_window(), gone = new_window();
  XDestroyWindow(d, gone);
  XSync(d, False);

  struct Case {
    const char* what;
    std::function<void()> set;
    bool running;
  };
  const std::vector<Case> cases = {
      {"nothing on the root", [&] { XDeleteProperty(d, root, check); }, false},
      {"the root names a window that is gone", [&] { name(root, gone); }, false},
      {"the root names a window without the name", [&] { name(root, a); }, false},
      {"the root names a window that names another", [&] {
         name(root, a);
         name(a, b);
         name(b, b);
       }, false},
      {"the root names a window that names itself", [&] {
         name(root, a);
         name(a, a);
       }, true},
  };
  for (const auto& c : cases) {
    c.set();
    XSync(d, False);
    EXPECT_EQ(window_manager_running(d), c.running) << c.what;
  }
  XDeleteProperty(d, root, check);
  XDestroyWindow(d, a);
  XDestroyWindow(d, b);
  XSync(d, False);

  // A real window manager on the display, and then that manager killed: it
  // has no chance to take its name off the root.
  ostrel::test::TempDir cache;
  const pid_t manager = ::fork();
  ASSERT_GE(manager, 0);
  if (manager == 0) {
    ::setenv("DISPLAY", ostrel::test::XvfbServer::display().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto within = [&](bool running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window_manager_running(d) != running && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return window_manager_running(d);
  };
  EXPECT_TRUE(within(true)) << "openbox runs";
  const Window left_by_manager = root_names();
  ::kill(manager, SIGKILL);
  ::waitpid(manager, nullptr, 0);
  EXPECT_FALSE(within(false)) << "openbox was killed";
  EXPECT_NE(left_by_manager, 0u);
  EXPECT_EQ(root_names(), left_by_manager) << "the root still names the manager's window";
  XDeleteProperty(d, root, check);
  XCloseDisplay(d);
}

// Activation asked of a private X server with a window manager's name on
// the root and a listener in the manager's place: each activation is one
// _NET_ACTIVE_WINDOW request, stamped with the time of the input that asked
// for it (the server's time now when none did). With no manager there is
// no request: the window takes the focus itself, and another client's focus
// counts as another program's.
TEST(WindowActivation, OneRequestPerActivationWithTheInputsTime) {
  OSTREL_REQUIRE_XVFB();
  Display* d = XOpenDisplay(ostrel::test::XvfbServer::display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  const Window manager = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  const auto name_manager = [&](bool on) {
    if (!on) {
      XDeleteProperty(d, root, check);
      return;
    }
    for (const Window w : {root, manager})
      XChangeProperty(d, w, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&manager), 1);
  };
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("activated", 0, 0, 200, 100, SDL_WINDOW_SHOWN);
  // However the test ends, the server is left as it was found: no listener
  // in a manager's place would map the next test's windows.
  struct Restore {
    Display* d;
    SDL_Window* window;
    ~Restore() {
      XSelectInput(d, DefaultRootWindow(d), NoEventMask);
      XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
      XSync(d, False);
      if (window != nullptr) SDL_DestroyWindow(window);
      SDL_Quit();
      XCloseDisplay(d);
    }
  } restore{d, window};
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info));
  Display* program = info.info.x11.display;
  const Window ours = info.info.x11.window;
  // Shown: from now on the listener takes the requests a manager would.
  XSelectInput(d, root, SubstructureRedirectMask);
  XSync(d, False);
  const Window other = XCreateSimpleWindow(d, root, 300, 0, 100, 100, 0, 0, 0);
  XMapWindow(d, other);  // redirected to the listener, which maps it
  XSync(d, False);
  for (XEvent e; XCheckTypedEvent(d, MapRequest, &e);) XMapWindow(d, e.xmaprequest.window);
  XSync(d, False);

  // The requests the program sent since the last look.
  const auto requests = [&] {
    XSync(program, False);
    XSync(d, False);
    std::vector<XClientMessageEvent> got;
    for (XEvent e; XCheckTypedEvent(d, ClientMessage, &e);)
      if (e.xclient.message_type == active) got.push_back(e.xclient);
    return got;
  };
  const auto focus = [&] {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    return f;
  };
  SDL_Window* const ours_list[] = {window};
  struct Case {
    const char* what;
    bool manager;
    unsigned long input_time;
  };
  const Case cases[] = {
      {"asked by a person's input", true, 123456},
      {"asked by a request: the server's time", true, 0},
      // The focus moves only for a time after its last change.
      {"no manager", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    name_manager(c.manager);
    XSetInputFocus(d, other, RevertToParent, CurrentTime);
    XSync(d, False);
    (void)requests();
    EXPECT_TRUE(another_program_active(ours_list) || c.manager) << "the focus is another client's";
    EXPECT_FALSE(keyboard_focus(ours_list).has_value());
    activate_window(window, c.input_time);
    const std::vector<XClientMessageEvent> got = requests();
    if (!c.manager) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(focus(), ours);
      EXPECT_EQ(keyboard_focus(ours_list), std::optional<std::size_t>(0));
      EXPECT_FALSE(another_program_active(ours_list));
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].window, ours);
    EXPECT_EQ(got[0].data.l[0], 1);
    if (c.input_time != 0) EXPECT_EQ(static_cast<unsigned long>(got[0].data.l[1]), c.input_time);
    else EXPECT_NE(got[0].data.l[1], 0);
  }
  XDestroyWindow(d, other);
  XDestroyWindow(d, manager);
}

}  // namespace window_manager_test
