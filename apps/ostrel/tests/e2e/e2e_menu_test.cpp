// The main window's menus in the real program under a virtual X server,
// driven through tools/ostrel-ctl: the menu list, menu items invoked as a
// click would, the open Edit menu as `ui.inspect` lists it, the toolbar
// menus' time values, and screenshots of the menu strip with a menu open.
#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb_image.h>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_menu_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;
namespace model = ostrel::model;
namespace test = ostrel::test;

namespace {

class MenusOverCtl : public CtlFixture {
 protected:
  MenusOverCtl() : CtlFixture("ostrel-e2e-menus", {"sox", "jq"}, "Audio Files") {}


};

TEST_F(MenusOverCtl, ListsTheMenuAndOpensWindowItemsAsAClickWould) {
  json list = call("ui.menu.list");
  ASSERT_EQ(list["ok"], true) << list.dump();
  ASSERT_EQ(list["result"].size(), 512u);
  // One {"path", "command"} per line; a path without a command has null.
  EXPECT_EQ(list["result"][0]["path"], "文件 > New...");
  EXPECT_EQ(list["result"][511]["path"], "窗口 > System Usage");
  std::size_t unbound = 0;
  json io_setup;
  for (const auto& row : list["result"]) {
    ASSERT_EQ(row.size(), 2u) << row.dump();
    ASSERT_TRUE(row["path"].is_string());
    ASSERT_TRUE(row["command"].is_string() || row["command"].is_null()) << row.dump();
    if (row["command"].is_null()) ++unbound;
    if (row["path"] == "设置 > I/O...") io_setup = row["command"];
  }
  EXPECT_GT(unbound, 0u);
  EXPECT_LT(unbound, 512u);
  // The line names the command its menu item runs.
  EXPECT_EQ(io_setup, "window.io_setup");

  // A window item opens its window: a second click leaves it open.
  for (int i = 0; i < 2; ++i) {
    json r = call("ui.menu.invoke", {{"path", "设置 > I/O..."}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["result"], json::parse(R"({"dialog":null,"invoked":"window.io_setup"})"));
  }
  EXPECT_EQ(call("ui.inspect")["result"]["ui"]["show_io_setup"], true);
  EXPECT_EQ(call("ui.menu.invoke", {{"path", "文件 > Nothing"}})["error"], "menu item `文件 > Nothing` is not implemented yet");

  json parity = call("engine.parity");
  ASSERT_EQ(parity["ok"], true) << parity.dump();
  EXPECT_EQ(parity["result"]["total"], 512);
  std::cout << "menu parity: " << parity["result"]["implemented"] << " of 512 (" << parity["result"]["percent"]
            << " %)\n";
}

TEST_F(MenusOverCtl, TrackMenuItemsReachTheirRegisteredCommands) {
  // Every item whose command is registered is bound, under the menu bar's Chinese top-level names.
  json list = call("ui.menu.list");
  ASSERT_EQ(list["ok"], true) << list.dump();
  std::size_t bound = 0;
  for (const auto& row : list["result"]) bound += row["command"].is_string() ? 1 : 0;
  EXPECT_EQ(bound, 482u);
  EXPECT_EQ(call("engine.parity")["result"]["implemented"], bound);

  // An item that needs input opens its dialog.
  json r = call("ui.menu.invoke", {{"path", "音轨 > New..."}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["invoked"], "track.new");
  EXPECT_EQ(r["result"]["dialog"], "new_tracks");
  ASSERT_EQ(call("ui.key", {{"key", "Escape"}})["ok"], true);
  // The key plays in a later frame.
  EXPECT_TRUE(eventually([&] { return call("ui.inspect")["result"]["dialog"].is_null(); }));

  // One that does not runs on the selection.
  ok("track.new", {{"kind", "audio"}, {"name", "Lead"}});
  const std::size_t before = ok("session.inspect")["tracks"].size();
  r = call("ui.menu.invoke", {{"path", "音轨 > Duplicate..."}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["invoked"], "track.duplicate");
  EXPECT_EQ(ok("session.inspect")["tracks"].size(), before + 1);

  // The open Track menu draws its items enabled: the text of "New..." has the
  // menu's full text colour, a disabled item ("Show / Hide..." has no command) a dimmer one.
  json title;
  const json bar = call("ui.inspect", {{"widgets", true}});
  for (const auto& w : bar["result"]["widgets"]) {
    if (w["label"] == "音轨") title = w["rect"];
  }
  ASSERT_FALSE(title.is_null()) << "the Track menu title is not listed";
  const double x = (title[0].get<double>() + title[2].get<double>()) / 2;
  const double y = (title[1].get<double>() + title[3].get<double>()) / 2;
  input_and_wait("ui.click", {{"x", x}, {"y", y}});
  bool new_enabled = false;
  bool duplicate_enabled = false;
  const json menu = call("ui.inspect", {{"widgets", true}});
  for (const auto& w : menu["result"]["widgets"]) {
    if (w["label"] == "New...") new_enabled = w.value("enabled", false);
    if (w["label"] == "Duplicate...") duplicate_enabled = w.value("enabled", false);
  }
  EXPECT_TRUE(new_enabled);
  EXPECT_TRUE(duplicate_enabled);
  (void)screenshot("track-menu.png");
}

TEST_F(MenusOverCtl, RatingItemRatesTheSelectedClip) {
  model::Session s = model::default_session();
  s.name = "rated";
  const auto vox = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
  const model::Source src = add_tone_source(s, 48000);
  add_tone_clip(s, vox, src.id, 1000, 24000);
  const fs::path file = exports_ / "rated.ostp";
  test::write_text(file, *model::session_to_json(s));
  ASSERT_TRUE(write_tone(exports_ / src.path, "sine 440 vol 0.5"));
  ok("session.open", {{"path", file.string()}});
  ok("edit.select_all");
  const std::size_t depth = undo_depth();

  json r = call("ui.menu.invoke", {{"path", "剪辑 > Rating > 3"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"]["invoked"], "clip.rating");
  json history = ok("engine.history");
  ASSERT_EQ(history["undo"].size(), depth + 1) << history.dump();
  EXPECT_EQ(history["undo"].back(), "Rating");
  const fs::path saved = exports_ / "rated-after.ostp";
  save_and_read(saved);
  EXPECT_TRUE(jq_true(saved, "[.tracks[].playlists[].clips[].rating] == [3]"));

  // The open Edit menu lists its entries as drawn: "Undo Rating", enabled,
  // where the menu's tree says "Can't Undo", and every other entry.
  const json title = find_widget("编辑");
  ASSERT_FALSE(title.is_null());
  input_and_wait("ui.click", {{"x", cx(title)}, {"y", cy(title)}});
  const json shown = widgets();
  (void)screenshot("edit-menu-undo-rating.png");
  const auto entry = [&](const std::string& label) -> json {
    for (const auto& w : shown)
      if (w["label"] == label || w["label"] == "\u2714 " + label) return w;
    return nullptr;
  };
  ASSERT_FALSE(entry("Undo Rating").is_null());
  EXPECT_EQ(entry("Undo Rating")["enabled"], true);
  EXPECT_TRUE(entry("Can't Undo").is_null());
  std::vector<std::string> names;  // the Edit menu's own entries, in order
  const json list = call("ui.menu.list");
  for (const auto& row : list["result"]) {
    const std::string path = row["path"];
    if (!path.starts_with("编辑 > ")) continue;
    std::string name = path.substr(std::string("编辑 > ").size());
    name = name.substr(0, name.find(" > "));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  ASSERT_GT(names.size(), 20u);
  for (const auto& name : names)
    EXPECT_FALSE(entry(name == "Can't Undo" ? "Undo Rating" : name).is_null()) << name;
}

// Menu items whose command needs a value or a file ask for it, as a new
// user meets them: each opened no dialog and either failed or did nothing
// to see.
TEST_F(MenusOverCtl, ItemsThatNeedAValueOrAFileAskForIt) {
  const auto confirm = [&] {
    input_and_wait("ui.key", {{"key", "Enter"}});
    ASSERT_TRUE(eventually([&] { return call("ui.inspect")["result"]["dialog"].is_null(); }));
  };
  const auto typed = [&](const std::string& path, const std::string& text) {
    const json r = call("ui.menu.invoke", {{"path", path}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(call("ui.inspect")["result"]["dialog"], "text") << path;
    input_and_wait("ui.key", {{"key", "A"}, {"ctrl", true}});
    input_and_wait("ui.text", {{"text", text}});
    confirm();
  };
  typed("\u8bbe\u7f6e > Current Timecode Position...", "01:00:00:00");
  typed("\u8bbe\u7f6e > Current Feet+Frames Position...", "12+08");
  EXPECT_EQ(call("ui.inspect")["result"]["status"].get<std::string>().find("bad parameters"), std::string::npos);
  // The offset opens at the value stored, so OK keeps it.
  ok("setup.external_timecode_offset", {{"frames", 12}});
  json r = call("ui.menu.invoke", {{"path", "\u8bbe\u7f6e > External Timecode Offset..."}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(call("ui.inspect")["result"]["dialog"], "number");
  confirm();
  EXPECT_EQ(ok("setup.external_timecode_offset")["frames"], 12.0);
  const fs::path saved = exports_ / "timecode.ostp";
  save_and_read(saved);
  EXPECT_TRUE(jq_true(saved, ".timecode_start == 172800000"));  // 1 h at 48 kHz, the insertion point at 0
  EXPECT_TRUE(jq_true(saved, "[.. | objects | .[\"feet_frames.start\"]? // empty] == [200]"));

  // The session text is written where the dialog says.
  const fs::path text = exports_ / "session info.txt";
  dialog_with_path("file.export_session_text", text);
  confirm();
  ASSERT_TRUE(fs::exists(text));
  EXPECT_EQ(test::read_text(text), ok("file.export_session_text")["text"].get<std::string>());
}

TEST_F(MenusOverCtl, NudgeAndGridTakeTheToolbarMenusTimeValues) {
  const struct {
    json params;
    const char* label;
  } rows[] = {{{{"seconds", 1.0}}, "1.000 sec"}, {{{"frames", 1}}, "1 frame"}, {{{"samples", 100}}, "100 samples"}};
  for (const auto& row : rows) {
    EXPECT_EQ(ok("view.nudge", row.params), (json{{"nudge", row.label}}));
    EXPECT_EQ(ok("view.grid", row.params), (json{{"grid", row.label}}));
  }
}

TEST_F(MenusOverCtl, ScreenshotShowsTheStripInTheThemeFillAndAnOpenMenuUnderIt) {
  const Picture closed = screenshot("closed.png");
  ASSERT_GT(closed.width, 200);
  const int right = closed.width - 4;
  // The strip is 24 points tall and filled edge to edge past the menus.
  EXPECT_EQ(closed.at(right, 2), (std::array<int, 3>{22, 22, 23}));
  EXPECT_EQ(closed.at(right, 22), (std::array<int, 3>{22, 22, 23}));
  EXPECT_NE(closed.at(right, 27), (std::array<int, 3>{22, 22, 23}));

  // A click on the application menu opens it under the strip.
  ASSERT_EQ(call("ui.click", {{"x", 24}, {"y", 12}})["ok"], true);
  const Picture open = screenshot("open.png");
  int changed = 0;
  for (int y = 30; y < 90; ++y)
    for (int x = 10; x < 120; ++x) changed += open.at(x, y) != closed.at(x, y) ? 1 : 0;
  EXPECT_GT(changed, 200) << "no menu drawn under the strip";
  EXPECT_EQ(open.at(right, 12), (std::array<int, 3>{22, 22, 23}));

  // The main window's fill follows the theme; ui.json records it.
  const int fill_y = closed.height - 40;
  EXPECT_EQ(closed.at(right, fill_y), (std::array<int, 3>{44, 44, 45}));

  // The light appearance fills the strip with its own colour.
  ok("ui.theme", {{"mode", "light"}});
  const Picture light = screenshot("light.png");
  EXPECT_EQ(light.at(right, 12), (std::array<int, 3>{204, 206, 210}));
  EXPECT_EQ(light.at(right, fill_y), (std::array<int, 3>{216, 218, 222}));
  EXPECT_NE(test::read_text(tmp_ / "config" / "ui.json").find("\"theme\": \"light\""), std::string::npos);
}

}  // namespace
}  // namespace e2e_menu_test
