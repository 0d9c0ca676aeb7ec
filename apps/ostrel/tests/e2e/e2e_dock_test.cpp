// The dock areas in the real program under a virtual X server, driven
// through tools/ostrel-ctl: panels closed and opened by `ui.dock`, a tab
// dragged onto another panel's edge (aimed with the widgets list), the
// layout kept in ui.json, panel clicks reaching the engine, and the default
// layout's colours in a screenshot.
#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb_image.h>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_dock_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

class DockOverCtl : public CtlFixture {
 protected:
  DockOverCtl() : CtlFixture("ostrel-e2e-dock", {"jq"}) {}
  // Synthetic input goes to the control server itself, not to the command table.
  void input(const std::string& method, const json& params) {
    json r = call(method, params);
    EXPECT_EQ(r["ok"], true) << method << " " << r.dump();
  }

  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  json ui() { return call("ui.inspect")["result"]["ui"]; }
  // The rect of the last widget with this label; null when there is none.
  json rect_of(const std::string& label) {
    json found;
    for (const auto& w : widgets())
      if (w["label"] == label) found = w["rect"];
    return found;
  }
  template <class F>
  bool eventually(F&& f) {
    for (int i = 0; i < 100; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// clips to the left of tracks, in a split of their own.
const char* kClipsLeftOfTracks =
    R"([.. | objects | select(has("Split")) | .Split | objects | select(.axis == "Horizontal" and )"
    R"(.first.Tabs.panels == ["clips"] and .second.Tabs.panels == ["tracks"])] | length == 1)";

TEST_F(DockOverCtl, DockCommandAndDragKeepTheLayout) {
  // `ui.dock` close and open follow into the flags.
  ok("ui.dock", {{"operation", "close"}, {"panel", "clips"}});
  EXPECT_EQ(ui()["show_clip_list"], false);
  ok("ui.dock", {{"operation", "open"}, {"panel", "clips"}});
  EXPECT_EQ(ui()["show_clip_list"], true);
  EXPECT_EQ(ctl("ui.dock", {{"operation", "move"}, {"panel", "clips"}, {"target", "tracks"}, {"zone", "top"},
                            {"before", nullptr}})["error"],
            "before only applies to a center move");

  // Drag the Clips tab onto the left quarter of the Tracks panel.
  json clips, tracks;
  ASSERT_TRUE(eventually([&] {
    clips = rect_of("Clips");
    tracks = rect_of("Tracks and Groups");
    return clips.is_array() && tracks.is_array();
  }));
  const double fx = (clips[0].get<double>() + clips[2].get<double>()) / 2;
  const double fy = (clips[1].get<double>() + clips[3].get<double>()) / 2;
  const double tx = tracks[0].get<double>() + 10, ty = tracks[3].get<double>() + 200;
  input("ui.drag", {{"x", fx}, {"y", fy}, {"to_x", tx}, {"to_y", ty}, {"steps", 6}});
  json layout;
  ASSERT_TRUE(eventually([&] {
    layout = ui()["docking"];
    const fs::path probe = exports_ / "docking.json";
    test::write_text(probe, layout.dump());
    return jq_true(probe, kClipsLeftOfTracks);
  })) << layout.dump();
  EXPECT_TRUE(ui()["status"].get<std::string>().empty()) << ui()["status"];

  // After exit ui.json holds the same docking.
  ok("app.quit");
  EXPECT_TRUE(program_.child().wait_exit(60s).has_value());
  const fs::path saved = tmp_ / "config" / "ui.json";
  EXPECT_TRUE(jq_true(saved, "[.docking | " + std::string(kClipsLeftOfTracks).substr(1))) << test::read_text(saved);
}

TEST_F(DockOverCtl, DefaultLayoutColoursAndAFloatedPanelOnTop) {
  ok("ui.set", {{"show_memory_locations", true}});
  json tracks, memory;
  ASSERT_TRUE(eventually([&] {
    tracks = rect_of("Tracks and Groups");
    memory = rect_of("Memory Locations");
    return tracks.is_array() && memory.is_array();
  }));
  const Picture p = screenshot("dock.png");
  ASSERT_GT(p.width, 0);
  const double tx = tracks[0].get<double>(), ty = tracks[1].get<double>();
  const double tr = tracks[2].get<double>(), tb = tracks[3].get<double>();
  EXPECT_EQ(p.hex(tx + 3, ty + 3), 0x344660u) << "the active tab";
  EXPECT_EQ(p.hex(tr + 4, (ty + tb) / 2), 0x2c2c2du) << "the header strip beside it";
  // The floating Memory Locations window lies over the document view: its
  // tab shows where the canvas would be.
  EXPECT_EQ(p.hex(memory[0].get<double>() + 3, memory[1].get<double>() + 3), 0x344660u);
  // The document view's body, left of the floating window and under the
  // placeholder's tool strip.
  json clips = rect_of("Clips");
  ASSERT_TRUE(clips.is_array());
  EXPECT_EQ(p.hex(clips[0].get<double>() + 20, p.height - 60), 0x252526u) << "a panel body";
}

TEST_F(DockOverCtl, PanelClicksRunCommands) {
  for (const char* name : {"A", "B", "C"}) ok("track.new", {{"name", name}});
  ok("ui.set", {{"show_memory_locations", true}, {"show_undo_history", true}});
  auto centre = [](const json& r) {
    return std::array<double, 2>{(r[0].get<double>() + r[2].get<double>()) / 2, (r[1].get<double>() + r[3].get<double>()) / 2};
  };
  auto labels = [&] { return ok("engine.history")["undo"]; };
  auto last_label_is = [&](const std::string& label) {
    const json u = labels();
    return !u.empty() && u.back() == label;
  };
  // The visibility dot of track A hides it.
  json dot;
  ASSERT_TRUE(eventually([&] {
    dot = rect_of("Show A");
    return dot.is_array();
  }));
  auto c = centre(dot);
  input("ui.click", {{"x", c[0]}, {"y", c[1]}});
  EXPECT_TRUE(eventually([&] { return last_label_is("Hide Track"); })) << labels().dump();

  // Dragging row A below row C moves it last.
  json a, last;
  ASSERT_TRUE(eventually([&] {
    a = rect_of("A");
    last = rect_of("C");
    return a.is_array() && last.is_array();
  }));
  auto from = centre(a);
  input("ui.drag", {{"x", from[0]}, {"y", from[1]}, {"to_x", from[0]}, {"to_y", last[3].get<double>() + 12}, {"steps", 6}});
  EXPECT_TRUE(eventually([&] { return last_label_is("Move Track"); })) << labels().dump();

  json marker;
  ASSERT_TRUE(eventually([&] {
    marker = rect_of("+ Marker");
    return marker.is_array();
  }));
  c = centre(marker);
  input("ui.click", {{"x", c[0]}, {"y", c[1]}});
  EXPECT_TRUE(eventually([&] { return last_label_is("New Memory Location"); })) << labels().dump();

  // A click on the step two below the newest undoes twice.
  const json undo = labels();
  const std::size_t n = undo.size();
  ASSERT_GE(n, 3u);
  const std::string step = std::to_string(n - 2) + "  " + undo[n - 3].get<std::string>();
  json row;
  ASSERT_TRUE(eventually([&] {
    row = rect_of(step);
    return row.is_array();
  })) << step;
  c = centre(row);
  input("ui.click", {{"x", c[0]}, {"y", c[1]}});
  EXPECT_TRUE(eventually([&] { return labels().size() == n - 2; })) << labels().dump();
}

}  // namespace
}  // namespace e2e_dock_test
