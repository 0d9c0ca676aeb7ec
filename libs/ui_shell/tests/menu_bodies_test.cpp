// The menus users click, drawn in a headless toolkit context over a real
// engine: each menu body's entries in order with their marks, and the command
// a click on one runs (read back from the session and the command journal);
// the Mix strip's automation button opening the same automation menu; the
// send slot's route and destination popups; the menu bar's entries and the
// windows' close buttons as `ui.inspect` lists them.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/mix/channel_strip.hpp"
#include "ostrel/ui_shell/dialogs.hpp"
#include "ostrel/ui_shell/jobs.hpp"
#include "ostrel/ui_shell/menus.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "described_items.hpp"
#include "menus/menu_widgets.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace menu_bodies_test {
namespace {

using nlohmann::json;

// One described widget as these tests compare it. A selected of true or false stands for an entry
// that can carry a mark, and nullopt for a plain button, so under the defaulted equality an
// unmarked "New..." and a button "New..." differ.
struct Entry {
  std::string label;
  std::optional<bool> selected;
  friend bool operator==(const Entry&, const Entry&) = default;
};
// GoogleTest prints entries through this when a comparison fails: a marked entry reads "read"
// (selected), an unmarked one just "read", and one without a selected state "All" (button).
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << '"' << e.label << '"' << (e.selected ? (*e.selected ? " (selected)" : "") : " (button)");
}

// Tests act on the engine in two ways: run() sends a command directly to set up state, while a
// click goes through a drawn menu. The results are read back from the session, the journal and the
// widgets described in the last frame.
class MenuFrames : public ::testing::Test {
 protected:
  // The frames must exist before run() can reach the app, so they are built in the initializer
  // list. The id is kept rather than a reference to the track, and vox() finds the track from it.
  MenuFrames() : frames(model::default_session()) {
    track = run("track.new", json{{"kind", "audio"}, {"name", "Vox"}})["tracks"][0].get<std::uint64_t>();
  }
  json run(std::string_view id, json params) {
    // A failed command fails the test but does not stop it; the caller then gets a null json
    // instead of a result.
    auto r = frames.app.run_command(id, std::move(params));
    EXPECT_TRUE(r.has_value()) << id << ": " << (r ? "" : r.error());
    return r ? *r : json();
  }
  // Looked up by id on each call, so a check made after a command reads the track the session
  // holds then. The track must exist, as the result of the lookup is dereferenced.
  const model::Track& vox() { return *frames.app.engine().session().track_by_id(track); }

  // One menu body drawn in a window of its own, from a copy of the track
  // as its opener captures it.
  std::function<void()> body(const std::function<void(UiApp&, const model::Track&)>& menu) {
    // The menu is captured by value, so the returned function can be drawn over several frames
    // without depending on the argument it was made from.
    return [this, menu] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(300, 500));
      ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
      // The copy is taken again in each frame. Within a frame the menu reads steady values even if
      // an entry's command changes the track in the session.
      const model::Track copy = vox();
      menu(frames.app, copy);
      ImGui::End();
    };
  }
  // Widgets stay in the order they were described, which lets a test compare a whole menu at once.
  // Other properties, such as enabled, are left out of the comparison.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& w : frames.last) out.push_back({w.description.label, w.description.selected});
    return out;
  }
  // The command the last click ran, from the journal.
  std::optional<engine::JournalEntry> ran_since(std::size_t journal_size) const {
    const auto& j = frames.app.engine().journal();
    // Exactly one new entry counts. With 5 entries before the click, 6 gives the newest one; 5
    // (nothing ran) and 7 (two commands ran) both give nullopt.
    if (j.size() != journal_size + 1) return std::nullopt;
    return j.back();
  }

  test::WindowFrames frames;
  std::uint64_t track = 0;
};

