// The menu tree, its bindings, what items pass and how they show, run
// against the engine's real menu list and a small command table of our own.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "menus/menu_widgets.hpp"
#include "ostrel/engine/catalog.hpp"
#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/test_support/test_support.hpp"
#include "ostrel/ui/docking/model.hpp"
#include "ostrel/ui_shell/control.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/mix/plugin_browser.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "test_util.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace menus_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Walks depth first in list order, so `front()` and `back()` of the result are the first and last
// leaf on screen. A node counts as a leaf when it has no children. The stored pointers aim into
// the vectors passed in, so the tree must outlive `out` and must not be changed while the pointers
// are in use.
void collect_leaves(const std::vector<MenuNode>& nodes, std::vector<const MenuNode*>& out) {
  for (const auto& n : nodes) {
    if (n.children.empty()) out.push_back(&n);
    else collect_leaves(n.children, out);
  }
}

// Finds a top-level menu by its exact label and returns a reference into `tree`, so the tree has
// to stay alive while the caller holds the result. The label must be one the tree contains.
const MenuNode& top(const std::vector<MenuNode>& tree, std::string_view label) {
  auto it = std::find_if(tree.begin(), tree.end(), [&](const MenuNode& n) { return n.label == label; });
  EXPECT_NE(it, tree.end()) << label;
  return *it;
}

TEST(MenuTree, HoldsTheListAndTheFourAdditions) {
  const auto tree = build_menu_tree();
  std::vector<std::string> labels;
  std::vector<std::size_t> counts;
  for (const auto& n : tree) {
    labels.push_back(n.label);
    counts.push_back(n.children.size());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"文件", "编辑", "视图", "音轨", "剪辑", "事件", "离线效果", "选项", "设置", "窗口"}));
  // These are direct children, with a submenu counted once however much it holds. They add up to
  // 225, while the leaf count below is 516, so the two checks cover different levels of the tree.
  EXPECT_EQ(counts, (std::vector<std::size_t>{18, 30, 15, 28, 24, 13, 8, 32, 17, 40}));

  std::vector<const MenuNode*> leaves;
  collect_leaves(tree, leaves);
  // 516 is the 512 lines of the menu list plus the four additions. A wrong count stops the test
  // here because the next lines read the first and last leaf.
  ASSERT_EQ(leaves.size(), 516u);
  EXPECT_EQ(leaves.front()->path, "文件 > New...");
  EXPECT_EQ(leaves.back()->path, "窗口 > Reset Panel Layout");
  // Every line of the list is a leaf whose path is that line and whose label
  // is its last name; the four additions are the only other leaves.
  std::set<std::string> leaf_paths;
  for (const auto* l : leaves) {
    leaf_paths.insert(l->path);
    EXPECT_EQ(menu_leaf_name(l->path), l->label);
  }
  // The set drops duplicates, so a size equal to the leaf count proves that no two leaves share a
  // path. Paths have to be unique because they are what a command is looked up by.
  EXPECT_EQ(leaf_paths.size(), 516u);
  for (auto line : engine::menu_list_lines()) EXPECT_TRUE(leaf_paths.count(std::string(line))) << line;

  const auto& clip = top(tree, "剪辑").children;
  ASSERT_GE(clip.size(), 3u);
  EXPECT_EQ(clip[0].path, "剪辑 > New MIDI Clip");
  EXPECT_EQ(clip[1].label, "Edit Lock/Unlock");
  EXPECT_EQ(clip[2].label, "Time Lock/Unlock");
  // The next checks are about position: "Remove Sync Point" has to stand directly after this
  // entry, not merely somewhere in the menu.
  auto sync = std::find_if(clip.begin(), clip.end(), [](const MenuNode& n) { return n.label == "Identify Sync Point"; });
  ASSERT_NE(sync + 1, clip.end());
  EXPECT_EQ((sync + 1)->path, "剪辑 > Remove Sync Point");
  const auto& setup = top(tree, "设置").children;
  EXPECT_EQ(setup[setup.size() - 2].label, "Preferences...");
  EXPECT_EQ(setup.back().path, "设置 > Appearance");
  const auto& window = top(tree, "窗口").children;
  EXPECT_EQ(window[window.size() - 2].label, "System Usage");
  // Submenus carry their own running path.
  const auto& open = top(tree, "文件").children[1];
  EXPECT_EQ(open.path, "文件 > Open");
  ASSERT_EQ(open.children.size(), 3u);
  EXPECT_EQ(open.children[2].path, "文件 > Open > Sketch...");

  // `insert_menu_path` changes the tree it is given, so it works on a copy here. Neither insertion
  // may raise the leaf count: "New MIDI Clip" is already the first child of `剪辑`, the menu at
  // index 4, and must stay a single entry there.
  auto again = tree;
  insert_menu_path(again, "视图 > Rulers > Key Signature > Key Signature Staff");
  insert_menu_path(again, "剪辑 > New MIDI Clip");
  std::vector<const MenuNode*> after;
  collect_leaves(again, after);
  EXPECT_EQ(after.size(), 516u);
  EXPECT_EQ(again[4].children[0].label, "New MIDI Clip");
}

TEST(MenuBindings, NinetyNineDistinctPathsWithKeptMixViewTexts) {
  // Two separate calls are compared below to show that the table comes out in the same order with
  // the same contents each time.
  const auto a = menu_command_bindings();
  const auto b = menu_command_bindings();
  ASSERT_EQ(a.size(), 99u);
  std::set<std::string_view> paths;
  for (const auto& x : a) paths.insert(x.path);
  EXPECT_EQ(paths.size(), 99u);
  ASSERT_EQ(b.size(), a.size());
  std::size_t mix = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(a[i].command, b[i].command);
    if (a[i].command == "view.mix_section") {
      ++mix;
      // Compares addresses, not text; the text was already compared above. Equal addresses mean
      // both tables view one stored string, which matters because `path` is a view and does not
      // own the formatted text.
      EXPECT_EQ(a[i].path.data(), b[i].path.data()) << "formatted once for the process";
    }
  }
  EXPECT_EQ(mix, 14u);
  // Index 46 pins the order of the table as well as its contents, so a binding inserted before
  // this one moves it and fails here.
  EXPECT_EQ(a[46].path, "视图 > Mix Window Views > Inserts A-E");
  EXPECT_EQ(a.back().path, "事件 > MIDI Real-Time Properties");
}

