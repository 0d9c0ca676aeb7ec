// Drags with a person's mouse in the real program under a virtual X server
// (xdotool, through the X server's test extension), with and without a
// window manager: the dock's splitters, stack handles and floating-window
// grips follow every step of a drag, however many steps it takes; a send
// level drag and a Pencil stroke count from the press.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_pointer_drags_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

// The demo session, a person's pointer.
class PersonDrags : public CtlFixture {
 protected:
  PersonDrags() : CtlFixture("ostrel-e2e-pointer-drags", {"xdotool", "xwininfo"}) { start_options_.args = {"--demo"}; }

  // xdotool on the program's X server.
  void xdotool(const std::string& args) {
    const auto r = x("xdotool " + args);
    EXPECT_TRUE(r.ok()) << args << ": " << r.out;
  }
  // The program's main window: the top-level window whose title ends with
  // the program's name.
  std::string main_window() {
    const auto r = x("xwininfo -root -tree");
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

// The same with and without a window manager.
class PointerDrags : public PersonDrags, public ::testing::WithParamInterface<bool> {
 protected:
  PointerDrags() { start_options_.window_manager = GetParam(); }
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

// The demo's send of a track, in dB; NaN when it has none.
double send_level(const json& session, std::uint64_t track) {
  for (const auto& t : session["tracks"])
    if (t["id"] == track && !t["sends"].empty()) return t["sends"][0]["level_db"].get<double>();
  return std::nan("");
}

// A vertical drag on a send's level box counts from the press: the first
// points, within the toolkit's drag threshold, are not lost.
TEST_F(PersonDrags, SendLevelDragCountsFromThePress) {
  ASSERT_EQ(call("ui.set", {{"window", "Mix"}})["ok"], true);
  // The first strip with a send is the Snare's.
  const std::uint64_t snare = track("Snare")["id"].get<std::uint64_t>();
  frames(3);
  for (int steps : {1, 5}) {
    SCOPED_TRACE(testing::Message() << steps << " steps");
    ok("mix.send_level", {{"track", snare}, {"slot", 0}, {"db", -6.0}});
    frames(2);
    const json box = find_widget("Send A level");
    ASSERT_FALSE(box.is_null());
    drag(cx(box), cy(box), 0, -10, steps);
    EXPECT_NEAR(send_level(ok("session.inspect", {{"detail", "full"}}), snare), -4.56, 0.02);
  }
}

// A Pencil stroke on a volume lane keeps every position it passed, from
// the press to the release, whatever the pause before the first move.
TEST_F(PersonDrags, PencilStrokeKeepsItsEnds) {
  ok("edit.tool", {{"tool", "pencil"}});
  const json verb = track("Verb");
  ASSERT_EQ(verb["view"], "volume");
  const std::uint64_t id = verb["id"].get<std::uint64_t>();
  frames(2);
  const json layout = call("ui.inspect")["result"]["edit_layout"];
  json row;
  for (const auto& r : layout["rows"])
    if (r[0] == id) row = r[1];
  ASSERT_FALSE(row.is_null()) << layout.dump();
  const double x = layout["timeline"][0].get<double>() + 200, y = row[1].get<double>() + row[3].get<double>() / 2;
  const std::string window = main_window();
  move_to(window, x, y);
  xdotool("mousedown 1");
  frames(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 1; i <= 5; ++i) move_to(window, x + 20 * i, y);
  xdotool("mouseup 1");
  frames(3);
  json points;
  const json session = ok("session.inspect", {{"detail", "full"}});  // kept: the loop reads its members
  for (const auto& t : session["tracks"])
    if (t["id"] == id && !t["automation"].empty()) points = t["automation"][0]["points"];
  ASSERT_EQ(points.size(), 6u) << points.dump();
  const double spp = session["zoom"]["samples_per_px"].get<double>();
  const double scroll = session["zoom"]["scroll"].get<double>();
  EXPECT_NEAR(points[0]["at"].get<double>(), scroll + (x - layout["timeline"][0].get<double>()) * spp, spp)
      << "the first breakpoint lies at the press";
  for (std::size_t i = 1; i < points.size(); ++i)
    EXPECT_NEAR(points[i]["at"].get<double>() - points[i - 1]["at"].get<double>(), 20 * spp, 1.0) << i;
}

INSTANTIATE_TEST_SUITE_P(WindowManager, PointerDrags, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "NoWindowManager"; });

}  // namespace
}  // namespace e2e_pointer_drags_test