TEST_F(MenuFrames, EachBodyListsItsEntriesAndRunsItsCommand) {
  // Gives the menus states to mark: "touch/latch" in the mode menu, "off" in the voice menu
  // because the track is inactive, and the last of three playlists, since each new one is added
  // and becomes the active one.
  run("mix.automation_mode", json{{"track", track}, {"mode", "touch/latch"}});
  run("track.make_inactive", json{{"tracks", {track}}, {"inactive", true}});
  run("track.playlist_new", json{{"track", track}});
  run("track.playlist_new", json{{"track", track}});
  // The names are copied out because the cases below keep c_str() pointers into them. This vector
  // outlives the cases and does not change when a command alters the track's playlists.
  const std::vector<std::string> playlists = [&] {
    std::vector<std::string> names;
    for (const auto& p : vox().playlists) names.push_back(p.name);
    return names;
  }();
  // Stops here unless there are three, as the cases index playlists 0 to 2.
  ASSERT_EQ(playlists.size(), 3u);
  ASSERT_EQ(vox().active_playlist, 2u);
  const json vox_id = track;
  // Commands that take several tracks get a list even for one, and the journal's parameters are
  // compared whole, so the expected value has to be an array too.
  const json tracks = json::array({track});

  // A menu to draw, the entries it should show, the one to click, and the command, parameters and
  // session state that should follow. An empty entries list means the listing is not checked.
  struct Case {
    const char* menu;
    std::function<void(UiApp&, const model::Track&)> draw;
    std::vector<Entry> entries;
    const char* click;
    const char* command;
    json params;
    std::function<bool(const model::Track&, const model::Session&)> done;
  };
  auto sel = [](const char* l, bool on) { return Entry{l, on}; };
  auto button = [](const std::string& l) { return Entry{l, std::nullopt}; };
  // The cases share one session and run in order, so some rely on earlier ones: "Comments" is
  // unmarked in the first edit views case and marked in the next because the first clicked it, and
  // "playlists, New" expects 4 playlists after the three made above.
  const std::vector<Case> cases = {
      {"automation mode",
       [](UiApp& app, const model::Track& t) { automation_mode_menu(app, t.mixer.automation_mode, t.id); },
       {sel("off", false), sel("read", false), sel("touch", false), sel("latch", false), sel("touch/latch", true),
        sel("write", false), sel("trim", false)},
       "read",
       "mix.automation_mode",
       json{{"track", vox_id}, {"mode", "read"}},
       [](const model::Track& t, const model::Session&) { return t.mixer.automation_mode == model::AutomationMode::Read; }},
      {"voice",
       [](UiApp& app, const model::Track& t) { voice_menu(app, t); },
       {sel("dyn", false), sel("off", true)},
       "dyn",
       "track.make_inactive",
       json{{"tracks", tracks}, {"inactive", false}},
       [](const model::Track& t, const model::Session&) { return !t.inactive; }},
      {"timebase",
       [](UiApp& app, const model::Track& t) { timebase_menu(app, t); },
       {sel("Samples", true), sel("Ticks", false)},
       "Ticks",
       "track.timebase",
       json{{"tracks", tracks}, {"ticks", true}},
       [](const model::Track& t, const model::Session&) { return t.ticks_timebase; }},
      {"elastic",
       [](UiApp& app, const model::Track& t) { elastic_menu(app, t); },
       {sel("none", true), sel("polyphonic", false), sel("rhythmic", false), sel("monophonic", false),
        sel("varispeed", false), sel("precise", false)},
       "rhythmic",
       "track.elastic",
       json{{"tracks", tracks}, {"algorithm", "rhythmic"}},
       [](const model::Track& t, const model::Session&) { return t.elastic == std::optional<std::string>("rhythmic"); }},
      {"playlists",
       [](UiApp& app, const model::Track& t) { playlist_menu(app, t); },
       {button("New..."), button("Duplicate..."), button("Delete Unused..."),
        sel(playlists[0].c_str(), false), sel(playlists[1].c_str(), false), sel(playlists[2].c_str(), true)},
       playlists[0].c_str(),
       "track.playlist_select",
       json{{"track", vox_id}, {"index", 0}},
       [](const model::Track& t, const model::Session&) { return t.active_playlist == 0; }},
      {"playlists, New",
       [](UiApp& app, const model::Track& t) { playlist_menu(app, t); },
       {},
       "New...",
       "track.playlist_new",
       json{{"track", vox_id}},
       [](const model::Track& t, const model::Session&) { return t.playlists.size() == 4; }},
      {"edit views",
       [](UiApp& app, const model::Track&) { edit_view_presets_menu(app); },
       {Entry{"Instruments", false}, Entry{"Inserts A-E", false}, Entry{"Inserts F-J", false}, Entry{"Sends A-E", false},
        Entry{"Sends F-J", false}, Entry{"I/O", false}, Entry{"Comments", false}, button("All"), button("Minimal")},
       "Comments",
       "view.edit_comments",
       json::object(),
       [](const model::Track&, const model::Session& s) { return s.edit.has_flag("edit_view.comments"); }},
      {"edit views, All",
       [](UiApp& app, const model::Track&) { edit_view_presets_menu(app); },
       {Entry{"Instruments", false}, Entry{"Inserts A-E", false}, Entry{"Inserts F-J", false}, Entry{"Sends A-E", false},
        Entry{"Sends F-J", false}, Entry{"I/O", false}, Entry{"Comments", true}, button("All"), button("Minimal")},
       "All",
       "view.edit_all",
       json::object(),
       [](const model::Track&, const model::Session& s) { return s.edit.has_flag("edit_view.io"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.menu);
    const auto draw = body(c.draw);
    frames.frame(draw);
    if (!c.entries.empty()) {
      EXPECT_EQ(entries(), c.entries);
    }
    // Counted right before the click, so commands from the setup and from earlier cases are not
    // taken for this one's.
    const std::size_t journal = frames.app.engine().journal().size();
    frames.click(draw, c.click);
    const auto ran = ran_since(journal);
    ASSERT_TRUE(ran.has_value()) << "one command ran";
    EXPECT_EQ(ran->id, c.command);
    EXPECT_EQ(*ran->params, c.params);
    // The track and session are fetched again after the click; the copy the menu was drawn from
    // still has the old values.
    EXPECT_TRUE(c.done(vox(), frames.app.engine().session()));
  }
}

// ---- the menu bar's menus, as a control client reads them ----

TEST_F(MenuFrames, MenuEntriesDescribeThemselvesWithTheTextTheyShow) {
  const auto tree = build_menu_tree();
  const auto bindings = menu_command_bindings();
  // Builds the draw function for one top menu. The iterator is captured by value because it is
  // local to this call; the tree and bindings are captured by reference and live until the test
  // ends.
  auto menu = [&](std::string_view label) {
    const auto top = std::find_if(tree.begin(), tree.end(), [&](const MenuNode& n) { return n.label == label; });
    EXPECT_NE(top, tree.end()) << label;
    return [&, top] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(400, 900));
      ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration);
      top_menu_ui(*top, frames.app, bindings, ImVec4(0.6f, 0.6f, 0.6f, 1.0f));
      ImGui::End();
    };
  };
  // Returns the first widget whose label matches exactly, or null. The pointer leads into the last
  // frame's widgets, so it should not be kept across another frame.
  const auto find = [&](std::string_view label) -> const DescribedWidget* {
    for (const auto& w : frames.last)
      if (w.description.label == label) return &w;
    return nullptr;
  };
  // The Edit menu after a step: "Undo" names it, enabled; every entry listed.
  const std::string undo = "Undo " + std::string(frames.app.engine().undo_stack().back().label);
  // The node itself is needed as well, for its children: the loop below checks the drawn entries
  // against them.
  const auto edit = std::find_if(tree.begin(), tree.end(), [](const MenuNode& n) { return n.label == "编辑"; });
  ASSERT_NE(edit, tree.end());
  frames.frame(menu("编辑"));
  ASSERT_TRUE(find(undo)) << undo;
  EXPECT_TRUE(find(undo)->description.enabled);
  EXPECT_FALSE(find("Can't Undo"));
  ASSERT_TRUE(find("Can't Redo"));
  EXPECT_FALSE(find("Can't Redo")->description.enabled);
  for (const MenuNode& child : edit->children) {
    // The tree holds fixed labels for these two, while the drawn text follows the undo state. They
    // were checked above, and "Can't Undo" would not be found here.
    if (child.label == "Can't Undo" || child.label == "Can't Redo") continue;
    const bool listed = std::any_of(frames.last.begin(), frames.last.end(), [&](const DescribedWidget& w) {
      // An entry that is switched on is drawn with a check mark before its label. Either form
      // passes, as this loop checks presence and not state.
      return w.description.label == child.label || w.description.label == "\u2714 " + child.label;
    });
    EXPECT_TRUE(listed) << child.path;
  }
  // Undone: the label follows the state.
  run("edit.undo", json::object());
  frames.frame(menu("编辑"));
  EXPECT_TRUE(find("Can't Undo"));
  // Dropping the 5 characters of "Undo " leaves the step's own label, which the redo entry should
  // now carry.
  EXPECT_TRUE(find("Redo " + undo.substr(5)));
  // The Window menu's check box.
  frames.frame(menu("窗口"));
  const auto* separate = find("Mix in Separate Window");
  ASSERT_TRUE(separate);
  EXPECT_EQ(separate->description.kind, WidgetKind::CheckBox);
  // Compared with an optional holding false: an absent state, as a plain button has, would fail.
  EXPECT_EQ(separate->description.selected, std::optional<bool>(false));
}

