// The checked path of dock layout changes (`ui.dock`, `ui.dock.reset`, the
// arrange commands), the drag states it drops, and the panels' rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/dock.hpp"
#include "ostrel/ui_shell/panels.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/ui_commands.hpp"
#include "ostrel/ui_shell/video_windows.hpp"
#include "test_util.hpp"

namespace ostrel::ui_shell {
namespace dock_command_test {
namespace {

using test::parse;
using ui::Panel;

// Each case parses its JSON and runs it against a fresh default UiState, so no case depends on the
// layout another one left. The texts are matched exactly, which also pins the order of the checks:
// an unknown operation without a panel is told about the panel first, while resizeSplit needs no
// panel and asks for its path.
TEST(DockCommandTexts, EveryRefusalAndItsText) {
  struct Case {
    const char* params;
    // The window whose layout the command addresses. It decides the outcome too: opening midi is
    // refused for Mix because that panel belongs to Edit.
    MainWindow window;
    const char* error;  // empty: accepted
  };
  // The rect cases show two layers of checks. A wrong count, a string or 2e6 is stopped while the
  // parameters are read; a width of 0 gets past that and is refused as docking geometry, with
  // another text. A zone that is a wrong string is refused, but one that is no string at all, such
  // as 5, is accepted.
  const Case cases[] = {
      {R"({"panel": "tracks"})", MainWindow::Edit, "operation is required"},
      {R"({"operation": "spin"})", MainWindow::Edit, "panel is required"},
      {R"({"operation": "spin", "panel": "tracks"})", MainWindow::Edit,
       "operation must be open, close, activate, float, move, moveFloating, resizeSplit, setStackOpen or resizeStack"},
      {R"({"operation": "close", "panel": "Canvas"})", MainWindow::Edit, "Unknown panel: Canvas"},
      {R"({"operation": "close", "panel": "canvas"})", MainWindow::Edit,
       "this panel does not allow the requested docking operation"},
      {R"({"operation": "move", "panel": "clips"})", MainWindow::Edit, "target is required"},
      {R"({"operation": "move", "panel": "clips", "target": "tracks", "zone": "up"})", MainWindow::Edit,
       "zone must be center, left, right, top or bottom"},
      {R"({"operation": "move", "panel": "clips", "target": "tracks", "zone": "top", "before": null})",
       MainWindow::Edit, "before only applies to a center move"},
      {R"({"operation": "move", "panel": "clips", "target": "tracks", "before": 3})", MainWindow::Edit,
       "before must be a panel ID or null"},
      {R"({"operation": "move", "panel": "clips", "target": "tracks", "before": "nope"})", MainWindow::Edit,
       "Unknown panel: nope"},
      {R"({"operation": "move", "panel": "clips", "target": "tracks", "zone": 5})", MainWindow::Edit, ""},
      {R"({"operation": "move", "panel": "tracks", "target": "canvas"})", MainWindow::Edit,
       "this panel does not allow the requested docking operation"},
      {R"({"operation": "float", "panel": "clips", "rect": [0, 0, 100]})", MainWindow::Edit,
       "rect must be [x,y,width,height]"},
      {R"({"operation": "float", "panel": "clips", "rect": [0, 0, 100, "x"]})", MainWindow::Edit,
       "rect values must be finite and bounded"},
      {R"({"operation": "float", "panel": "clips", "rect": [0, 0, 2e6, 10]})", MainWindow::Edit,
       "rect values must be finite and bounded"},
      {R"({"operation": "float", "panel": "clips", "rect": [0, 0, 0, 100]})", MainWindow::Edit,
       "docking geometry is not finite and bounded"},
      {R"({"operation": "setStackOpen", "panel": "clips", "open": 1})", MainWindow::Edit, "open must be a boolean"},
      {R"({"operation": "resizeStack", "panel": "clips"})", MainWindow::Edit, "height is required"},
      {R"({"operation": "resizeStack", "panel": "clips", "height": -1})", MainWindow::Edit,
       "height must be finite and bounded"},
      {R"({"operation": "resizeSplit"})", MainWindow::Edit, "path is required"},
      {R"({"operation": "resizeSplit", "path": [false]})", MainWindow::Edit, "size is required"},
      {R"({"operation": "resizeSplit", "path": [true], "size": {"Ratio": 0.3}})", MainWindow::Edit, ""},
      {R"({"operation": "resizeSplit", "path": [false, true], "size": {"Ratio": 0.3}})", MainWindow::Edit,
       "docking destination is no longer present"},  // the MIDI row closed with its flag
      {R"({"action": null})", MainWindow::Edit, "invalid type: null, expected string or map"},
      {R"({"operation": "open", "panel": "midi"})", MainWindow::Mix, "Clips and MIDI panels belong to the Edit window"},
      {R"({"action": {"OpenAt": {"panel": "memory", "anchor": "tracks", "placement": {"Split": "Bottom"}}}})",
       MainWindow::Mix, ""},
  };
  for (const auto& c : cases) {
    UiState state;
    // The copy has to be taken before the call, since the command edits the state in place.
    const UiState before = state;
    // The second argument chooses between a single docking operation (false) and a reset of the
    // layout (true).
    auto r = apply_dock_command(state, false, parse(c.params), c.window);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.params << ": " << r.error();
      // An accepted command may change the state, so the comparison with the earlier copy applies
      // to refusals alone.
      continue;
    }
    // This has to be an ASSERT: the next line reads the error, which exists only when the command
    // was refused.
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error(), c.error) << c.params;
    EXPECT_EQ(state, before) << "a refused change leaves everything: " << c.params;
  }
}

// A panel's flag and its place in the layout must change together. Closing clears the flag and
// remembers the place in the hidden list; opening uses that place to put the panel back.
TEST(DockCommandTexts, CloseAndOpenMirrorTheFlags) {
  UiState s;
  // A copy is brought in line with the flags and kept as the reference for the layout comparison
  // further down, so the state under test is not prepared by hand.
  Workspace shown = s.docking;
  ASSERT_TRUE(apply_panel_visibility(shown, s, MainWindow::Edit));
  auto closed = apply_dock_command(s, false, parse(R"({"operation": "close", "panel": "tracks"})"), MainWindow::Edit);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_FALSE(s.show_tracks_list);
  EXPECT_FALSE(s.docking.layout.contains(Panel::tracks));
  // The command returns the new state as JSON. A hidden entry is a pair of panel ID and remembered
  // location, and the panel closed last stands at the end.
  EXPECT_EQ((*closed)["docking"]["hidden"].back()[0], "tracks");
  s.show_tracks_list = true;  // the visibility pass follows the flag first
  ASSERT_TRUE(apply_dock_command(s, false, parse(R"({"operation": "open", "panel": "tracks"})"), MainWindow::Edit));
  EXPECT_TRUE(s.docking.layout.contains(Panel::tracks));
  // The roots are compared by value, so the whole tree has to match, not just the presence of the
  // tracks panel.
  EXPECT_EQ(*s.docking.layout.root, *shown.layout.root) << "back where it was";

  // A split beside the document view: ratio 0.5, memory on the left.
  s.show_memory_locations = true;
  // The flag is switched on before the move for the same reason as above: the visibility pass runs
  // first and would follow a flag that is off.
  ASSERT_TRUE(apply_dock_command(s, false, parse(R"({"operation": "move", "panel": "memory", "target": "canvas",
                                                     "zone": "left"})"),
                                 MainWindow::Edit));
  EXPECT_TRUE(s.show_memory_locations);

