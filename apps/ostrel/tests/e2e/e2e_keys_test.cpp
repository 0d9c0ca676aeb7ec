// Keys and controls of the real program under Xvfb, driven by
// tools/ostrel-ctl: edit-mode keys, undo and the window toggle by keyboard,
// and a click aimed with the rectangles `ui.inspect` lists.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"

namespace e2e_keys_test {

namespace {

using nlohmann::json;
namespace test = ostrel::test;

class KeysOverControl : public ostrel::e2e::CtlFixture {
 protected:
  KeysOverControl() : CtlFixture("ostrel-keys", {}) {}

  json result(const std::string& method, const json& params = json::object()) {
    json reply = call(method, params);
    EXPECT_EQ(reply["ok"], true) << method << " " << params.dump() << ": " << reply.dump();
    return reply["result"];
  }

  // Synthetic keys reach a later frame: waits until `done` holds.
  std::string edit_mode() { return result("session.inspect")["edit_mode"].get<std::string>(); }
  std::string window() { return result("ui.inspect")["ui"]["window"].get<std::string>(); }
};

TEST_F(KeysOverControl, EditModeUndoAndWindowKeys) {
  ASSERT_EQ(edit_mode(), "Slip");
  struct Step {
    std::string key;
    std::string mode;
  };
  // F4 from a non-grid mode picks grid; F4 in grid toggles to relative grid.
  for (const Step& s : {Step{"F1", "Shuffle"}, Step{"F3", "Spot"}, Step{"F2", "Slip"}, Step{"F4", "Grid"},
                        Step{"F4", "GridRelative"}}) {
    result("ui.key", {{"key", s.key}});
    EXPECT_TRUE(eventually([&] { return edit_mode() == s.mode; })) << s.key << " left " << edit_mode();
  }

  ok("track.new");
  ASSERT_EQ(result("session.inspect")["tracks"].size(), 1u);
  const auto depth = undo_depth();
  result("ui.key", {{"key", "Z"}, {"ctrl", true}});
  EXPECT_TRUE(eventually([&] { return result("session.inspect")["tracks"].empty(); }));
  EXPECT_EQ(undo_depth(), depth - 1);

  ASSERT_EQ(window(), "Edit");
  result("ui.key", {{"key", "="}, {"ctrl", true}});
  EXPECT_TRUE(eventually([&] { return window() == "Mix"; }));
  result("ui.key", {{"key", "Equals"}, {"cmd", true}});
  EXPECT_TRUE(eventually([&] { return window() == "Edit"; }));
  // A repeat is no press: nothing more toggles once the queue is drained.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(window(), "Edit");
}

TEST_F(KeysOverControl, WidgetsListAimsAClick) {
  const json inspected = result("ui.inspect", {{"widgets", true}});
  ASSERT_TRUE(inspected["widgets"].is_array()) << inspected.dump();
  EXPECT_FALSE(result("ui.inspect").contains("widgets"));  // only when asked for
  // The toolbar's GRID edit-mode button.
  json grid;
  for (const auto& w : inspected["widgets"])
    if (w["label"] == "GRID") grid = w;
  ASSERT_TRUE(grid.is_object()) << inspected["widgets"].dump();
  EXPECT_EQ(grid["kind"], "radio_button");
  EXPECT_EQ(grid["selected"], false);
  const auto& r = grid["rect"];
  const double x = (r[0].get<double>() + r[2].get<double>()) / 2, y = (r[1].get<double>() + r[3].get<double>()) / 2;
  result("ui.click", {{"x", x}, {"y", y}});
  EXPECT_TRUE(eventually([&] { return result("session.inspect")["edit_mode"] == "Grid"; }));
  json last;
  EXPECT_TRUE(eventually([&] {
    last = result("ui.inspect", {{"widgets", true}})["widgets"];
    for (const auto& w : last)
      if (w["label"] == "GRID") return w["selected"] == true;
    return false;
  })) << last.dump();
}

}  // namespace
}  // namespace e2e_keys_test