TEST(MenuBindings, PathsResolveToCommands) {
  const auto bindings = menu_command_bindings();
  const struct {
    std::string_view path;
    // `std::nullopt` stands for a path that resolves to no command. "Console Drive" shows that
    // sharing a parent with bound items is not enough, and the empty path shows that it resolves
    // to nothing instead of matching some entry.
    std::optional<std::string_view> id;
  } cases[] = {
      {"设置 > I/O...", "window.io_setup"},
      {"窗口 > Mix", "window.mix"},
      {"离线效果 > Other > Gain", "offline_fx.process"},
      {"视图 > Mix Window Views > EQ Curve", "view.mix_section"},
      {"设置 > Appearance", "window.ui_customization"},
      {"设置 > Session", "setup.session"},
      {"编辑 > Can't Undo", "edit.undo"},
      {"剪辑 > Rating > none", "clip.rating"},
      {"窗口 > Reset Panel Layout", "ui.dock.reset"},
      {"视图 > Mix Window Views > Console Drive", std::nullopt},
      {"文件 > No Such Item", std::nullopt},
      {"", std::nullopt},
      // Registry commands under the menu bar's Chinese top-level names.
      {"音轨 > New...", "track.new"},
      {"音轨 > Duplicate...", "track.duplicate"},
      {"音轨 > Change Track Width > 5.1", "track.change_width"},
      {"文件 > Bounce Mix...", "file.bounce_mix"},
      {"文件 > Sign In", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_command_for_path(c.path, bindings), c.id) << c.path;
}

TEST(MenuBindings, TheWholeCatalogueAgainstTheRealRegistry) {
  const auto bindings = menu_command_bindings();
  std::vector<std::string_view> unresolved;
  for (auto line : engine::menu_list_lines()) {
    if (!menu_command_for_path(line, bindings)) unresolved.push_back(line);
  }
  // What is left names things the program has no command for.
  std::string listed;
  // The joined text serves as the failure message, so a changed count prints which lines are
  // unresolved.
  for (auto line : unresolved) listed.append(line).append("\n");
  EXPECT_EQ(unresolved.size(), 30u) << listed;
  for (std::string_view never : {"文件 > Sign In", "文件 > Start Collaboration...", "窗口 > Workspaces > Send to Back"}) {
    EXPECT_NE(std::find(unresolved.begin(), unresolved.end(), never), unresolved.end()) << never;
  }
  // The parity report counts the same lines.
  const json parity = engine::parity_report(bindings);
  // With 30 unresolved lines the report must say 512 - 30 = 482. It is given the same bindings as
  // the loop above; with another table the two counts could differ.
  EXPECT_EQ(parity["implemented"].get<std::size_t>(), 512u - unresolved.size());
}

TEST(MenuParams, ItemsPassWhatTheirPathSays) {
  // The parameters follow from the command id and the names in the path. For ratings the last name
  // is read as a number from 0 to 255 with an optional plus sign, and whatever does not fit
  // becomes 0: "+255" gives 255, while "256", "-1", "+" and "none" give 0. A ruler or process name
  // that is not recognised gives an empty string, and a command without parameters, such as
  // `edit.cut`, gives an empty object.
  const struct {
    std::string_view path, id;
    // JSON text that is parsed before the comparison, so key order and spacing do not matter but
    // value types do: 3 and "3" differ.
    const char* params;
  } cases[] = {
      {"剪辑 > Rating > 3", "clip.rating", R"({"rating":3})"},
      {"剪辑 > Rating > none", "clip.rating", R"({"rating":0})"},
      {"x > +255", "clip.rating", R"({"rating":255})"},
      {"x > 256", "clip.rating", R"({"rating":0})"},
      {"x > -1", "clip.rating", R"({"rating":0})"},
      {"x > +", "clip.rating", R"({"rating":0})"},
      {"视图 > Rulers > Key Signature > Key Signature Staff", "view.ruler", R"({"ruler":""})"},
      {"视图 > Rulers > Meter", "view.ruler", R"({"ruler":"meter"})"},
      {"视图 > Main Counter > Feet+Frames", "view.main_counter", R"({"format":"feet_frames"})"},
      {"视图 > Mix Window Views > I/O", "view.mix_section", R"({"section":"io"})"},
      {"选项 > Solo Mode > X-OR (Cancels Previous Solo)", "options.solo_mode", R"({"mode":"sip","xor":true})"},
      {"选项 > Solo Mode > AFL (After Fader Listen)", "options.solo_mode", R"({"mode":"afl","xor":false})"},
      {"选项 > Solo Mode > PFL (Pre Fader Listen)", "options.solo_mode", R"({"mode":"pfl","xor":false})"},
      {"选项 > Solo Mode > Latch", "options.solo_mode", R"({"mode":"sip","xor":false})"},
      {"选项 > Edit Window Scrolling > Page", "options.scrolling", R"({"mode":"page"})"},
      {"选项 > Edit Window Scrolling > No Scrolling", "options.scrolling", R"({"mode":"none"})"},
      {"选项 > Edit Window Scrolling > Center Playhead", "options.scrolling", R"({"mode":"center"})"},
      {"音轨 > Change Track Width > 7.1.4", "track.change_width", R"({"format":"7.1.4"})"},
      {"离线效果 > Pitch Shift > Speed Ramp", "offline_fx.process", R"({"process":"varispeed"})"},
      {"离线效果 > Other", "offline_fx.process", R"({"process":""})"},
      {"编辑 > Cut", "edit.cut", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_item_params(c.path, c.id), json::parse(c.params)) << c.path;
}

// A command table of our own: every run is written down.
std::vector<std::pair<std::string, json>>& runs() {
  // One log for the whole process, shared by the tests in this program. A test that counts runs
  // has to clear it first, or it sees what earlier tests left behind.
  static std::vector<std::pair<std::string, json>> r;
  return r;
}
// Lets a string literal be a template argument, so that each command id yields its own `record`
// function. A handler receives the engine and the parameters but not the id it was called for, so
// the id has to be part of the function itself.
template <std::size_t N>
struct Name {
  constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  // `N` includes the terminating zero: "clip.rating" has 11 characters and gives `N` = 12. Copying
  // the zero too lets `text` be used as an ordinary C string. The member has to be public for the
  // type to be usable as a template argument.
  char text[N];
};
// Logs the call and reports success with an empty result. It leaves the engine untouched, so
// running a fake command neither makes the session dirty nor adds an undo step.
template <Name id>
engine::CommandResult record(engine::Engine&, const json& p) {
  runs().emplace_back(id.text, p);
  return json::object();
}
// Refuses in every state of the engine. The text of the error is what the menu shows as the reason
// for the disabled item, so tests compare it literally.
engine::Availability never(const engine::Engine&) { return tl::unexpected(std::string("select a clip first")); }
// Depends on the live undo stack, so the same menu item changes from disabled to enabled once a
// step has been pushed.
engine::Availability when_undo(const engine::Engine& e) {
  if (e.undo_stack().empty()) return tl::unexpected(std::string("nothing to undo"));
  return {};
}

// Builds a table entry whose label is simply its id. Without an argument the command is available
// at all times; pass `never` or `when_undo` to test a disabled item.
template <Name id>
engine::CommandSpec fake(engine::AvailableFn available = &engine::always_available) {
  engine::CommandSpec c;
  // A class-type template argument has static storage, so `id.text` stays valid for the whole
  // program, even if the spec keeps just a view of it.
  c.id = id.text;
  c.label = id.text;
  c.available = available;
  c.handler = &record<id>;
  return c;
}

// What is left out matters as much as what is in. `track.freeze` is absent, so its item must be
// disabled with an empty reason, whereas the `window.` and `view.` items used below are absent too
// and must still be enabled, because the shell answers for them itself. Adding such ids here would
// change what those tests prove.
const std::vector<engine::CommandSpec>& fake_commands() {
  static const std::vector<engine::CommandSpec> commands{
      fake<"session.open">(), fake<"session.close">(), fake<"app.quit">(),      fake<"options.click">(),
      fake<"clip.rating">(),  fake<"clip.split">(&never), fake<"edit.undo">(&when_undo), fake<"options.solo_mode">(),
      fake<"setup.session">(), fake<"file.import_audio">(), fake<"track.height">(),   fake<"track.color">()};
  return commands;
}

struct FakeTable : ::testing::Test {
  FakeTable() : app(std::make_unique<engine::Engine>(model::default_session(), fake_commands()), nullptr, FileDialogs{}) {
    // The log outlives each fixture, so it is emptied before every test of this fixture.
    runs().clear();
  }
  // Edits the session directly, without an undo step. That is enough to count as an unsaved
  // change: afterwards closing asks first, while an untouched default session closes at once.
  void make_dirty() { app.engine().session_mut().name = "changed"; }
  UiApp app;
};

TEST_F(FakeTable, ItemStateFollowsAvailabilityRecordingAndSettings) {
  const struct {
    std::string_view path;
    std::optional<std::string_view> id;
    // The order is enabled, then checked: `{true, true}` is a usable item with a tick, `{true,
    // false}` the same without one.
    MenuItemState want;
    // Empty for enabled items, but an empty reason does not prove that an item is enabled:
    // `track.freeze` is disabled and has none.
    std::string_view reason;
  } idle[] = {
      {"文件 > Sign In", std::nullopt, {false, false}, "menu item `文件 > Sign In` is not implemented yet"},
      {"文件 > Open > Session...", "session.open", {true, false}, ""},
      {"编辑 > Separate > At Selection", "clip.split", {false, false}, "select a clip first"},
      {"音轨 > Freeze", "track.freeze", {false, false}, ""},
      {"编辑 > Can't Undo", "edit.undo", {false, false}, "nothing to undo"},
      {"窗口 > Edit", "window.edit", {true, true}, ""},
      {"窗口 > Mix", "window.mix", {true, false}, ""},
      {"视图 > Mix Window Views > Instruments", "view.mix_section", {true, false}, ""},
      {"视图 > Mix Window Views > Inserts A-E", "view.mix_section", {true, true}, ""},
      {"离线效果 > Other > Gain", "offline_fx.process", {true, false}, ""},
      {"窗口 > Reset Panel Layout", "ui.dock.reset", {true, false}, ""},
      {"选项 > Click", "options.click", {true, false}, ""},
  };
  for (const auto& c : idle) {
    EXPECT_EQ(menu_item_state(app, c.path, c.id), c.want) << c.path;
    EXPECT_EQ(menu_item_disabled_reason(app, c.path, c.id), c.reason) << c.path;
  }

  // While recording, opening and closing a session are blocked although both commands are
  // available in the table, so this guard sits on top of availability. "Click" is not covered and
  // must stay enabled.
  app.engine().transport_mut().recording = true;
  EXPECT_EQ(menu_item_state(app, "文件 > Open > Session...", "session.open"), (MenuItemState{false, false}));
  EXPECT_EQ(menu_item_disabled_reason(app, "文件 > Open > Session...", "session.open"), "stop recording first");
  EXPECT_FALSE(menu_item_state(app, "文件 > Close Session", "session.close").enabled);
  EXPECT_TRUE(menu_item_state(app, "选项 > Click", "options.click").enabled);
  // An item the recording guard does not cover keeps its own reason.
  EXPECT_EQ(menu_item_disabled_reason(app, "编辑 > Separate > At Selection", "clip.split"), "select a clip first");
  // Recording goes off again so that the checks below see the settings without the guard.
  app.engine().transport_mut().recording = false;

  // "all" ticks the insert sections but leaves Instruments unticked, so the two checks below need
  // opposite results.
  ASSERT_TRUE(view_mix_section(app.ui_state, json{{"section", "all"}}));
  EXPECT_TRUE(menu_item_state(app, "视图 > Mix Window Views > Inserts F-J", "view.mix_section").checked);
  EXPECT_FALSE(menu_item_state(app, "视图 > Mix Window Views > Instruments", "view.mix_section").checked);
  // The settings are written straight into the session because the fake handlers merely log and
  // would change nothing. Ticks are read back from the session each time: the counter holds one
  // format, so Samples excludes Timecode, while rulers are a list and an item is ticked when its
  // name is in it.
  auto& edit = app.engine().session_mut().edit;
  edit.click = true;
  edit.main_counter = timebase::TimeFormat::Samples;
  edit.rulers = {"meter"};
  EXPECT_TRUE(menu_item_state(app, "选项 > Click", "options.click").checked);
  EXPECT_TRUE(menu_item_state(app, "视图 > Main Counter > Samples", "view.main_counter").checked);
  EXPECT_FALSE(menu_item_state(app, "视图 > Main Counter > Timecode", "view.main_counter").checked);
  EXPECT_TRUE(menu_item_state(app, "视图 > Rulers > Meter", "view.ruler").checked);
  EXPECT_FALSE(menu_item_state(app, "视图 > Rulers > Markers 2", "view.ruler").checked);
}

TEST_F(FakeTable, UndoAndRedoLabelsNameTheNewestStep) {
  EXPECT_EQ(undo_redo_menu_label(app, "edit.undo"), "Can't Undo");
  EXPECT_EQ(undo_redo_menu_label(app, "edit.redo"), "Can't Redo");
  // `std::nullopt` means that the command has no label of its own making and the menu keeps the
  // text from the tree.
  EXPECT_EQ(undo_redo_menu_label(app, "clip.rating"), std::nullopt);
  EXPECT_EQ(undo_redo_menu_label(app, std::nullopt), std::nullopt);
  auto& e = app.engine();
  for (const char* label : {"Rename Track", "Add Clip"}) {
    // The snapshot has to be taken before the name changes; taken afterwards, undoing would
    // restore the changed session. Two steps are pushed so that the test can tell the newest from
    // the oldest: "Add Clip" is on top, and after one undo it moves to the redo side and leaves
    // "Rename Track" on top.
    auto before = e.snapshot();
    e.session_mut().name = label;
    e.push_undo(label, before);
  }
  EXPECT_EQ(undo_redo_menu_label(app, "edit.undo"), "Undo Add Clip");
  // The path still says "Can't Undo" although the label now reads "Undo Add Clip". The path is the
  // fixed key of the item; the label is worked out for display.
  EXPECT_TRUE(menu_item_state(app, "编辑 > Can't Undo", "edit.undo").enabled);
  ASSERT_TRUE(e.undo());
  EXPECT_EQ(undo_redo_menu_label(app, "edit.undo"), "Undo Rename Track");
  EXPECT_EQ(undo_redo_menu_label(app, "edit.redo"), "Redo Add Clip");
}

TEST_F(FakeTable, InvocationOpensWindowsRunsParametersAndAsksOnlyBeforeReplacingTheSession) {
  // A window item opens its window; a second click leaves it open.
  invoke_menu_command(app, "window.io_setup", "设置 > I/O...");
  invoke_menu_command(app, "window.io_setup", "设置 > I/O...");
  EXPECT_TRUE(app.ui_state.show_io_setup);
  // Offline effects open their window and run nothing.
  invoke_menu_command(app, "offline_fx.process", "离线效果 > Pitch Shift > Speed Ramp");
  EXPECT_EQ(app.ui_state.offline_fx, "varispeed");
  // An unknown name still replaces the earlier choice: "varispeed" gives way to an empty string
  // instead of staying in place.
  invoke_menu_command(app, "offline_fx.process", "离线效果 > Nowhere");
  EXPECT_EQ(app.ui_state.offline_fx, "");
  // Four invocations have happened by now and none reached the command table, so windows are
  // opened by the shell and not through a handler.
  EXPECT_TRUE(runs().empty());

  // Unsaved changes do not hold up an ordinary item.
  make_dirty();
  invoke_menu_command(app, "clip.rating", "剪辑 > Rating > 3");
  invoke_menu_command(app, "options.solo_mode", "选项 > Solo Mode > X-OR (Cancels Previous Solo)");
  // The session setup is an input command: it opens its dialog and runs nothing yet.
  invoke_menu_command(app, "setup.session", "设置 > Session");
  // Three items were invoked but two ran: `setup.session` is in the table, so its absence from the
  // log shows that its dialog held it back.
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[0], (std::pair<std::string, json>{"clip.rating", {{"rating", 3}}}));
  EXPECT_EQ(runs()[1].second, json::parse(R"({"mode":"sip","xor":true})"));
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "session");
  // The dialog is cleared so that the one checked at the end can only have come from closing the
  // session.
  app.dialog.reset();
  // False means the shortcut is not held back and the command may run as usual, even though the
  // session is still dirty.
  EXPECT_FALSE(intercept_shortcut_command(app, "clip.rating"));

  // Closing over unsaved changes asks first.
  runs().clear();
  // The fake `session.close` would log a run at once, so an empty log shows that the question
  // comes before the command and not after it.
  invoke_menu_command(app, "session.close", "文件 > Close Session");
  EXPECT_TRUE(runs().empty());
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "save_changes");
}