  // Reset with the undo history off: the default, history remembered hidden.
  UiState r;
  r.show_undo_history = false;
  // A reset works without parameters, but the flags still count: with the history flag off, the
  // panel must not appear in the restored default layout.
  auto reset = apply_dock_command(r, true, parse("{}"), MainWindow::Edit);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_FALSE(r.docking.layout.contains(Panel::history));
  bool remembered = false;
  // The comparison binds tighter than the compound assignment, so one match anywhere in the list
  // keeps the result true.
  for (const auto& [p, loc] : r.docking.hidden) remembered |= p == Panel::history;
  EXPECT_TRUE(remembered);
  // The Mix window refuses a reset naming clips before anything else.
  EXPECT_EQ(apply_dock_command(r, true, parse(R"({"panel": "clips"})"), MainWindow::Mix).error(),
            "Clips and MIDI panels belong to the Edit window");
}

// GoogleTest builds a new fixture for each test, so layouts, armed drags and the shown window do
// not leak from one test to the next. The app takes ownership of an engine running the default
// session.
struct DockApp : ::testing::Test {
  DockApp() : app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{}) {}
  UiApp app;
};

TEST_F(DockApp, ArrangeCascadesFloatingWindows) {
  app.ui_state.show_memory_locations = app.ui_state.show_undo_history = true;
  (void)handle_ui_command(app, "window.arrange_cascade", nlohmann::json::object());
  const auto& floating = app.ui_state.docking.layout.floating;
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(floating.size(), 2u);
  EXPECT_EQ(floating[0].rect, (ui::Rect{32, 80, 480, 280}));
  // The second window is shifted by 28 on both axes, from 32 to 60 and from 80 to 108. Width and
  // height belong to each window and are not made equal.
  EXPECT_EQ(floating[1].rect, (ui::Rect{60, 108, 260, 300}));
  // The command's outcome is discarded here, so the status text is what tells success from
  // failure: empty after success, a message after a refusal.
  EXPECT_TRUE(app.ui_state.status.empty());
  // A Mix layout holding clips cannot be arranged.
  app.ui_state.window = MainWindow::Mix;
  // The default Edit layout holds clips, which makes it an invalid layout for Mix. It is assigned
  // directly because the checked commands would refuse to build it.
  app.ui_state.mix_docking = default_edit_workspace();
  (void)handle_ui_command(app, "window.arrange_tile", nlohmann::json::object());
  EXPECT_EQ(app.ui_state.status, "Panel windows could not be arranged: Clips and MIDI panels belong to the Edit window");
}

