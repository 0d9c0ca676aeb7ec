// Drags with a person's mouse in the real program under a virtual X server
// (xdotool, through the X server's test extension), with and without a
// window manager: the dock's splitters, stack handles and floating-window
// grips follow every step of a drag, however many steps it takes.
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_pointer_drags_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

class PointerDrags : public CtlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  PointerDrags() : CtlFixture("ostrel-e2e-pointer-drags", {"xdotool", "xwininfo"}) {
    start_options_.args = {"--demo"};
    start_options_.window_manager = GetParam();
  }

  // xdotool on the program's X server.
  void xdotool(const std::string& args) {
    const auto pid = program_.pid();
    const auto env = pid ? x_display_env(*pid) : std::nullopt;
    const auto r = test::run((env ? *env + " " : std::string()) + "xdotool " + args);
    EXPECT_TRUE(r.ok()) << args << ": " << r.out;
  }
  // The program's main window: the top-level window whose title ends with
  // the program's name.
  std::string main_window() {
    const auto pid = program_.pid();
    const auto env = pid ? x_display_env(*pid) : std::nullopt;
    const auto r = test::run((env ? *env + " " : std::string()) + "xwininfo -root -tree");
    static const std::regex line(std::string(R"re(^\s+(0x[0-9a-f]+) "[^"]*)re") + "\u2014 Varnel\"");
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) return m[1];
    }
    ADD_FAILURE() << "no main window in\n" << r.out;
    return "0";
  }
  // The pointer moved to (x, y) of the main window; the program draws the
  // move before the next step.
  void move_to(const std::string& window, double x, double y) {
    xdotool("mousemove --window " + window + " " + std::to_string(static_cast<int>(std::lround(x))) + " " +
            std::to_string(static_cast<int>(std::lround(y))));
    frames(2);
  }
  // Press at (x, y), move by (dx, dy) in `steps` equal steps, release.
  void drag(double x, double y, double dx, double dy, int steps) {
    const std::string window = main_window();
    move_to(window, x, y);
    xdotool("mousedown 1");
    frames(2);
    for (int i = 1; i <= steps; ++i) move_to(window, x + dx * i / steps, y + dy * i / steps);
    xdotool("mouseup 1");
    frames(3);
  }
};

using Finder = std::function<json(const json& widgets)>;

// The first main-window widget with this label whose rect [x0, y0, x1, y1]
// `fits`.
Finder widget(const std::string& label, std::function<bool(const json& rect)> fits) {
  return [label, fits](const json& widgets) -> json {
    for (const auto& w : widgets)
      if (w["label"] == label && w.value("window", "main") == "main" && fits(w["rect"])) return w;
    return nullptr;
  };
}
double width(const json& r) { return r[2].get<double>() - r[0].get<double>(); }

TEST_P(PointerDrags, DockHandlesAndGripsFollowEveryStep) {
  // Tracks | canvas | a stack of two open sections, and the Clips panel
  // floating short enough that its list scrolls under the resize grip.
  const json layout = json::parse(R"({
    "floating": [{"active": 0, "panels": ["clips"], "rect": [600, 150, 200, 300]}],
    "root": {"Split": {"axis": "Horizontal", "size": {"FixedFirst": 168},
      "first": {"Tabs": {"active": 0, "panels": ["tracks"]}},
      "second": {"Split": {"axis": "Horizontal", "size": {"FixedSecond": 300},
        "first": {"Tabs": {"active": 0, "panels": ["canvas"]}},
        "second": {"Stack": {"entries": [{"panel": "memory", "open": true, "height": 200},
                                         {"panel": "history", "open": true, "height": 200}]}}}}}}})");
  ASSERT_EQ(call("ui.set", {{"show_memory_locations", true},
                            {"show_undo_history", true},
                            {"docking", {{"hidden", json::array()}, {"layout", layout}}}})["ok"],
            true);
  frames(3);
  struct Case {
    const char* what;
    Finder find;
    double dx, dy;
  };
  const Case cases[] = {
      {"splitter", widget("Resize panels", [](const json& r) { return width(r) < 20 && r[0] < 400; }), 80, 0},
      {"stack handle", widget("Resize panels", [](const json& r) { return width(r) > 100; }), 0, 80},
      {"move grip", widget("Move to group", [](const json&) { return true; }), 80, 40},
      {"resize grip", widget("Resize panel window", [](const json&) { return true; }), 80, 40},
  };
  for (const auto& c : cases) {
    // There, back and there again: each drag must cover the whole distance.
    int sign = 1;
    for (int steps : {1, 4, 8}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << steps << " steps");
      const json before = c.find(widgets());
      ASSERT_FALSE(before.is_null()) << widgets().dump();
      drag(cx(before), cy(before), sign * c.dx, sign * c.dy, steps);
      const json after = c.find(widgets());
      ASSERT_FALSE(after.is_null());
      EXPECT_NEAR(cx(after) - cx(before), sign * c.dx, 0.51);
      EXPECT_NEAR(cy(after) - cy(before), sign * c.dy, 0.51);
      sign = -sign;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManager, PointerDrags, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "NoWindowManager"; });

}  // namespace
}  // namespace e2e_pointer_drags_test