TEST_F(FakeTable, CloseWithoutUnsavedChangesRunsAtOnce) {
  invoke_menu_command(app, "session.close", "文件 > Close Session");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].first, "session.close");
  EXPECT_FALSE(intercept_shortcut_command(app, "session.close"));
  // Every command with a dialog of its own, and every command that takes a
  // file or folder, asks first; others run at once.
  const struct {
    const char* id;
    bool asks;
  } commands[] = {{"file.import_audio", true}, {"track.scroll_to", true}, {"clip.clear", true},
                  {"setup.video_sync_offset", true}, {"session.save_copy", true}, {"file.export_midi", true},
                  {"clip.rating", false}, {"session.close", false}, {"window.mix", false}};
  // The answer depends on the id alone. `session.close` is false although it asks when there are
  // unsaved changes: that question depends on the state of the session and is handled apart from
  // commands that need input.
  for (const auto& c : commands) EXPECT_EQ(is_input_command(c.id), c.asks) << c.id;
}

// ---- control methods over the real registry ----

struct Control : ::testing::Test {
  // No command table is passed, so the engine uses its real registry, unlike the fixture above.
  Control() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {}
  // Sends one control request the way a client would and hands back the immediate reply. If the
  // handler gives none, the result is a null value, which fails the comparisons in the test below
  // instead of ending the program.
  json request(const std::string& method, json params) {
    auto ch = ReplyChannel::make();
    ControlRequest r;
    r.method = method;
    r.params = std::make_shared<json>(std::move(params));
    r.reply = ch.sender;
    // The channel lets go of its own sender once the request has a copy, so the request alone
    // holds it from here on.
    ch.sender = {};
    return handle_control_request(app, ctx, r).value_or(json());
  }
  UiApp app;
  test::ScreenContext ctx{{800, 600}};
};