TEST_F(MenuFrames, WindowCloseButtonsAreListedWhereTheToolkitDrawsThem) {
  bool open = true;
  const auto draw = [&] {
    if (open) {
      ImGui::SetNextWindowPos(ImVec2(100, 100));
      ImGui::SetNextWindowSize(ImVec2(300, 200));
      // Passing &open gives the window its close button, and the toolkit sets the flag to false
      // when it is clicked. The part from ### on serves as the id and is not shown, so the button
      // is called "Close Clip Effects".
      ImGui::Begin("Clip Effects###fx", &open);
      ImGui::End();
    }
    // Comes after the windows have been submitted, and also runs in frames where the window is
    // closed.
    gui::describe_window_close_buttons();
  };
  frames.frame(draw);
  frames.frame(draw);
  ASSERT_TRUE(frames.find("Close Clip Effects"));
  frames.click(draw, "Close Clip Effects");
  EXPECT_FALSE(open);
}

// The Offline FX window keeps its id while it shows another process: its
// close button is named after the process shown now.
TEST_F(MenuFrames, TheOfflineFxCloseButtonIsNamedAfterTheProcessShown) {
  // The window is drawn before its close button is described, so the name can follow the title of
  // this same frame.
  const auto draw = [&] {
    offline_fx_window_ui(frames.app);
    gui::describe_window_close_buttons();
  };
  for (const char* process : {"normalize", "reverse"}) {
    frames.app.ui_state.offline_fx = process;
    frames.frame(draw);
    frames.frame(draw);
    const std::string title = offline_fx_window_title(process);
    EXPECT_TRUE(frames.find("Close " + title)) << title;
  }
  // The loop ended on "reverse", so a name left over from the first process would show up here.
  EXPECT_FALSE(frames.find("Close " + offline_fx_window_title("normalize")));
}

