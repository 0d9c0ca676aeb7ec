// Menu items as a person meets them under a window manager: a greyed item
// says why when the pointer rests on it, "Scroll to Track..." asks which
// track (typed, arrowed and picked with the real keyboard), the tempo items
// open the Tempo Operations window on their curve and the time items the
// Time Operations window on their operation.
#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_x11.hpp"  // after the test framework: Xlib's macros

namespace e2e_menu_pickers_test {

using nlohmann::json;
using namespace ostrel::e2e;
namespace test = ostrel::test;

namespace {

class MenuPickers : public CtlFixture {
 protected:
  MenuPickers() : CtlFixture("ostrel-e2e-menu-pickers", {"xdotool", "xwininfo", "openbox", "xprop"}) {
    start_options_.window_manager = true;
  }

  // Keys typed at the focused window, as a keyboard types them.
  void keys(const std::string& xdotool_args) {
    ASSERT_TRUE(x("xdotool windowactivate --sync " + std::to_string(main_window_id())).ok());
    ASSERT_TRUE(x("xdotool " + xdotool_args).ok()) << xdotool_args;
  }
  // A row of the open picker (the Tracks panel lists the same names): left
  // of nothing but the dialog's own "Cancel", and above it.
  json picker_row(const std::string& label) {
    const json all = widgets();
    json cancel;
    for (const auto& w : all)
      if (w["label"] == "Cancel" && w["kind"] == "button") cancel = w;
    if (!cancel.is_object()) return nullptr;
    for (const auto& w : all)
      if (w["label"] == label && w["kind"] == "selectable_label" && w["rect"][0] >= cancel["rect"][0].get<double>() - 20 &&
          w["rect"][3] <= cancel["rect"][1])
        return w;
    return nullptr;
  }
  std::string dialog() {
    const json r = call("ui.inspect")["result"];
    return r.contains("dialog") && r["dialog"].is_string() ? r["dialog"].get<std::string>() : std::string();
  }
};

TEST_F(MenuPickers, RestingOnAGreyedItemSaysWhyItCannotRun) {
  frames(3);
  // An item no command is bound to says so.
  const json file_menu = wait_for("文件");
  ASSERT_TRUE(file_menu.is_object());
  point_at(file_menu, true);
  const json sign_in = wait_for("Sign In", "button");
  ASSERT_TRUE(sign_in.is_object()) << "the File menu did not open";
  EXPECT_EQ(sign_in["enabled"], false);
  point_at(sign_in);
  EXPECT_TRUE(wait_for("menu item `文件 > Sign In` is not implemented yet", "label").is_object());
  ASSERT_TRUE(x("xdotool key Escape").ok());
  ASSERT_TRUE(eventually([&] { return find_widget("Sign In", "button").is_null(); }, std::chrono::seconds(10)));

  // A bound item gives its command's reason (in a menu opened after the
  // first hover text was shown).
  const json track_menu = wait_for("音轨");
  ASSERT_TRUE(track_menu.is_object());
  point_at(track_menu, true);
  const json item = wait_for("Scroll to Track...", "button");
  ASSERT_TRUE(item.is_object()) << "the Track menu did not open";
  EXPECT_EQ(item["enabled"], false) << "the session has no tracks: " << item.dump();
  EXPECT_TRUE(find_widget("the session has no tracks", "label").is_null()) << "no hover text before the pointer rests";
  point_at(item);
  EXPECT_TRUE(wait_for("the session has no tracks", "label").is_object());
  (void)screenshot("greyed-item-reason.png");
  // Once the item can run it no longer explains itself.
  ok("track.new", {{"name", "Kick"}});
  EXPECT_TRUE(eventually([&] { return find_widget("the session has no tracks", "label").is_null(); },
                         std::chrono::seconds(10)));
  EXPECT_EQ(find_widget("Scroll to Track...", "button")["enabled"], true);
}

TEST_F(MenuPickers, ScrollToTrackAsksWhichTrackAndScrollsThere) {
  // Long names, shown whole in the list.
  const std::string names[] = {
      "Lead Vocal Double Tracked Through The Vintage Tube Preamp Tk 07",  // 63 characters, kept whole
      "Lead Vocal Double Tracked Through The Vintage Tube Preamp Tk 12",
      "Backing Vocals Left Bus",
  };
  // Below twenty others, out of view until scrolled to.
  ok("track.new", {{"count", 20}, {"name", "Filler"}});
  for (const auto& n : names) ok("track.new", {{"name", n}});
  const std::uint64_t take12 = track(names[1])["id"].get<std::uint64_t>();
  // Where its row lies in the Edit window (the twenty rows above it reach
  // far below the window at first).
  const auto row_top = [&]() -> double {
    const json layout = call("ui.inspect")["result"]["edit_layout"];
    for (const auto& r : layout.value("rows", json::array()))
      if (r[0] == take12) return r[1][1].get<double>();
    return -1.0;
  };
  frames(3);
  EXPECT_GT(row_top(), 900.0) << "out of view at first";
  keys("key ctrl+alt+f");
  ASSERT_TRUE(eventually([&] { return dialog() == "scroll_to_track"; }, std::chrono::seconds(10)))
      << "Ctrl+Alt+F opens the picker";
  frames(2);
  EXPECT_EQ(picker_row(names[2])["selected"], true) << "it opens on the selected track, in view";
  keys("type --delay 30 'vintage'");
  ASSERT_TRUE(eventually([&] { return picker_row(names[2]).is_null(); }, std::chrono::seconds(10)))
      << "the typed text filters the list";
  ASSERT_TRUE(picker_row(names[0]).is_object());
  ASSERT_TRUE(picker_row(names[1]).is_object());
  EXPECT_EQ(picker_row(names[0])["selected"], true) << "the first listed row is the choice";
  keys("key Down");
  EXPECT_TRUE(eventually([&] { return picker_row(names[1])["selected"] == true; }, std::chrono::seconds(10)));
  (void)screenshot("scroll-to-track-picker.png");
  keys("key Return");
  ASSERT_TRUE(eventually([&] { return dialog().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(selection(), std::vector<std::uint64_t>{take12});
  // The Edit window brings it into view.
  EXPECT_TRUE(eventually([&] { const double y = row_top(); return y > 100.0 && y < 900.0; }, std::chrono::seconds(10)))
      << row_top();
  (void)screenshot("scroll-to-track-after.png");

  // Escape closes it and picks nothing.
  keys("key ctrl+alt+f");
  ASSERT_TRUE(eventually([&] { return dialog() == "scroll_to_track"; }, std::chrono::seconds(10)));
  frames(2);
  keys("key Escape");
  ASSERT_TRUE(eventually([&] { return dialog().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(selection(), std::vector<std::uint64_t>{take12});
}

TEST_F(MenuPickers, TempoItemsOpenTheTempoOperationsWindowOnTheirCurve) {
  ok("edit.select", {{"start", 48000}, {"end", 96000}});
  const std::size_t before = undo_depth();
  const json r = call("ui.menu.invoke", {{"path", "事件 > Tempo Operations > S-Curve..."}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["invoked"], "event.tempo_s_curve");
  EXPECT_TRUE(wait_for("Curve", "combo_box").is_object()) << "the window is open";
  const json apply = wait_for("Apply", "button");
  ASSERT_TRUE(apply.is_object());
  EXPECT_EQ(undo_depth(), before) << "nothing runs before Apply";
  (void)screenshot("tempo-ops-from-menu.png");
  input_and_wait("ui.click", {{"x", cx(apply)}, {"y", cy(apply)}});
  ASSERT_TRUE(eventually([&] { return undo_depth() == before + 1; }, std::chrono::seconds(10)));
  const json history = ok("engine.history");
  EXPECT_NE(history.dump().find("S-Curve"), std::string::npos) << "the item's own curve ran: " << history.dump();
}

TEST_F(MenuPickers, TimeItemsOpenTheTimeOperationsWindowOnTheirOperation) {
  ok("track.new", {{"name", "Kick"}});
  ok("edit.select", {{"start", 48000}, {"end", 96000}});
  const std::size_t before = undo_depth();
  frames(3);
  // Event > Time Operations > Change Meter..., clicked with the X pointer.
  const json event_menu = wait_for("事件");
  ASSERT_TRUE(event_menu.is_object());
  point_at(event_menu, true);
  const json submenu = wait_for("Time Operations");
  ASSERT_TRUE(submenu.is_object()) << "the Event menu did not open";
  point_at(submenu);
  const json item = wait_for("Change Meter...", "button");
  ASSERT_TRUE(item.is_object()) << "the Time Operations submenu did not open";
  EXPECT_EQ(item["enabled"], true) << item.dump();
  point_at(item, true);
  // The window opens on the meter row, not on the default insert length.
  ASSERT_TRUE(wait_for("Operation", "combo_box").is_object()) << "the window is open";
  EXPECT_TRUE(wait_for("meter denominator", "combo_box").is_object()) << "the meter row is shown";
  const json apply = wait_for("Apply", "button");
  ASSERT_TRUE(apply.is_object());
  EXPECT_EQ(undo_depth(), before) << "nothing runs before Apply";
  (void)screenshot("time-ops-from-menu.png");
  point_at(apply, true);
  ASSERT_TRUE(eventually([&] { return undo_depth() == before + 1; }, std::chrono::seconds(10)))
      << ok("engine.history").dump();
  const json history = ok("engine.history");
  EXPECT_NE(history.dump().find("Change Meter"), std::string::npos) << "the item's own operation ran: " << history.dump();
}

}  // namespace
}  // namespace e2e_menu_pickers_test