TEST_F(Control, MenuInvokeRunsTheItemAndReportsWhatItInvoked) {
  EXPECT_EQ(request("ui.menu.invoke", {{"path", "设置 > I/O..."}}),
            json::parse(R"({"ok":true,"result":{"dialog":null,"invoked":"window.io_setup"}})"));
  // A repeated invocation succeeds again and leaves the window open, as a second click in the menu
  // does.
  EXPECT_EQ(request("ui.menu.invoke", {{"path", "设置 > I/O..."}})["ok"], true);
  EXPECT_TRUE(app.ui_state.show_io_setup);
  EXPECT_EQ(request("ui.menu.invoke", {{"path", "文件 > Sign In"}}),
            json::parse(R"({"ok":false,"error":"menu item `文件 > Sign In` is not implemented yet"})"));
  // An explicit id wins over the path.
  EXPECT_EQ(request("ui.menu.invoke", {{"path", "文件 > Sign In"}, {"id", "window.transport"}})["result"]["invoked"],
            "window.transport");
  EXPECT_TRUE(app.ui_state.show_transport);
  // The reply has the 512 lines of the list; the four additions that bring the tree to 516 leaves
  // are not part of it.
  EXPECT_EQ(request("ui.menu.list", json::object())["result"].size(), 512u);
  const json parity = request("engine.parity", json::object())["result"];
  EXPECT_EQ(parity["total"], 512);
  // The GUI's window items count as implemented.
  for (const auto& line : parity["missing"]) EXPECT_NE(line, "设置 > I/O...");
}

