// A request the X server refuses, on any connection of the process, is
// logged and the program goes on; the log keeps a bounded number of lines
// when a plug-in repeats a bad request.
#include "x_errors.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/plugin_window/x_error_trap.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "video_drivers.hpp"

namespace ostrel::app {
namespace x_errors_test {
namespace {

using std::chrono::seconds;

TEST(XErrorLogLimit, AFloodIsCutToAFewLinesAndTheNextLineCountsWhatWasLeftOut) {
  XErrorLogLimit limit;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  struct Step {
    seconds at;
    int errors;
    int logged;
    std::uint64_t first_unlogged_before;  // of the first line logged in the step
  };
  const int n = XErrorLogLimit::kLines;
  const std::vector<Step> steps = {
      {seconds(0), n, n, 0},                                  // the first lines of a period are all written
      {seconds(1), 7, 0, 0},                                  // past them nothing is, within the period
      {XErrorLogLimit::kPeriod - seconds(1), 1, 0, 0},        // to its last moment
      {XErrorLogLimit::kPeriod, 3, 3, 8},                     // a new period: the first line tells of the 8
      {XErrorLogLimit::kPeriod + seconds(2), n, n - 3, 0},    // the period's lines are shared by all its errors
      {XErrorLogLimit::kPeriod * 5, 1, 1, 3},                 // a long quiet: the 3 left out are still told
  };
  for (const Step& s : steps) {
    int logged = 0;
    std::uint64_t first = 0;
    for (int i = 0; i < s.errors; ++i) {
      const auto v = limit.admit(t0 + s.at);
      if (v.log && logged++ == 0) first = v.unlogged_before;
      if (v.log && logged > 1) {
        EXPECT_EQ(v.unlogged_before, 0u) << "only the first line counts them";
      }
    }
    EXPECT_EQ(logged, s.logged) << "at " << s.at.count() << " s";
    EXPECT_EQ(first, s.first_unlogged_before) << "at " << s.at.count() << " s";
  }
}

// Keeps the warnings written in a child process.
struct Warnings : platform::Logger {
  bool enabled(platform::LogLevel, std::string_view) const override { return true; }
  void log(const platform::LogRecord& r) override {
    std::lock_guard lock(mutex);
    if (r.level == platform::LogLevel::Warn) lines.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

Warnings& installed_warnings() {
  static Warnings w;
  static const bool installed = platform::set_logger(&w);
  (void)installed;
  return w;
}

// Requests the server refuses, each followed by the round trip that brings
// its error back: a window resized to a height of 0 (BadValue of
// ConfigureWindow, as a plug-in editor told a size of 0 does it), and a
// window that does not exist destroyed (BadWindow of DestroyWindow). The
// server's answers come through the process's error handler.
void refused_requests(Display* d) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 40, 30, 0, 0, 0);
  XWindowChanges zero{};
  zero.width = 40;
  zero.height = 0;
  XConfigureWindow(d, w, CWWidth | CWHeight, &zero);
  XSync(d, False);
  XDestroyWindow(d, 0x1f0000ee);
  XSync(d, False);
  XDestroyWindow(d, w);
  XSync(d, False);
}

// What the two refused requests log, in order, checked in the child.
bool logged_both(const std::vector<std::string>& lines, std::size_t from) {
  if (lines.size() < from + 2) return false;
  const std::string& value = lines[from];
  const std::string& window = lines[from + 1];
  auto has = [](const std::string& line, const char* text) { return line.find(text) != std::string::npos; };
  return has(value, "ostrel::x11: the X server refused a request, and the program goes on: BadValue") &&
         has(value, "request X_ConfigureWindow 12.0") && has(value, ", value 0x0") &&
         has(window, "BadWindow") && has(window, "request X_DestroyWindow 4.0") && has(window, ", resource 0x1f0000ee");
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
}

TEST(XErrorsDeathTest, ARefusedRequestEndsAProcessOnlyWithoutTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OSTREL_REQUIRE_XVFB();
  // Xlib's own handler: the same requests end the process, as a plug-in's
  // ended the program.
  EXPECT_EXIT(
      {
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) std::_Exit(3);
        refused_requests(d);
        std::fprintf(stderr, "still running");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "BadValue");
  // With the handler: each is logged with its error, request and resource,
  // and the process goes on, on a connection of its own as on another.
  EXPECT_EXIT(
      {
        Warnings& log = installed_warnings();
        log_x_errors_and_go_on();
        Display* first = XOpenDisplay(nullptr);
        Display* second = XOpenDisplay(nullptr);
        if (first == nullptr || second == nullptr) std::_Exit(3);
        refused_requests(first);
        refused_requests(second);
        std::lock_guard lock(log.mutex);
        print_lines(log.lines);
        const bool ok = log.lines.size() == 4 && logged_both(log.lines, 0) && logged_both(log.lines, 2);
        std::fprintf(stderr, "%s", ok ? "went on and logged" : "unexpected log");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "went on and logged");
}

// The program's start of the window system installs the handler: it is in
// force while SDL runs, on SDL's own connection and another, and after SDL
// has ended (SDL puts back the handler it found at its start).
TEST(XErrorsDeathTest, TheVideoSystemsStartLeavesTheHandlerInForceWhileSdlRunsAndAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OSTREL_REQUIRE_XVFB();
  EXPECT_EXIT(
      {
        Warnings& log = installed_warnings();
        ::unsetenv("SDL_VIDEODRIVER");
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        const auto started = start_video_system();
        if (!started) {
          std::fprintf(stderr, "no video system: %s", started.error().c_str());
          std::_Exit(3);
        }
        const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
        Display* other = XOpenDisplay(nullptr);
        if (other == nullptr) std::_Exit(3);
        refused_requests(other);
        // SDL's own connection, through a window it made.
        SDL_Window* window = SDL_CreateWindow("x", 0, 0, 40, 30, SDL_WINDOW_HIDDEN);
        bool sdl_connection = false;
        if (window != nullptr) {
          SDL_SysWMinfo info;
          SDL_VERSION(&info.version);
          if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
            refused_requests(info.info.x11.display);
            sdl_connection = true;
          }
          SDL_DestroyWindow(window);
        }
        SDL_Quit();
        refused_requests(other);
        std::lock_guard lock(log.mutex);
        print_lines(log.lines);
        const bool ok = driver == "x11" && sdl_connection && log.lines.size() == 6 && logged_both(log.lines, 0) &&
                        logged_both(log.lines, 2) && logged_both(log.lines, 4);
        std::fprintf(stderr, "%s", ok ? "went on and logged" : ("unexpected: driver " + driver).c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "went on and logged");
}

// A trap takes the errors of its own connection only: a plug-in's thread
// that uses X on another connection while the program traps a request of
// its own has its errors logged, and the trap does not count them as its own.
TEST(XErrorsDeathTest, ATrapTakesTheErrorsOfItsOwnConnectionOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OSTREL_REQUIRE_XVFB();
  EXPECT_EXIT(
      {
        Warnings& log = installed_warnings();
        log_x_errors_and_go_on();
        Display* ours = XOpenDisplay(nullptr);
        Display* plugins = XOpenDisplay(nullptr);
        if (ours == nullptr || plugins == nullptr) std::_Exit(3);
        bool clean = false;
        bool refused = false;
        {
          plugin_window::XErrorTrap trap(ours);
          // The plug-in's refused requests, on its thread, inside our trap.
          std::thread other([&] { refused_requests(plugins); });
          other.join();
          clean = trap.finish();
        }
        {
          plugin_window::XErrorTrap trap(ours);
          XDestroyWindow(ours, 0x1f0000ef);
          refused = !trap.finish();
        }
        // After the traps, the program's own connection is logged again.
        refused_requests(ours);
        std::lock_guard lock(log.mutex);
        print_lines(log.lines);
        const bool ok = clean && refused && log.lines.size() == 4 && logged_both(log.lines, 0) &&
                        logged_both(log.lines, 2);
        std::fprintf(stderr, "%s", ok ? "trapped its own" : "unexpected");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "trapped its own");
}

}  // namespace
}  // namespace x_errors_test
}  // namespace ostrel::app