// A drag in progress refers to the layout it began in, so it must end when that layout is
// replaced. It must survive updates that leave the layout equal, refused commands, and changes to
// the other window's layout.
TEST_F(DockApp, ReplacingALayoutDropsItsDrags) {
  const auto edit = dock_area_id(MainWindow::Edit), mix = dock_area_id(MainWindow::Mix);
  // Drags are stored under these IDs. If both windows shared one, the checks that only one side
  // loses its drag would mean nothing.
  ASSERT_NE(edit, mix);
  // Uses a tab drag for Edit and a group drag for Mix, so each window can be checked separately.
  // It is called again later because the Edit drag is gone by then.
  auto arm = [&] {
    app.widget_memory.insert(edit, DockTabDrag{});
    app.widget_memory.insert(mix, DockGroupDrag{});
  };
  arm();
  // The same layout again: the drags go on.
  ASSERT_EQ(handle_ui_command(app, "ui.set", nlohmann::json{{"show_about", true}}).kind, UiCommandOutcome::Kind::Value);
  EXPECT_TRUE(app.widget_memory.get<DockTabDrag>(edit));
  // A moved floating window in the Edit layout drops only the Edit drags.
  ASSERT_TRUE(run_dock_command(app, false, parse(R"({"operation": "moveFloating", "panel": "clips",
                                                     "rect": [1, 2, 300, 200]})"))
                  .has_value() == false);  // clips is docked: refused, nothing dropped
  EXPECT_TRUE(app.widget_memory.get<DockTabDrag>(edit));
  // The change is made on a copy, so the app still holds the old layout when ui.set delivers the
  // new one and the two differ.
  Workspace w = app.ui_state.docking;
  // Memory can be moved as a floating window here, where the same operation on the docked clips
  // panel was refused.
  ASSERT_TRUE(w.apply(ui::Action{ui::Action::MoveFloating{Panel::memory, {5, 5, 300, 200}}}));
  ASSERT_EQ(handle_ui_command(app, "ui.set", nlohmann::json{{"docking", to_json_value(w)}}).kind,
            UiCommandOutcome::Kind::Value);
  EXPECT_FALSE(app.widget_memory.get<DockTabDrag>(edit));
  EXPECT_TRUE(app.widget_memory.get<DockGroupDrag>(mix));
  // ui.dock on the shown window drops that window's drags.
  arm();
  // No window is passed: the command acts on the one the app is showing, which is Edit here.
  ASSERT_TRUE(run_dock_command(app, false, parse(R"({"operation": "close", "panel": "clips"})")));
  EXPECT_FALSE(app.widget_memory.get<DockTabDrag>(edit));
  EXPECT_TRUE(app.widget_memory.get<DockGroupDrag>(mix));
}