// ---- run-time menu bodies ----

TEST(OpenRecent, LabelsNameTheFileAndItsFolder) {
  // The label is the file name without its last extension, then the name of the folder it is in.
  // "Take.two.ostp" loses just ".ostp", a name that starts with a dot is kept whole, and without a
  // named folder, as for a file in the root, the dash and the folder are left out.
  const struct {
    std::string_view path, label;
  } cases[] = {
      {"/home/u/Sessions/Demo/Demo.ostp", "Demo  —  Demo"},
      // A backslash is an ordinary character of a file name here.
      {"D:\\Sessions\\Demo\\Demo.ostp", "D:\\Sessions\\Demo\\Demo"},
      {"/srv/Take.two.ostp", "Take.two  —  srv"},
      {"/Demo.ostp", "Demo"},
      {"Demo.ostp", "Demo"},
      {"/x/.hidden", ".hidden  —  x"},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_session_label(c.path), c.label) << c.path;
}

TEST(OpenRecent, ExistsFlagsAreReusedForThreeSecondsWhileTheListStays) {
  test::TempDir dir("ostrel-recent");
  const fs::path file = dir / "a.ostp";
  test::write_text(file, "x");
  // A folder with the right extension must still read as absent, since it cannot be opened as a
  // session file.
  fs::create_directories(dir / "folder.ostp");
  const std::vector<std::string> paths{file.string(), (dir / "folder.ostp").string(), (dir / "gone.ostp").string()};
  std::optional<RecentCheck> cache;
  // The time is passed in as seconds, so the test can move the clock without waiting. The first
  // call finds an empty cache and looks at the disk.
  EXPECT_EQ(recent_exists_flags(cache, paths, 10.0), (std::vector<bool>{true, false, false}));
  fs::remove(file);
  // The file is already gone, so a true here can come from the cache alone: 13.0 - 10.0 is exactly
  // 3.0 seconds. At 13.01 the limit is passed and the disk is checked again.
  EXPECT_EQ(recent_exists_flags(cache, paths, 13.0)[0], true) << "3.0 s old still counts";
  EXPECT_EQ(recent_exists_flags(cache, paths, 13.01)[0], false);
  test::write_text(file, "x");
  auto shorter = paths;
  shorter.pop_back();
  // The last check was 0.01 seconds ago and had found the file missing. Reusing it would give
  // false for the first entry; true proves that a changed list is checked whatever the age of the
  // cache.
  EXPECT_EQ(recent_exists_flags(cache, shorter, 13.02), (std::vector<bool>{true, false})) << "a changed list checks now";
  // A link to a session file reads as absent, as a link to a folder does.
  fs::create_symlink(file, dir / "link.ostp");
  fs::create_directory_symlink(dir / "folder.ostp", dir / "folder-link.ostp");
  // This function takes no cache, so the new links are looked at right away.
  EXPECT_EQ(recent_paths_exist(std::vector<std::string>{(dir / "link.ostp").string(), (dir / "folder-link.ostp").string()}),
            (std::vector<bool>{false, false}));
}

// A frame of the GUI toolkit without a window: enough to click menu items.
struct Headless {
  Headless() {
    ctx = test::create_headless_context(800, 600);
  }
  ~Headless() { ImGui::DestroyContext(ctx); }
  template <class F>
  void frame(ImVec2 mouse, bool down, F&& body) {
    // The window sits at the origin with a fixed size and no title bar, which is what makes the
    // positions worked out by `item` correct. Position and size have to be set before `Begin`,
    // because they apply to the next window begun.
    bare(mouse, down, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 400));
      ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      body();
      ImGui::End();
    });
  }
  // A frame with no window of the test's own.
  template <class F>
  void bare(ImVec2 mouse, bool down, F&& body) {
    ImGuiIO& io = ImGui::GetIO();
    // Mouse input has to be in place before `NewFrame`, which works out hovering and clicks from
    // it. A press or release is seen as a change from the frame before, so a click takes several
    // calls.
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    body();
    ImGui::Render();
  }
  // The middle of the n-th item from the top of the window.
  static ImVec2 item(int n) {
    const ImGuiStyle& s = ImGui::GetStyle();
    // Assumes rows of plain text height. With a padding of 8, text 13 high and a spacing of 4,
    // item 1 is at 8 + 17 + 6.5 = 31.5. Taller rows, such as the colour swatches, need a
    // calculation of their own.
    return ImVec2(40.0f, s.WindowPadding.y + static_cast<float>(n) * ImGui::GetTextLineHeightWithSpacing() +
                             ImGui::GetTextLineHeight() * 0.5f);
  }
  ImGuiContext* ctx;
};

