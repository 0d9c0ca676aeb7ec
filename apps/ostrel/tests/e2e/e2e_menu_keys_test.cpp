// The real keyboard with a menu of the menu bar open, with openbox and with
// no window manager: keys that are shortcuts elsewhere (z, Space, Enter,
// Ctrl+Z) run nothing behind the open menu, the arrows walk its items and
// Enter runs the one they reached.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"

namespace e2e_menu_keys_test {

using nlohmann::json;
using namespace ostrel::e2e;

namespace {

class MenuKeys : public CtlFixture, public ::testing::WithParamInterface<bool> {
 protected:
  MenuKeys() : CtlFixture("ostrel-e2e-menu-keys", {"xdotool", "xwininfo", "openbox"}) {
    start_options_.window_manager = GetParam();
  }

  // Keys typed at the main window, as a keyboard types them; without a
  // window manager the window is given the keys directly.
  void keys(const std::string& xdotool_args) {
    const std::string window = std::to_string(main_window_id());
    ASSERT_TRUE(x(std::string("xdotool ") + (GetParam() ? "windowactivate" : "windowfocus") + " --sync " + window).ok());
    ASSERT_TRUE(x("xdotool " + xdotool_args).ok()) << xdotool_args;
    frames(3);
  }
  // What a shortcut run behind the menu would change.
  json state() {
    const json ui = call("ui.inspect")["result"];
    return json{{"tracks", ok("session.inspect")["tracks"].size()},
                {"undo", undo_depth()},
                {"playing", ui["playing"]},
                {"dialog", ui["dialog"]}};
  }
};

TEST_P(MenuKeys, KeysStayInAnOpenMenu) {
  frames(3);
  ok("options.keyboard_focus", {{"focus", "commands"}});  // plain z undoes
  ok("track.new", {{"name", "Kick"}});
  const json before = state();
  const json options = wait_for("选项");
  ASSERT_TRUE(options.is_object());
  point_at(options, true);
  ASSERT_TRUE(wait_for("Loop Record", "button").is_object()) << "the Options menu did not open";
  keys("key z space Return ctrl+z");
  EXPECT_EQ(state(), before) << "a key ran a shortcut behind the menu";
  EXPECT_TRUE(find_widget("Loop Record", "button").is_object()) << "the menu stays open";

  // Destructive Record, then Loop Record: Enter runs it and closes the menu.
  keys("key Down Down Return");
  EXPECT_TRUE(eventually([&] { return find_widget("Loop Record", "button").is_null(); }, std::chrono::seconds(10)));
  point_at(options, true);
  EXPECT_TRUE(wait_for("✔ Loop Record", "button").is_object()) << "Enter did not run the highlighted item";
  keys("key Escape");
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, MenuKeys, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openbox" : "NoWindowManager";
                         });

}  // namespace
}  // namespace e2e_menu_keys_test