TEST_F(DockApp, VideoWindowSizesAndOverviewClick) {
  model::Session s;
  // The expected sizes fit a width of 480 and a height of 480 / aspect + 28. With neither picture
  // nor video the aspect is 16:9, giving 270 + 28 = 298.
  EXPECT_EQ(video_window_default_size(video_aspect(std::nullopt, s)), std::make_pair(480.0f, 298.0f));
  s.videos.push_back(model::VideoSource{});
  s.videos[0].width = 1080;
  s.videos[0].height = 1920;
  // The session's video now supplies the aspect: 1080 / 1920 = 0.5625, and 480 / 0.5625 + 28 =
  // 881.33.
  EXPECT_NEAR(video_window_default_size(video_aspect(std::nullopt, s)).second, 881.33, 0.01);
  // A given picture shape takes precedence over the session's video, which is still the upright
  // one set above.
  EXPECT_FLOAT_EQ(video_aspect(PictureShape{1000, 100, 1.0f}, s), 5.0f);  // 10:1 is clamped
  EXPECT_FLOAT_EQ(video_window_default_size(5.0f).second, 124.0f);
  // The third value is the pixel aspect and multiplies the frame ratio: 720 / 576 = 1.25, times 64
  // / 45 gives 1.7777778.
  EXPECT_FLOAT_EQ(video_aspect(PictureShape{720, 576, 64.0f / 45.0f}, s), 1.7777778f);

  video_overview_clicked(app, 96000);
  // The click's move of the transport is a request, so it has to be served before the engine's
  // position is read.
  app.serve_transport_requests();
  EXPECT_EQ(app.engine().transport().position, 96000);
  // Start equals end: the click leaves an insertion point, not a stretch of time.
  EXPECT_EQ(app.engine().session().edit.selection, (model::Range{96000, 96000}));
}

TEST(DockPanels, MinimumSizeBody) {
  struct Case {
    float w, h;
    // The size of the scrolled content, or nullopt when the body fits its minimum and needs no
    // scrolling. An exact fit, 420 by 260, still counts as fitting.
    std::optional<std::pair<float, float>> content;
  };
  // A NaN does not equal even itself, so the last check can pass only if the result holds ordinary
  // numbers.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A scroll bar 14 wide takes its room from the other axis: the body is
  // not drawn under it.
  const Case cases[] = {
      {500, 300, std::nullopt},
      {420, 260, std::nullopt},
      {400, 300, std::make_pair(420.0f, 286.0f)},
      {400, 270, std::make_pair(420.0f, 260.0f)},  // the bar across makes it scroll down too
      {600, 200, std::make_pair(586.0f, 260.0f)},
      {430, 200, std::make_pair(420.0f, 260.0f)},  // the bar down makes it scroll across too
      {100, 100, std::make_pair(420.0f, 260.0f)},
  };
  // The axes affect each other. At 400 x 270 the width is below 420, so a bar across takes 14 and
  // leaves 256, which is below 260: both axes scroll. At 400 x 300 the same bar leaves 286,
  // enough, so the content is 420 x 286.
  for (const auto& c : cases)
    EXPECT_EQ(minimum_body_content(c.w, c.h, 420, 260, 14), c.content) << c.w << "x" << c.h;
  // A NaN minimum scrolls, with the available size on that axis.
  EXPECT_EQ(minimum_body_content(300, 200, nan, 100, 14), std::make_pair(300.0f, 200.0f));
}