// Mend (issue 41): recent items with equal labels get distinct widget ids.
TEST(OpenRecent, EqualLabelsOpenTheFileClicked) {
  test::TempDir dir("ostrel-recent-ids");
  const fs::path one = dir / "one" / "Demo" / "Demo.ostp";
  const fs::path two = dir / "two" / "Demo" / "Demo.ostp";
  for (const auto& p : {one, two}) {
    fs::create_directories(p.parent_path());
    // The contents are deliberately unreadable as a session. Opening then fails with a status that
    // names the path, which tells the test which of the two "Demo  —  Demo" entries was clicked.
    test::write_text(p, "not a session");
  }
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  app.ui_state.recent_sessions = {one.string(), two.string()};
  Headless gui;
  auto body = [&] { open_recent_menu_ui(app); };
  // The first frame keeps the mouse away so that the window exists before it is hovered. Then come
  // hover, press and release over the second entry.
  gui.frame(ImVec2(-100, -100), false, body);
  gui.frame(Headless::item(1), false, body);
  gui.frame(Headless::item(1), true, body);
  gui.frame(Headless::item(1), false, body);
  // `rfind` with position 0 tests for a prefix; the rest of the message, the cause of the failure,
  // is left open.
  EXPECT_EQ(app.ui_state.status.rfind("Could not open " + two.string() + ": ", 0), 0u) << app.ui_state.status;
  EXPECT_EQ(app.ui_state.recent_sessions.size(), 2u) << "a failed open keeps the entry";
}

TEST(OpenRecent, EmptyListOffersNothingToClick) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  Headless gui;
  // Hover, press and release over the first row, which is the disabled text.
  for (bool down : {false, true, false}) gui.frame(Headless::item(0), down, [&] { open_recent_menu_ui(app); });
  EXPECT_TRUE(app.ui_state.recent_sessions.empty());
  EXPECT_FALSE(app.settings_changed) << "no Clear Recent under a disabled \"No Recent Sessions\"";
}

TEST(TrackMenus, HeightWidensWithModifiersAndColourSendsThePaletteIndex) {
  model::Session s = model::default_session();
  const auto a = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "A");
  const auto b = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "B");
  const auto c = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "C");
  // The clicked track is hidden, the selected one is another, and A is neither. Each combination
  // of modifier keys therefore leads to a different set of tracks.
  s.track_by_id(c)->hidden = true;
  s.edit.selected_tracks = {b};
  UiApp app(std::make_unique<engine::Engine>(std::move(s), fake_commands()), nullptr, FileDialogs{});
  // There is no fixture here to empty the shared log, so the test does it itself.
  runs().clear();
  const std::vector<std::uint64_t> clicked{c};
  Headless gui;
  auto click = [&](int item, bool alt, bool shift, auto&& body) {
    // The keys are set before the three frames and stay as they are throughout, so they are down
    // when the click is completed.
    ImGui::GetIO().KeyAlt = alt;
    ImGui::GetIO().KeyShift = shift;
    for (bool down : {false, true, false}) gui.frame(Headless::item(item), down, body);
  };
  auto height = [&] { track_height_menu_ui(clicked, app); };
  click(5, true, true, height);   // "jumbo": the clicked track and the selection
  click(0, true, false, height);  // "micro": the clicked track and every visible one
  click(2, false, false, height);  // "small": the clicked track alone
  ASSERT_EQ(runs().size(), 3u);
  // Both keys together mean the selection, not the visible tracks. The ids come in session order,
  // B before C, and not with the clicked track first.
  EXPECT_EQ(runs()[0].second, (json{{"tracks", {b, c}}, {"height", "jumbo"}}));
  const auto& all = app.engine().session().tracks;
  // The expected list is built from the session because the default session may bring tracks of
  // its own. C is hidden but belongs in it because it was clicked.
  json visible = json::array();
  for (const auto& t : all)
    if (!t.hidden || t.id == c) visible.push_back(t.id);
  EXPECT_EQ(runs()[1].second, (json{{"tracks", visible}, {"height", "micro"}}));
  EXPECT_EQ(runs()[2].second, (json{{"tracks", {c}}, {"height", "small"}}));
  // Guards the expectation itself: A is neither clicked nor selected, so finding it shows that the
  // list was really widened.
  EXPECT_NE(std::find(visible.begin(), visible.end(), json(a)), visible.end());

  // Swatches are 14 points tall, one under the other.
  runs().clear();
  const float step = 14.0f + ImGui::GetStyle().ItemSpacing.y;
  for (int swatch : {0, 15}) {
    // The centre of swatch n is n steps down plus half of its 14 points. Swatch 0 is at the
    // padding plus 7, swatch 15 another 15 steps below, and the number sent must be that index.
    const ImVec2 at(40.0f, ImGui::GetStyle().WindowPadding.y + step * static_cast<float>(swatch) + 7.0f);
    for (bool down : {false, true, false}) gui.frame(at, down, [&] { track_color_menu_ui(app, clicked); });
  }
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[0].second, (json{{"tracks", {c}}, {"color", 0}}));
  EXPECT_EQ(runs()[1].second["color"], 15);
}