// ---- the Mix strip's automation button ----

TEST_F(MenuFrames, TheStripAutomationButtonOpensTheAutomationModeMenu) {
  frames.app.ui_state.mix_views = {"io"};
  const auto draw = [this] { frames.mix_window(); };
  frames.frame(draw);
  frames.frame(draw);
  // The button shows the mode; a click opens the menu the track header opens.
  const std::string current(model::automation_mode_label(vox().mixer.automation_mode));
  // The label clicked next contains the mode, so a different default would make "auto read" the
  // wrong thing to look for.
  ASSERT_EQ(current, "read");
  frames.click(draw, "auto read");
  // The click opens the popup; this further frame gets its entries drawn and described.
  frames.frame(draw);
  // These include the rest of the Mix window's widgets, so the modes are searched for one by one
  // instead of comparing the whole list. Entry{mode, mode == current} expects the mark on "read"
  // alone.
  const std::vector<Entry> shown = entries();
  for (const char* mode : {"off", "read", "touch", "latch", "touch/latch", "write", "trim"})
    EXPECT_NE(std::find(shown.begin(), shown.end(), Entry{mode, mode == current}), shown.end()) << mode;
  frames.click(draw, "write");
  EXPECT_EQ(vox().mixer.automation_mode, model::AutomationMode::Write);
}

// ---- the send slot's popups ----

class SendPopups : public MenuFrames {
 protected:
  // The base constructor has already made the track. The buses come before the send because
  // mix.send refers to its bus by name; slot 0 is then in use and the others are left empty.
  SendPopups() {
    run("mix.new_bus", json{{"name", "Verb Bus"}});
    run("mix.new_bus", json{{"name", "Delay Bus"}});
    run("mix.send", json{{"track", track}, {"slot", 0}, {"bus", "Verb Bus"}});
    frames.app.ui_state.mix_views = {"sends_ae"};
  }
  void draw() { frames.mix_window(); }
  bool shown(const std::string& label) const { return frames.find(label).has_value(); }
  // A slot past the end of the list and an empty slot both give nullopt, so callers need not tell
  // them apart. The send is returned as a copy, which later commands do not change.
  std::optional<model::SendSlot> send(std::size_t slot) {
    const auto& sends = vox().mixer.sends;
    if (slot >= sends.size() || !sends[slot]) return std::nullopt;
    return *sends[slot];
  }
  // Empty when the slot has no send, when the send goes to something other than a bus, or when no
  // bus has its id.
  std::string bus_of(std::size_t slot) {
    const auto s = send(slot);
    if (!s || s->target.kind != model::Route::Kind::Bus) return {};
    const model::Bus* b = frames.app.engine().session().bus_by_id(s->target.bus);
    return b ? b->name : std::string();
  }
};