model::Clip clip(std::uint64_t id, std::int64_t start, std::int64_t length, bool midi, std::string name = "c") {
  model::Clip c;
  c.id = id;
  c.start = start;
  c.length = length;
  c.name = std::move(name);
  // Without the flag the clip keeps its default content, which these tests use as audio.
  if (midi) c.content = model::MidiContent{};
  return c;
}

model::Track track(std::uint64_t id, model::TrackKind kind, std::vector<model::Clip> clips) {
  model::Track t = model::Track::make(id, "t", kind, model::ChannelFormat{}, model::Rgb{});
  // Exactly one playlist, whatever make() set up, so index 0 is valid for the clips and for the
  // active playlist.
  t.playlists.resize(1);
  t.playlists[0].clips = std::move(clips);
  t.active_playlist = 0;
  return t;
}

// Selected clips decide first; without them, the selected tracks and the edit range do. Point 250
// lies in the clip covering 200 to 300, and the range 150 to 250 misses the clip ending at 100 but
// reaches that same one.
TEST(DockPanels, MidiEditTarget) {
  model::Session s;
  s.tracks.push_back(track(1, model::TrackKind::Audio, {clip(10, 0, 100, false)}));
  s.tracks.push_back(track(2, model::TrackKind::Midi, {clip(20, 0, 100, true), clip(21, 200, 100, true)}));
  struct Case {
    std::vector<std::uint64_t> clips, tracks;
    std::int64_t start, end;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {{10, 21}, {}, 0, 0, 21},          // the audio clip first in the selection is passed over
      {{}, {2}, 250, 250, 21},           // insertion point inside the second clip
      {{}, {2}, 500, 500, 20},           // after every clip: the first
      {{}, {2}, 150, 250, 21},           // a range reaching into the second clip
      {{}, {1}, 50, 50, std::nullopt},   // an audio track is no target
      {{99}, {}, 0, 0, std::nullopt},
  };
  // The session is shared by the cases, so each pass overwrites all three selection fields.
  for (const auto& c : cases) {
    s.edit.selected_clips = c.clips;
    s.edit.selected_tracks = c.tracks;
    s.edit.selection = {c.start, c.end};
    EXPECT_EQ(midi_edit_target(s), c.want);
  }
  s.tracks[1].active_playlist = 7;  // out of range: no clips
  s.edit.selected_clips = {};
  EXPECT_EQ(midi_edit_target(s), std::nullopt);
}

TEST(DockPanels, ClipListCacheFollowsRevisionAndFilter) {
  model::Session s;
  s.tracks.push_back(track(1, model::TrackKind::Audio, {clip(10, 0, 100, false, "Kick 1"), clip(11, 100, 5, false, "Snare")}));
  WidgetMemory memory;
  auto a = cached_clip_list(memory, 7, s, 1, "kick");
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(cached_clip_list(memory, 7, s, 1, "kick"), a) << "same revision and filter: the same list";
  // The rename is made without a new revision on purpose. The cache does not look at the clips
  // themselves, so code that edits them must raise the revision for the list to show it.
  s.tracks[0].playlists[0].clips[1].name = "Kick 2";
  EXPECT_EQ(cached_clip_list(memory, 7, s, 1, "kick")->size(), 1u) << "unchanged revision keeps the cache";
  EXPECT_EQ(cached_clip_list(memory, 7, s, 2, "kick")->size(), 2u) << "a new revision rebuilds";
  EXPECT_EQ(cached_clip_list(memory, 7, s, 2, "")->size(), 2u);
  using Rows = std::pair<std::size_t, std::size_t>;
  // The range is half-open. With rows 21 high, 100 falls within row 4, so the end is 5.
  EXPECT_EQ(visible_row_range(100, 21, 0, 100), Rows(0, 5));
  // 2000 / 21 starts in row 95; the lower edge would reach past the list, so the end stops at the
  // row count, 100.
  EXPECT_EQ(visible_row_range(100, 21, 2000, 2200), Rows(95, 100));
  EXPECT_EQ(visible_row_range(0, 21, 0, 100), Rows(0, 0));
}

