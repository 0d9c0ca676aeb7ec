#include "ostrel/plugin_window/editor_window.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/platform/thread.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/test_support/xvfb.hpp"

// After gtest: Xlib defines macros (None, Bool) that gtest's own names use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace editor_window_test {

namespace pw = ostrel::plugin_window;
using ostrel::test::run;

namespace {

std::string hex(pw::WindowId id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(id));
  return buf;
}

// The line of `xwininfo -root -tree` that lists the window, or "".
std::string tree_line(pw::WindowId id) {
  const std::string tree = run("xwininfo -root -tree").out;
  std::regex line("(^|\\n)\\s*" + hex(id) + " [^\\n]*");
  std::smatch m;
  return std::regex_search(tree, m, line) ? m.str() : std::string();
}

// "WxH" of the window as xwininfo lists it, or "".
std::string tree_size(pw::WindowId id) {
  std::smatch m;
  const std::string line = tree_line(id);
  static const std::regex size(R"((\d+x\d+)[+-]\d+[+-]\d+)");
  return std::regex_search(line, m, size) ? m[1].str() : std::string();
}

std::string map_state(pw::WindowId id) {
  std::smatch m;
  const std::string info = run("xwininfo -id " + hex(id)).out;
  static const std::regex state(R"(Map State: (\w+))");
  return std::regex_search(info, m, state) ? m[1].str() : std::string();
}

// What another client (a window manager, a plug-in) sees and does.
class OtherClient {
 public:
  OtherClient() : d_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  void request_close(pw::WindowId w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XSync(d_, False);
  }

  // A top-level window that says it belongs to process `pid` (none for 0),
  // named by the root's _NET_ACTIVE_WINDOW as a window manager does.
  Window make_active(unsigned long pid) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
    if (pid != 0) {
      const long value = static_cast<long>(pid);
      XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    set_active(w);
    return w;
  }
  void set_active(Window w) {
    const long value = static_cast<long>(w);
    XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d_, False);
  }

  // A window of this client embedded in the given one, as an editor makes it.
  Window embed(pw::WindowId parent, unsigned w, unsigned h) {
    Window child = XCreateSimpleWindow(d_, parent, 0, 0, w, h, 0, 0, 0);
    XMapWindow(d_, child);
    XSync(d_, False);
    return child;
  }

 private:
  Display* d_;
};

class EditorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_XVFB();
    OSTREL_REQUIRE_TOOL("xwininfo");
    OSTREL_REQUIRE_TOOL("xprop");
    ostrel::platform::set_current_thread_name("main");
  }
};

}  // namespace