TEST_F(SendPopups, TheRouteMenuOfAUsedSlotChangesTheDestinationAndRemovesTheSend) {
  const auto d = [this] { draw(); };
  frames.frame(d);
  frames.frame(d);
  frames.click(d, "Send A");
  // The popup opened by the click is read from a frame drawn afterwards. The same click and frame
  // pair is repeated below, because a choice closes the menu.
  frames.frame(d);
  EXPECT_TRUE(shown("DESTINATION"));
  EXPECT_TRUE(shown("Verb Bus"));
  EXPECT_TRUE(shown("Delay Bus"));
  EXPECT_TRUE(shown("new bus..."));
  EXPECT_TRUE(shown("Remove send"));
  frames.click(d, "Delay Bus");
  EXPECT_EQ(bus_of(0), "Delay Bus");
  frames.frame(d);
  EXPECT_FALSE(shown("DESTINATION")) << "a choice closes the menu";

  frames.click(d, "Send A");
  frames.frame(d);
  frames.click(d, "new bus...");
  // The test does not name the new bus, so it checks what must hold for whatever name was given:
  // not empty, not the previous destination, and known to the session.
  const std::string made = bus_of(0);
  EXPECT_FALSE(made.empty());
  EXPECT_NE(made, "Delay Bus");
  EXPECT_NE(frames.app.engine().session().bus_by_name(made), nullptr) << "the new bus exists";

  frames.click(d, "Send A");
  frames.frame(d);
  // Taken once the menu is open, so the one new entry expected belongs to the "Remove send" click.
  const std::size_t journal = frames.app.engine().journal().size();
  frames.click(d, "Remove send");
  const auto ran = ran_since(journal);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->id, "mix.send_remove");
  EXPECT_EQ(*ran->params, (json{{"track", track}, {"slot", 0}}));
  EXPECT_FALSE(send(0).has_value());
  frames.frame(d);
  EXPECT_FALSE(shown("Remove send")) << "the popup is gone";
}

TEST_F(SendPopups, AnEmptySlotChoosesItsDestination) {
  const auto d = [this] { draw(); };
  frames.frame(d);
  frames.frame(d);
  // Slot letters count from A at index 0, so "Send C" is slot 2, which the setup left empty.
  frames.click(d, "Send C");
  frames.frame(d);
  EXPECT_TRUE(shown("Send C \u00b7 Choose destination"));
  // The menu of a used slot has this heading and a remove entry; neither may appear when there is
  // no send yet.
  EXPECT_FALSE(shown("DESTINATION"));
  EXPECT_FALSE(shown("Remove send"));
  frames.click(d, "Verb Bus");
  EXPECT_EQ(bus_of(2), "Verb Bus");
}

// A popup measures itself in a hidden first frame, its entries maybe
// elsewhere than where the next frame draws them: a control client is told
// of them only once they are on the screen, where they are drawn.
TEST(DescribedPopups, EntriesAreListedOnlyOnceDrawnAndWhereTheyShow) {
  test::WindowFrames frames(model::default_session());
  bool open = true;
  ImRect drawn;
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 900));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    // The opener sits near the bottom right corner of the 1200 by 900 host, where little room is
    // left for a popup. The checks at the end require the entries to lie within those bounds.
    ImGui::SetCursorScreenPos(ImVec2(1100, 860));
    ImGui::Button("Opener");
    if (open) ImGui::OpenPopup("pick");
    // The popup is asked for in the first frame only; after that the toolkit keeps it open.
    open = false;
    if (ImGui::BeginPopup("pick")) {
      for (const char* entry : {"First entry", "Second entry with a longer name", "Last entry"})
        gui::selectable_item(entry, false);
      // Read inside the popup, where it is the current window. It is overwritten in each frame
      // that draws the popup, so the checks below use the rectangle of the second frame.
      drawn = ImGui::GetCurrentWindow()->Rect();
      ImGui::EndPopup();
    }
    ImGui::End();
  };
  frames.frame(draw);
  EXPECT_FALSE(frames.find("First entry")) << "listed while its popup is hidden";
  frames.frame(draw);
  for (const char* entry : {"First entry", "Second entry with a longer name", "Last entry"}) {
    const auto r = frames.find(entry);
    ASSERT_TRUE(r) << entry;
    // The described rectangle must lie within the popup as drawn in that same frame; a position
    // left from the hidden measuring frame could fall outside it.
    EXPECT_TRUE(drawn.Contains(ImRect(r->left, r->top, r->right, r->bottom))) << entry;
    EXPECT_LE(r->right, 1200.0f) << entry;
    EXPECT_LE(r->bottom, 900.0f) << entry;
  }
}

}  // namespace
}  // namespace menu_bodies_test
}  // namespace ostrel::ui_shell