// The offset is measured from the dragged row's own top. At -25 the pointer is in the lower half
// of row 0, so the track lands below it, at index 1. At -10 it is in the lower half of row 1,
// where row 2 already follows, so nothing changes.
TEST(DockPanels, TrackDropIndex) {
  const float pitch = 21;
  struct Case {
    std::size_t i, n;
    float offset;
    std::optional<std::size_t> to;
  };
  const Case cases[] = {
      {2, 5, 0, std::nullopt},        // on its own row
      {2, 5, -10, std::nullopt},      // the lower half of the row above
      {2, 5, -25, 1},
      {0, 5, 1000, 4},                // below the last: n - 1
      {4, 5, -1000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(track_drop_index(c.i, c.n, c.offset, pitch), c.to) << c.offset;
}

// Mend (issue 46): an unfinished rename ends with its field or with the session.
TEST(DockPanels, MemoryRenameTextsEndWithTheFieldOrTheSession) {
  WidgetMemory memory;
  // The second argument identifies the session the texts belong to; asking with a different one
  // yields none of the earlier texts.
  auto& texts = memory_rename_texts(memory, 1);
  texts.set(3, "Verse");
  texts.set(4, "Verse");  // the same name, another location: its own text
  // The last argument is the location's current name. The typed text differs from it, so it is
  // returned as the new name, and its entry is removed in the same call.
  EXPECT_EQ(finish_memory_rename(texts, 3, "Intro"), "Verse");
  EXPECT_EQ(texts.find(3), nullptr);
  EXPECT_NE(texts.find(4), nullptr);
  // Focus lost with the location's own name: no command, and the text goes.
  EXPECT_EQ(finish_memory_rename(texts, 4, "Verse"), std::nullopt);
  EXPECT_EQ(texts.find(4), nullptr);
  // An unfinished rename does not reach the next session's location 5.
  memory_rename_texts(memory, 1).set(5, "Bridge");
  // Location numbers can recur in another session, so the number alone must not bring an old text
  // back.
  EXPECT_EQ(memory_rename_texts(memory, 2).find(5), nullptr);
}

TEST(DockPanels, PluginWindowTitleAndCounterSize) {
  model::Track t = track(1, model::TrackKind::Audio, {});
  t.name = "Lead";
  // Slots count from zero and show as letters, so 2 becomes c. The two escaped bytes are a middle
  // dot in UTF-8; the space after them matters, because a hex digit such as c directly behind
  // would be read as part of the escape.
  EXPECT_EQ(plugin_window_title(t, 2, "Compressor"), "Lead \xC2\xB7 c \xC2\xB7 Compressor");
  EXPECT_EQ(plugin_window_title(t, kInstrumentSlot, "Sampler"), "Lead \xC2\xB7 instrument \xC2\xB7 Sampler");
  // The font size is held between 20 and 120; in between it follows the argument, as 100 giving 60
  // shows.
  EXPECT_FLOAT_EQ(big_counter_font_size(10), 20);
  EXPECT_FLOAT_EQ(big_counter_font_size(100), 60);
  EXPECT_FLOAT_EQ(big_counter_font_size(1000), 120);
}

TEST(DockPanels, UndoHistoryLines) {
  EXPECT_TRUE(undo_history_lines({}).empty());
  // Numbering starts at 1 and keeps the order of the given names.
  EXPECT_EQ(undo_history_lines({"Add Track", "Move"}), (std::vector<std::string>{"1  Add Track", "2  Move"}));
}

}  // namespace
}  // namespace dock_command_test
}  // namespace ostrel::ui_shell
