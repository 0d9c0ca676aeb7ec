// Modal dialogs in the real program under a virtual X server, driven through
// tools/ostrel-ctl: quitting over unsaved work asks first, Escape forgets the
// question, "Don't Save" quits, and "Save" on a session without a file asks
// for a path, saves there and then quits; the command palette's Enter opens
// a dialog that waits.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_dialogs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

class DialogsOverCtl : public CtlFixture {
 protected:
  DialogsOverCtl() : CtlFixture("ostrel-e2e-dialogs", {"jq"}) {}

  json inspect() { return call("ui.inspect")["result"]; }
  json dialog() { return inspect()["dialog"]; }
  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  // Clicks the middle of the last widget with this label and, unless the
  // click ends the program, waits until the program has taken it.
  void click(const std::string& label, bool quits = false) {
    json rect;
    for (int i = 0; i < 50 && rect.is_null(); ++i) {
      for (const auto& w : widgets())
        if (w["label"] == label) rect = w["rect"];
      if (rect.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(rect.is_null()) << label << " is not on screen";
    const double x = (rect[0].get<double>() + rect[2].get<double>()) / 2;
    const double y = (rect[1].get<double>() + rect[3].get<double>()) / 2;
    if (!quits) return input_and_wait("ui.click", {{"x", x}, {"y", y}});
    json r = call("ui.click", {{"x", x}, {"y", y}});
    ASSERT_EQ(r["ok"], true) << r.dump();
  }
  // Quitting over unsaved work: the question opens instead.
  void quit_dirty() {
    ok("track.new", {{"count", 1}});
    json r = call("ui.menu.invoke", {{"id", "app.quit"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["result"]["dialog"], "save_changes");
    EXPECT_EQ(dialog(), "save_changes");
  }
  bool exits() { return program_.child().wait_exit(60s).has_value(); }
};

TEST_F(DialogsOverCtl, EscapeForgetsTheQuitAndDontSaveQuits) {
  quit_dirty();
  input_and_wait("ui.key", {{"key", "Escape"}});
  EXPECT_TRUE(dialog().is_null());
  EXPECT_EQ(ok("engine.history")["undo"].size(), 1u) << "the work is still there";
  quit_dirty();
  click("Don't Save", true);
  EXPECT_TRUE(exits());
}

TEST_F(DialogsOverCtl, SaveAsksForAPathWritesTheFileAndQuits) {
  quit_dirty();
  click("Save");
  EXPECT_EQ(dialog(), "path");
  const fs::path file = exports_ / "Saved.ostp";
  // Replace the proposed path with ours: select all, type, Enter.
  input_and_wait("ui.key", {{"key", "A"}, {"ctrl", true}});
  input_and_wait("ui.text", {{"text", file.string()}});
  ASSERT_EQ(call("ui.key", {{"key", "Enter"}})["ok"], true);
  EXPECT_TRUE(exits());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(jq_true(file, ".tracks | length == 1"));
}

TEST_F(DialogsOverCtl, PaletteEnterOpensTheNewTracksDialogWhichWaits) {
  ok("window.search");
  input_and_wait("ui.text", {{"text", "New Tracks"}});
  ASSERT_EQ(inspect()["ui"]["show_search"], true);
  input_and_wait("ui.key", {{"key", "Enter"}});
  EXPECT_EQ(dialog(), "new_tracks");
  EXPECT_EQ(inspect()["ui"]["show_search"], false);
  frames(10);
  EXPECT_EQ(dialog(), "new_tracks") << "the dialog waits";
  EXPECT_EQ(ok("session.inspect")["tracks"].size(), 0u);
  EXPECT_EQ(undo_depth(), 0u);
  click("Create");
  EXPECT_TRUE(dialog().is_null());
  EXPECT_EQ(ok("session.inspect")["tracks"].size(), 1u);
}

}  // namespace
}  // namespace e2e_dialogs_test
