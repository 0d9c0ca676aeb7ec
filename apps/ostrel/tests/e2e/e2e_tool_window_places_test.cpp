// Tool windows opened at their default place in the real program under a
// window manager (openbox on a virtual X server): opened one after another
// they step down and right from it instead of covering one another, and
// after a change of the interface scale every close button is still on the
// screen, listed by `ui.inspect`, and a click of the X server's pointer on
// each closes its window.
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_tool_window_places_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

struct Tool {
  const char* command;
  const char* title;
  const char* flag;  // its `ui.json` key, or null when it has none
};
const Tool kTools[] = {
    {"window.task_manager", "Task Manager", "show_task_manager"},
    {"window.disk_usage", "Disk Usage", "show_disk_usage"},
    {"window.video_panorama", "Video Panorama", nullptr},
    {"window.system_usage", "System Usage", "show_system_usage"},
    {"window.color_palette", "Color Palette", "show_color_palette"},
};

// The scale the windows open at and the one they are seen at after.
struct Scales {
  double open, then;
};

class ToolWindowPlaces : public CtlFixture, public ::testing::WithParamInterface<Scales> {
 protected:
  ToolWindowPlaces() : CtlFixture("ostrel-e2e-tool-window-places", {"openbox", "xdotool", "xwininfo"}) {
    start_options_.window_manager = true;
  }

  void set_scale(double scale) {
    ASSERT_EQ(call("ui.set", {{"ui_scale", scale}})["ok"], true);
    frames(4);
  }
  // The close buttons `ui.inspect` lists (those a pointer can reach), by
  // title.
  std::map<std::string, json> close_buttons() {
    std::map<std::string, json> out;
    for (const auto& w : widgets())
      for (const Tool& t : kTools)
        if (w["label"] == std::string("Close ") + t.title) out[t.title] = w;
    return out;
  }
};

// Mend: tool windows opened at the default place cascade rather than stack.
TEST_P(ToolWindowPlaces, EveryCloseButtonStaysReachableAndCloses) {
  const Scales scales = GetParam();
  set_scale(scales.open);
  for (const Tool& t : kTools) {
    ok(t.command, {{"value", true}});
    frames(4);
    // Each one opened so far shows its close button.
    const auto listed = close_buttons();
    for (const Tool& u : kTools) {
      if (&u == &t + 1) break;
      EXPECT_TRUE(listed.count(u.title)) << u.title << " after opening " << t.title << " at " << scales.open;
    }
  }
  set_scale(scales.then);
  (void)screenshot("tool-windows.png");
  auto listed = close_buttons();
  ASSERT_EQ(listed.size(), std::size(kTools)) << "at " << scales.then << ": " << json(listed).dump();
  // A person's click on each close button closes its window; the others
  // keep theirs in reach.
  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.title);
    listed = close_buttons();
    ASSERT_TRUE(listed.count(t.title));
    const json& w = listed.at(t.title);
    const auto origin = main_window_origin();
    ASSERT_GE(origin[0], 0);
    const int sx = origin[0] + static_cast<int>(std::lround(cx(w) * scales.then));
    const int sy = origin[1] + static_cast<int>(std::lround(cy(w) * scales.then));
    ASSERT_TRUE(x("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) + " click 1").ok());
    EXPECT_TRUE(eventually([&] { return close_buttons().count(t.title) == 0; }, std::chrono::seconds(10)));
    if (t.flag != nullptr) {
      EXPECT_EQ(call("ui.inspect")["result"]["ui"][t.flag], false);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, ToolWindowPlaces,
                         ::testing::Values(Scales{0.75, 1.0}, Scales{1.0, 1.5}, Scales{1.5, 1.0}),
                         [](const ::testing::TestParamInfo<Scales>& info) {
                           return "From" + std::to_string(static_cast<int>(info.param.open * 100)) + "To" +
                                  std::to_string(static_cast<int>(info.param.then * 100));
                         });

}  // namespace
}  // namespace e2e_tool_window_places_test