TEST(EditorWindowExtent, TruncatesAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double in;
    std::int32_t out;
  } cases[] = {
      {400.0, 400},   {12.9, 12},
      {-12.9, -12},   {0.0, 0},
      {nan, 0},       {1e300, std::numeric_limits<std::int32_t>::max()},
      {-1e300, std::numeric_limits<std::int32_t>::min()},
      {2147483647.5, std::numeric_limits<std::int32_t>::max()},
      {-2147483648.9, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(pw::window_extent(c.in), c.out) << c.in;
}

TEST_F(EditorWindowTest, CreatedHiddenWithTitleClassAndClientSize) {
  auto w = pw::create_editor_window("Gain Ünit", 400.0, 300.0);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(tree_size(*w), "400x300");
  EXPECT_NE(tree_line(*w).find("\"OstrelClapEditor\""), std::string::npos) << tree_line(*w);
  EXPECT_EQ(map_state(*w), "IsUnMapped");
  const std::string props = run("xprop -id " + hex(*w) + " WM_CLASS _NET_WM_NAME WM_PROTOCOLS WM_NORMAL_HINTS").out;
  EXPECT_NE(props.find(R"(WM_CLASS(STRING) = "ostrel", "OstrelClapEditor")"), std::string::npos) << props;
  EXPECT_NE(props.find(R"(_NET_WM_NAME(UTF8_STRING) = "Gain Ünit")"), std::string::npos) << props;
  EXPECT_NE(props.find("WM_DELETE_WINDOW"), std::string::npos) << props;
  // Not resizable by the user: the least and greatest sizes are the size.
  EXPECT_NE(props.find("program specified minimum size: 400 by 300"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified maximum size: 400 by 300"), std::string::npos) << props;
  EXPECT_TRUE(pw::editor_window_alive(*w));
  EXPECT_FALSE(pw::editor_window_visible(*w));

  auto vst = pw::create_vst3_editor_window("V", 10.0, 10.0);
  ASSERT_TRUE(vst);
  EXPECT_NE(run("xprop -id " + hex(*vst) + " WM_CLASS").out.find("\"OstrelVst3Editor\""), std::string::npos);
  pw::show_vst3_editor_window(*vst);
  EXPECT_EQ(map_state(*vst), "IsViewable");
  pw::destroy_editor_window(*w);
  pw::destroy_editor_window(*vst);
}

TEST_F(EditorWindowTest, DegenerateSizesGiveTheSmallestWindow) {
  // X11 has no empty windows: 0, negative and NaN sizes give 1 pixel, huge
  // ones the largest size the protocol takes.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double w, h;
    const char* size;
  } cases[] = {{0, 0, "1x1"}, {nan, 20, "1x20"}, {-5, 1e12, "1x32767"}};
  for (const auto& c : cases) {
    auto w = pw::create_editor_window("t", c.w, c.h);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(tree_size(*w), c.size);
    pw::destroy_editor_window(*w);
  }
}

TEST_F(EditorWindowTest, ShowResizeCloseAndDestroy) {
  auto w = pw::create_editor_window("Editor", 640.0, 480.0);
  ASSERT_TRUE(w);
  OtherClient plugin;
  ASSERT_NE(plugin.display(), nullptr);
  const Window child = plugin.embed(*w, 640, 480);

  pw::show_editor_window(*w);
  EXPECT_TRUE(pw::editor_window_visible(*w));
  EXPECT_EQ(map_state(*w), "IsViewable");
  // The editor's own window sits inside ours at its size.
  EXPECT_EQ(tree_size(child), "640x480");
  EXPECT_NE(run("xwininfo -children -id " + hex(*w)).out.find(hex(child)), std::string::npos);

  pw::resize_editor_window(*w, 800.0, 600.0);
  EXPECT_EQ(tree_size(*w), "800x600");
  EXPECT_NE(run("xprop -id " + hex(*w) + " WM_NORMAL_HINTS").out.find("maximum size: 800 by 600"),
            std::string::npos);

  // A resize from another thread changes nothing.
  std::thread([&] { pw::resize_editor_window(*w, 100.0, 100.0); }).join();
  EXPECT_EQ(tree_size(*w), "800x600");

  // The window manager's close request only hides the window.
  OtherClient wm;
  wm.request_close(*w);
  EXPECT_FALSE(pw::editor_window_visible(*w));
  EXPECT_TRUE(pw::editor_window_alive(*w));
  EXPECT_EQ(map_state(*w), "IsUnMapped");
  pw::show_editor_window(*w);
  EXPECT_TRUE(pw::editor_window_visible(*w));

  pw::destroy_editor_window(*w);
  EXPECT_FALSE(pw::editor_window_alive(*w));
  EXPECT_FALSE(pw::editor_window_visible(*w));
  EXPECT_EQ(tree_line(*w), "");
  EXPECT_EQ(tree_line(child), "") << "the embedded editor window goes with its host window";
  // Acting on a destroyed window does nothing (and does not end the process
  // through an X error).
  pw::resize_editor_window(*w, 10.0, 10.0);
  pw::show_editor_window(*w);
  pw::hide_editor_window(*w);
  pw::destroy_editor_window(*w);
  EXPECT_FALSE(pw::editor_window_alive(0));
}

// A window manager shows a window some time after it was asked to (later
// still while it handles the click that asked): until then the window
// counts as shown, so its editor is not taken for closed.
TEST_F(EditorWindowTest, AWindowAskedForCountsAsShownUntilTheWindowManagerMapsIt) {
  OtherClient wm;
  ASSERT_NE(wm.display(), nullptr);
  // This client takes the window manager's part: maps go to it as requests.
  XSelectInput(wm.display(), DefaultRootWindow(wm.display()), SubstructureRedirectMask);
  XSync(wm.display(), False);
  auto w = pw::create_editor_window("Editor", 300.0, 200.0);
  ASSERT_TRUE(w);
  pw::show_editor_window(*w);
  XSync(wm.display(), False);
  EXPECT_EQ(map_state(*w), "IsUnMapped");
  EXPECT_TRUE(pw::editor_window_visible(*w)) << "asked for, not mapped yet";
  XEvent request{};
  while (XCheckTypedEvent(wm.display(), MapRequest, &request) && request.xmaprequest.window != *w) {
  }
  EXPECT_EQ(request.xmaprequest.window, *w);
  XMapWindow(wm.display(), *w);
  XSync(wm.display(), False);
  EXPECT_TRUE(pw::editor_window_visible(*w));
  // Closed by the window manager: hidden, and not shown any more.
  wm.request_close(*w);
  EXPECT_FALSE(pw::editor_window_visible(*w));
  pw::destroy_editor_window(*w);
  XSelectInput(wm.display(), DefaultRootWindow(wm.display()), NoEventMask);
  XSync(wm.display(), False);
}

// The window's WM_STATE as a window manager sets it (ICCCM: the state and
// an icon window).
void set_wm_state(Display* d, pw::WindowId w, long state) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long value[2] = {state, 0};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
  XSync(d, False);
}

// A window counted as shown for two seconds after it was asked for and then
// as closed, so a window manager slower than that (or one that showed it
// minimised, which maps nothing) closed the plug-in's editor. What counts is
// the window's state: asked for and not yet taken on, mapped, or minimised
// by the window manager; hidden here ends it at once.
TEST_F(EditorWindowTest, AWindowAskedForStaysShownHoweverLongTheWindowManagerTakes) {
  OtherClient wm;
  ASSERT_NE(wm.display(), nullptr);
  Display* d = wm.display();
  XSelectInput(d, DefaultRootWindow(d), SubstructureRedirectMask);
  XSync(d, False);
  auto slow = pw::create_editor_window("Slow", 300.0, 200.0);
  auto iconic = pw::create_editor_window("Iconic", 300.0, 200.0);
  ASSERT_TRUE(slow && iconic);
  pw::show_editor_window(*slow);
  pw::show_editor_window(*iconic);
  XSync(d, False);
  // Taken on minimised: WM_STATE says so, and nothing is mapped.
  set_wm_state(d, *iconic, IconicState);
  // Longer than the two seconds a timer once allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(map_state(*slow), "IsUnMapped");
  EXPECT_EQ(map_state(*iconic), "IsUnMapped");
  EXPECT_TRUE(pw::editor_window_visible(*slow)) << "asked for, the window manager not there yet";
  EXPECT_TRUE(pw::editor_window_visible(*iconic)) << "minimised by the window manager";

  // The window manager comes to it, shows it, and later minimises it.
  XMapWindow(d, *slow);
  set_wm_state(d, *slow, NormalState);
  EXPECT_TRUE(pw::editor_window_visible(*slow));
  XUnmapWindow(d, *slow);
  set_wm_state(d, *slow, IconicState);
  EXPECT_TRUE(pw::editor_window_visible(*slow)) << "minimised";
  // Let go by the window manager: not shown any more.
  set_wm_state(d, *slow, WithdrawnState);
  EXPECT_FALSE(pw::editor_window_visible(*slow));

  // Hidden here: not shown, though the window manager has not yet changed
  // its WM_STATE; asked for again, shown until it is taken on.
  pw::hide_editor_window(*iconic);
  EXPECT_FALSE(pw::editor_window_visible(*iconic));
  pw::show_editor_window(*iconic);
  set_wm_state(d, *iconic, WithdrawnState);
  EXPECT_TRUE(pw::editor_window_visible(*iconic));
  pw::destroy_editor_window(*slow);
  pw::destroy_editor_window(*iconic);
  XSelectInput(d, DefaultRootWindow(d), NoEventMask);
  XSync(d, False);
}

TEST_F(EditorWindowTest, AnotherProgramsActiveWindowNeitherOwnsNorLosesTheFocus) {
  OtherClient desktop;
  ASSERT_NE(desktop.display(), nullptr);
  const unsigned long self = static_cast<unsigned long>(::getpid());
  const Window ours = desktop.make_active(self);
  const Window other_program = desktop.make_active(self + 1);
  const Window unnamed = desktop.make_active(0);
  const Window gone = desktop.make_active(self);
  XDestroyWindow(desktop.display(), gone);
  // Mend: owned (transient for the active window) only by a window of this
  // program. Behind: while another program has the focus, shown with a user
  // time of 0 and asking for attention, so the window manager leaves the
  // focus where it is (only the user's input in our windows moves it).
  const struct {
    Window active;
    bool owned, behind;
  } cases[] = {{ours, true, false}, {other_program, false, true}, {unnamed, false, true}, {gone, false, false}};
  for (const auto& c : cases) {
    desktop.set_active(c.active);
    auto w = pw::create_editor_window("Editor", 300.0, 200.0);
    ASSERT_TRUE(w) << w.error();
    pw::show_editor_window(*w);
    const std::string props = run("xprop -id " + hex(*w) + " WM_TRANSIENT_FOR _NET_WM_USER_TIME _NET_WM_STATE").out;
    const std::string active = " active " + hex(c.active);
    EXPECT_EQ(props.find("WM_TRANSIENT_FOR(WINDOW): window id # " + hex(c.active)) != std::string::npos, c.owned)
        << props << active;
    EXPECT_EQ(props.find("_NET_WM_USER_TIME(CARDINAL) = 0") != std::string::npos, c.behind) << props << active;
    EXPECT_EQ(props.find("_NET_WM_STATE_DEMANDS_ATTENTION") != std::string::npos, c.behind) << props << active;
    EXPECT_EQ(map_state(*w), "IsViewable");
    pw::destroy_editor_window(*w);
  }
}

TEST_F(EditorWindowTest, OffTheMainThreadNothingHappens) {
  auto w = pw::create_editor_window("Editor", 300.0, 200.0);
  ASSERT_TRUE(w);
  pw::show_editor_window(*w);
  std::string clap_error, vst3_error;
  bool alive = true, visible = true;
  std::thread([&] {
    clap_error = pw::create_editor_window("x", 1, 1).error();
    vst3_error = pw::create_editor_window(pw::kVst3EditorWindow, "x", 1, 1).error();
    alive = pw::editor_window_alive(*w);
    visible = pw::editor_window_visible(*w);
    pw::hide_editor_window(*w);
    pw::destroy_editor_window(*w);
  }).join();
  EXPECT_EQ(clap_error, "plugin editors must be opened on the main thread");
  EXPECT_EQ(vst3_error, "not on the main thread");
  EXPECT_FALSE(alive);
  EXPECT_FALSE(visible);
  EXPECT_TRUE(pw::editor_window_visible(*w));
  pw::destroy_editor_window(*w);
}

// The display connection is opened once per process, so these run in a
// fresh process of their own.
TEST(EditorWindowConnectionDeathTest, AFailedOpenIsNeverRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ostrel::platform::set_current_thread_name("main");
        ::setenv("DISPLAY", ":none", 1);
        const auto first = pw::create_editor_window("x", 1, 1);
        // A server that works now is not tried: the first answer stands.
        const bool server = !ostrel::test::XvfbServer::display().empty();
        const auto second = pw::create_editor_window(pw::kVst3EditorWindow, "x", 1, 1);
        const bool ok = !first && first.error() == pw::kCannotRegister && !second &&
                        second.error() == pw::kCannotRegister && pw::editor_display_fd() == -1;
        std::fprintf(stderr, "%s%s", ok ? "as expected" : "unexpected", server ? "" : " (no server)");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "as expected");
}

TEST(EditorWindowConnectionDeathTest, ACallOffTheMainThreadOpensNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (ostrel::test::XvfbServer::display().empty()) OSTREL_SKIP_WITHOUT_ORACLE("Xvfb is not installed or did not start");
  EXPECT_EXIT(
      {
        bool refused = false;
        std::thread([&] { refused = !pw::create_editor_window("x", 1, 1); }).join();
        const bool nothing_open = pw::editor_display_fd() == -1;
        ostrel::platform::set_current_thread_name("main");
        const bool opens_later = pw::editor_display_fd() == -1 && pw::create_editor_window("x", 1, 1).has_value();
        const bool ok = refused && nothing_open && opens_later;
        std::fprintf(stderr, "%s", ok ? "as expected" : "unexpected");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "as expected");
}
}  // namespace editor_window_test