TEST(MenuNodes, AnEntryWithoutACommandLeavesItsMenuOpen) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  Headless gui;
  // No children makes it a leaf, and the empty binding list passed with it below leaves its path
  // without a command.
  const MenuNode node{"Nothing Bound", "文件 > Nothing Bound", {}};
  bool open = false;
  ImRect entry;
  auto body = [&] {
    // The popup is opened in the first frame alone. Opening it again in each frame would hide the
    // very closing that the test looks for.
    if (ImGui::GetFrameCount() == 1) ImGui::OpenPopup("m");
    open = ImGui::BeginPopup("m");
    if (open) {
      menu_node_ui(app, node, {});
      // The place of the entry depends on where the popup appears, so it is measured as drawn and
      // not calculated.
      entry = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      ImGui::EndPopup();
    }
  };
  gui.frame(ImVec2(-100, -100), false, body);
  // A second frame lets the popup settle at its final size before the measured rectangle is used.
  gui.frame(ImVec2(-100, -100), false, body);
  ASSERT_TRUE(open);
  const ImVec2 at = entry.GetCenter();
  // Hover, press, release, and one frame more: a popup closed by the release would first report so
  // when it is begun again in the next frame.
  for (bool down : {false, true, false, false}) gui.frame(at, down, body);
  EXPECT_TRUE(open);
}

TEST(PluginMenus, BuiltinListsKeepCatalogueOrder) {
  std::vector<std::string_view> eq;
  for (const auto* d : builtin_effects_of(dsp::PluginCategory::Eq)) eq.push_back(d->name);
  EXPECT_EQ(eq, (std::vector<std::string_view>{"EQ 1-Band", "EQ 7-Band"}));
  std::vector<std::string_view> inst;
  for (const auto* d : builtin_instruments()) inst.push_back(d->id);
  EXPECT_EQ(inst, (std::vector<std::string_view>{"subtractive_synth", "drum_synth", "sampler"}));
  // Walks the categories by number, which relies on their values having no gaps and `Other` being
  // the last.
  for (int c = 0; c <= static_cast<int>(dsp::PluginCategory::Other); ++c)
    for (const auto* d : builtin_effects_of(static_cast<dsp::PluginCategory>(c))) EXPECT_FALSE(d->is_instrument);
  // The insert position becomes a letter counted from a: 2 is c and 9 is j.
  EXPECT_EQ(plugin_param_view(2, "freq"), "plugin:c:freq");
  EXPECT_EQ(plugin_param_view(9, "gain"), "plugin:j:gain");
}

TEST(PluginMenus, VendorListsFillTheWindowLessEightyButAtLeast160) {
  // The height is the content less 80, but at least 160: 1000 gives 920, 240 gives exactly 160,
  // and 200 would give 120 and is raised to 160.
  const std::pair<float, float> cases[] = {{1000, 920}, {320, 240}, {240, 160}, {200, 160}, {0, 160}};
  for (const auto& [content, height] : cases) EXPECT_EQ(vendor_list_height(content), height) << content;
}

// The CLAP menu over a registry of our own: vendors in a scroll area
// "vendors", the empty vendor first as "Unknown vendor", each vendor's
// plug-ins of the picker's kind in its submenu.
class VendorMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    HostedPluginRegistry clap;
    // The list is read when the menu asks for it, not when it is registered, so a test can replace
    // `entries` before it draws a frame.
    clap.plugins = [this] { return entries; };
    set_hosted_plugin_registries(clap, {});
  }
  // The registered function holds a pointer to this fixture, so it has to be removed before the
  // fixture is destroyed.
  void TearDown() override { set_hosted_plugin_registries({}, {}); }

  // Draws one frame and returns the widgets described in it. The rectangles belong to that frame,
  // so they should be looked up again after the menu has changed. `chosen` is written when a
  // plug-in is picked and keeps its value in later frames.
  std::vector<DescribedWidget> frame(ImVec2 mouse, bool down, float display_height = 600) {
    ImGui::GetIO().DisplaySize = ImVec2(800, display_height);
    WidgetDescriptionList list;
    {
      // The list collects while this scope is alive, which is why the inner block ends before
      // `take`.
      WidgetDescriptionScope scope(list);
      gui.frame(mouse, down, [&] {
        if (auto id = mix::plugin_format_menus(false)) chosen = *id;
      });
    }
    return list.take();
  }
  static std::optional<WidgetRect> find(const std::vector<DescribedWidget>& widgets, const std::string& label) {
    for (const auto& w : widgets)
      if (w.description.label == label) return w.rect;
    return std::nullopt;
  }
  static ImVec2 centre(const WidgetRect& r) { return ImVec2((r.left + r.right) / 2, (r.top + r.bottom) / 2); }
  // Hovers the entry `label` until its submenu shows.
  std::vector<DescribedWidget> hover(const std::vector<DescribedWidget>& widgets, const std::string& label,
                                     float display_height = 600) {
    // Works from the widgets of an earlier frame, so the entry must already be showing. If it is
    // missing, the test is marked as failed, no frame is drawn and an empty list is returned.
    const auto r = find(widgets, label);
    EXPECT_TRUE(r) << label;
    std::vector<DescribedWidget> now;
    for (int i = 0; i < 3 && r; ++i) now = frame(centre(*r), false, display_height);
    return now;
  }
  static const ImGuiWindow* scroll_area(const char* salt) {
    const ImGuiWindow* found = nullptr;
    // A child window is named after its parent, a slash and its own name with an id behind it, so
    // the part after the last slash is compared by its beginning. `Active` leaves out windows that
    // remain from earlier frames but were not drawn in this one.
    for (const ImGuiWindow* w : GImGui->Windows) {
      const std::string_view name(w->Name);
      if (w->Active && name.substr(name.rfind('/') + 1).starts_with(salt)) found = w;
    }
    return found;
  }

  Headless gui;
  // "acme" and "Acme" are equal without case, and so are their "Alpha" plug-ins, so registry order
  // decides between them. The last field marks an instrument.
  std::vector<HostedPluginEntry> entries = {
      {"clap:acme.b", "Beta", "Acme", false},    {"clap:none.x", "Xylo", "", false},
      {"clap:lower.a", "Alpha", "acme", false},  {"clap:acme.a", "Alpha", "Acme", false},
      {"clap:acme.synth", "Synth", "Acme", true},
  };
  std::optional<std::string> chosen;
};

TEST_F(VendorMenus, UnknownVendorComesFirstAndEachVendorListsItsEffects) {
  auto widgets = frame(ImVec2(-100, -100), false);
  widgets = hover(widgets, "CLAP");
  std::vector<std::pair<float, std::string>> vendors;
  for (const char* v : {"Unknown vendor", "Acme", "acme"}) {
    const auto r = find(widgets, v);
    ASSERT_TRUE(r) << v;
    vendors.emplace_back(r->top, v);
  }
  // Pairs sort by their first member, the top edge, so the vector ends up in the order seen on
  // screen.
  std::sort(vendors.begin(), vendors.end());
  EXPECT_EQ(vendors[0].second, "Unknown vendor");
  // Sorted by (vendor, name) without case, ties in registry order: "acme"
  // Alpha is listed before "Acme" Alpha, so its vendor comes first.
  EXPECT_EQ(vendors[1].second, "acme");
  EXPECT_EQ(vendors[2].second, "Acme");
  ASSERT_NE(scroll_area("vendors"), nullptr) << "the vendors stand in their scroll area";
  EXPECT_GE(scroll_area("vendors")->Size.x, ImGui::CalcTextSize("Unknown vendor").x) << "names shown whole";

  widgets = hover(widgets, "Acme");
  EXPECT_TRUE(find(widgets, "Alpha"));
  EXPECT_TRUE(find(widgets, "Beta"));
  EXPECT_FALSE(find(widgets, "Synth")) << "an instrument is not an insert";
  ASSERT_NE(scroll_area("plugins"), nullptr);
  const auto beta = find(widgets, "Beta");
  ASSERT_TRUE(beta);
  frame(centre(*beta), true);
  frame(centre(*beta), false);
  EXPECT_EQ(chosen, std::optional<std::string>("clap:acme.b"));

  widgets = frame(ImVec2(-100, -100), false);
  widgets = hover(widgets, "CLAP");
  widgets = hover(widgets, "Unknown vendor");
  const auto xylo = find(widgets, "Xylo");
  ASSERT_TRUE(xylo);
  frame(centre(*xylo), true);
  frame(centre(*xylo), false);
  EXPECT_EQ(chosen, std::optional<std::string>("clap:none.x"));
}

TEST_F(VendorMenus, LongListsScrollAtTheWindowHeightLessEighty) {
  entries.clear();
  // Numbering from 100 gives each vendor three digits, so sorting by text and by number agree.
  for (int i = 0; i < 80; ++i)
    entries.push_back({"clap:v" + std::to_string(i), "Plug " + std::to_string(i), "Vendor " + std::to_string(100 + i), false});
  // The two heights reach both branches: 600 gives a list of 520, and 200 would give 120 and is
  // held at the minimum of 160. Eighty vendors overflow either one, so there must be something to
  // scroll.
  for (float h : {600.0f, 200.0f}) {
    SCOPED_TRACE(h);
    auto widgets = frame(ImVec2(-100, -100), false, h);
    widgets = hover(widgets, "CLAP", h);
    const ImGuiWindow* vendors = scroll_area("vendors");
    ASSERT_NE(vendors, nullptr);
    EXPECT_EQ(vendors->Size.y, vendor_list_height(h));
    EXPECT_GT(vendors->ScrollMax.y, 0.0f);
    frame(ImVec2(-100, -100), false, h);
  }
}

TEST(DockMenus, MoveListLeavesOutTheTabItselfAndTheSession) {
  const struct {
    ui::Panel panel;
    std::string_view title;
  } titles[] = {{ui::Panel::canvas, "Session"},       {ui::Panel::tracks, "Tracks and Groups"},
                {ui::Panel::clips, "Clips"},          {ui::Panel::midi, "MIDI Editor"},
                {ui::Panel::memory, "Memory Locations"}, {ui::Panel::history, "Undo History"}};
  for (const auto& t : titles) EXPECT_EQ(panel_title(t.panel), t.title);

  ui::Layout layout;
  // Two tab groups side by side. The targets for `tracks` must come from both, in layout order:
  // `history` from its own group and `clips` from the other, without `tracks` itself or the
  // canvas.
  layout.root = ui::Node::split(ui::SplitAxis::Horizontal, ui::SplitSize::ratio(0.3f),
                                ui::Node::tabs({ui::Panel::tracks, ui::Panel::history}),
                                ui::Node::tabs({ui::Panel::canvas, ui::Panel::clips}));
  DockMenuContext dock;
  dock.layout = &layout;
  dock.accepts_tabs = [](ui::Panel p) { return ui::default_panel_rules(p).accepts_tabs; };
  EXPECT_EQ(dock_move_targets(dock, ui::Panel::tracks), (std::vector<ui::Panel>{ui::Panel::history, ui::Panel::clips}));
  // `dock` points at `layout`, so the new root is seen without setting it again. With just the
  // canvas beside it, `clips` has nowhere to go.
  layout.root = ui::Node::tabs({ui::Panel::canvas, ui::Panel::clips});
  EXPECT_TRUE(dock_move_targets(dock, ui::Panel::clips).empty());
}

TEST(DockMenus, OverflowListSkipsIndicesPastTheStrip) {
  std::vector<ui::Action> pending;
  DockMenuContext dock;
  dock.pending = &pending;
  const std::vector<ui::Panel> strip{ui::Panel::tracks, ui::Panel::memory};
  // Index 5 lies outside the strip of two and must not take up a row. The first row is therefore
  // index 1, `memory`, and that is the one clicked below.
  const std::vector<std::size_t> tabs{5, 1};
  Headless gui;
  auto body = [&] { dock_activate_menu_ui(dock, strip, tabs); };
  gui.frame(Headless::item(0), false, body);
  gui.frame(Headless::item(0), true, body);
  gui.frame(Headless::item(0), false, body);
  // The menu queues an action for its caller to carry out instead of changing the layout itself,
  // and one click must queue exactly one.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], ui::Action{ui::Action::Activate{ui::Panel::memory}});
  EXPECT_EQ(dock.overflow_choice, ui::Panel::memory);
}

}  // namespace
}  // namespace menus_test
}  // namespace ostrel::ui_shell
