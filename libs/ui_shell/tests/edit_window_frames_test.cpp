// Frames of the Edit window in a toolkit context without a window, with a
// synthetic mouse and keyboard and a real engine: the row layout, toolbar
// clicks, a Grabber drag, wheel and pinch, the tempo field's typed entry,
// the clip menu's Delete, the grid, nudge and counter menus, a double click
// on the Markers ruler, the record hint, the scroll after a new session and
// the colours of the toolbar's own toggles.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/edit_menus.hpp"
#include "ostrel/ui_shell/edit_view.hpp"
#include "ostrel/ui_shell/scroll_gutter.hpp"
#include "ostrel/ui_shell/shortcuts.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "ostrel/ui_shell/widget_descriptions.hpp"
#include "drawn_glyphs.hpp"
#include "headless_context.hpp"
#include "session_parts.hpp"

namespace ostrel::ui_shell {
namespace edit_window_frames_test {
namespace {

model::Session four_tracks() {
  model::Session s = model::default_session();
  std::vector<float> tone(96000, 0.0f);
  for (std::size_t i = 0; i < 48000; ++i) tone[i] = 0.5f * static_cast<float>(std::sin(i * 0.0576));
  const std::uint64_t source = test::add_mono_source(s, "tone", "tone.wav", std::move(tone));
  for (int i = 0; i < 4; ++i) {
    const auto id = *s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
    model::Clip c;
    c.id = *s.new_id();
    c.name = "tone";
    c.start = 48000;
    c.length = 96000;
    c.content = model::AudioContent{source, 0};
    s.track_by_id(id)->playlists[0].clips.push_back(c);
  }
  s.edit.zoom.samples_per_px = 480.0;  // 100 points per second
  return s;
}

struct EditWindowFrames : ::testing::Test {
  EditWindowFrames() : app(std::make_unique<engine::Engine>(four_tracks()), nullptr, FileDialogs{}) {
    test::create_headless_context(1600, 1000);  // the toolbar needs the full default width
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = 13;
    app.fonts_applied = true;
    frame();
    frame();
  }
  ~EditWindowFrames() override { ImGui::DestroyContext(); }

  // One frame of the Edit window with the pointer at `at` (button held or
  // not); `keys` runs before the frame to set keyboard state.
  void frame(std::optional<ImVec2> at = std::nullopt, bool down = false, const std::function<void()>& keys = {}) {
    ImGuiIO& io = ImGui::GetIO();
    if (at) io.MousePos = *at;
    io.MouseDown[0] = down;
    if (keys) keys();
    ImGui::NewFrame();
    WidgetDescriptionList list;
    {
      WidgetDescriptionScope scope(list);
      app.edit_window_ui(ctx, 0.0f, 0.0f);
    }
    ImGui::Render();
    widgets = list.take();
    ctx.events.clear();
  }
  std::optional<DescribedWidget> widget(std::string_view label) const {
    for (const auto& w : widgets)
      if (w.description.label == label) return w;
    return std::nullopt;
  }
  void click(ImVec2 p) {
    frame(p, false);
    frame(p, true);
    frame(p, false);
    frame(p, false);
  }
  void click_widget(std::string_view label) {
    auto w = widget(label);
    ASSERT_TRUE(w) << label;
    click(ImVec2((w->rect.left + w->rect.right) / 2, (w->rect.top + w->rect.bottom) / 2));
  }
  // The text of the hover text shown with the pointer held over the control
  // `label` (its blanks left out); "no control" or "no hover text".
  std::string hover_text_over(std::string_view label) {
    const auto control = widget(label);
    if (!control) return "no control";
    const ImVec2 over((control->rect.left + control->rect.right) / 2, (control->rect.top + control->rect.bottom) / 2);
    for (int i = 0; i < 40; ++i) frame(over);  // past the hover text's delay
    const ImGuiWindow* tip = nullptr;
    for (const ImGuiWindow* w : GImGui->Windows)
      if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden) tip = w;
    return tip == nullptr ? "no hover text" : test::text_of(test::glyphs_of(*tip->DrawList));
  }
  const model::Session& session() const { return app.engine().session(); }
  std::size_t undo_depth() const { return app.engine().undo_stack().size(); }

  UiApp app;
  test::ScreenContext ctx;
  std::vector<DescribedWidget> widgets;
};

TEST_F(EditWindowFrames, RowsFollowEachOtherBelowTheRulers) {
  const EditView& v = app.edit_view;
  ASSERT_EQ(v.rows.size(), 4u);
  EXPECT_FLOAT_EQ(v.rows[0].rect.top, v.timeline.top);  // not scrolled
  for (std::size_t i = 0; i < v.rows.size(); ++i) {
    EXPECT_EQ(v.rows[i].track_id, session().tracks[i].id);
    EXPECT_FLOAT_EQ(v.rows[i].rect.height(), 88.0f);
    EXPECT_FLOAT_EQ(v.rows[i].rect.right, v.timeline.right);
    if (i > 0) {
      EXPECT_FLOAT_EQ(v.rows[i].rect.top, v.rows[i - 1].rect.bottom + 1);
    }
  }
  EXPECT_FLOAT_EQ(v.content_h, 4 * 89.0f);
  EXPECT_FLOAT_EQ(v.timeline.left - v.rows[0].rect.left, kHeaderWidth);
}

TEST_F(EditWindowFrames, ToolbarClicksChangeModeAndTool) {
  click_widget("GRID");
  EXPECT_EQ(session().edit.edit_mode, model::EditMode::Grid);
  click_widget("GRID");  // again: the relative grid
  EXPECT_EQ(session().edit.edit_mode, model::EditMode::GridRelative);
  click_widget("REL GRID");
  EXPECT_EQ(session().edit.edit_mode, model::EditMode::Grid);
  click_widget("Grab");
  EXPECT_EQ(session().edit.tool, model::Tool::Grabber);
  click_widget("Smart Tool");
  EXPECT_EQ(session().edit.tool, model::Tool::Smart);
}

// The lower dock tabs describe themselves as toggles of their panels: a
// click at a tab's listed place shows its panel, and the tab reads on.
TEST_F(EditWindowFrames, LowerDockTabsAreDescribedTogglesOfTheirPanels) {
  const struct {
    const char* tab;
    bool UiState::*shown;
  } tabs[] = {{"MIDI EDITOR", &UiState::show_midi_editor},
              {"MEMORY LOCATIONS", &UiState::show_memory_locations},
              {"UNDO HISTORY", &UiState::show_undo_history}};
  for (const auto& t : tabs) {
    SCOPED_TRACE(t.tab);
    const auto before = widget(t.tab);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->description.kind, WidgetKind::Button);
    EXPECT_EQ(before->description.selected, std::optional<bool>(app.ui_state.*t.shown));
    const bool was = app.ui_state.*t.shown;
    click_widget(t.tab);
    EXPECT_EQ(app.ui_state.*t.shown, !was);
    ASSERT_TRUE(widget(t.tab));
    EXPECT_EQ(widget(t.tab)->description.selected, std::optional<bool>(!was));
  }
}

TEST_F(EditWindowFrames, ToolbarButtonsDoNotOverlap) {
  // The zoom presets once fell back to the window's left edge, over the
  // edit mode buttons.
  std::vector<DescribedWidget> bar;
  for (const auto& w : widgets)
    if (w.rect.bottom <= 80 && w.description.label != "Smart Tool") bar.push_back(w);
  ASSERT_GE(bar.size(), 30u);
  for (std::size_t i = 0; i < bar.size(); ++i)
    for (std::size_t j = i + 1; j < bar.size(); ++j) {
      const WidgetRect &a = bar[i].rect, &b = bar[j].rect;
      const bool apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      EXPECT_TRUE(apart) << bar[i].description.label << " overlaps " << bar[j].description.label;
    }
  const auto grid = widget("GRID"), preset = widget("1"), zoom_out = widget("-");
  ASSERT_TRUE(grid && preset && zoom_out);
  EXPECT_GT(preset->rect.left, grid->rect.right);
  EXPECT_FLOAT_EQ(preset->rect.left, zoom_out->rect.left);
  EXPECT_FLOAT_EQ(preset->rect.top, zoom_out->rect.bottom + 3);
}

TEST_F(EditWindowFrames, GrabberDragInSlipModeMovesByThePointerDistance) {
  click_widget("Grab");
  const EditRow row = app.edit_view.rows[1];
  const auto x0 = static_cast<float>(lane_x(96000, session().edit.zoom.scroll, 480.0, app.edit_view.timeline.left));
  const float y = row.rect.top + 60;
  const std::size_t depth = undo_depth();
  frame(ImVec2(x0, y), false);
  frame(ImVec2(x0, y), true);
  for (int i = 1; i <= 10; ++i) frame(ImVec2(x0 + 3.7f * i, y), true);
  frame(ImVec2(x0 + 37, y), false);
  frame(ImVec2(x0 + 37, y), false);
  EXPECT_EQ(session().tracks[1].playlists[0].clips[0].start, 48000 + std::llround(37 * 480.0));
  EXPECT_EQ(session().tracks[0].playlists[0].clips[0].start, 48000);
  EXPECT_EQ(undo_depth(), depth + 1);
}

TEST_F(EditWindowFrames, WheelScrollsAndPinchZoomsOverTheBody) {
  const ImVec2 over(app.edit_view.timeline.left + 200, app.edit_view.timeline.top + 50);
  frame(over);
  // Vertical: at most 40 points of room under the last row.
  ctx.events = {InputEvent::wheel(0, 0, WheelUnit::Point, WheelPhase::Start, {}),
                InputEvent::wheel(0, -1000, WheelUnit::Point, WheelPhase::Move, {})};
  frame(over);
  const float visible = app.edit_view.timeline.height();
  EXPECT_FLOAT_EQ(app.edit_view.scroll_y, std::max(app.edit_view.content_h - visible + 40, 0.0f));
  // Pinch: zooms around the pointer.
  const double spp = session().edit.zoom.samples_per_px;
  ctx.events = {InputEvent::zoom_event(2.0f)};
  frame(over);
  EXPECT_LT(session().edit.zoom.samples_per_px, spp);
  // A sideways gesture scrolls the timeline and keeps doing so when it turns.
  const std::int64_t scroll = session().edit.zoom.scroll;
  ctx.events = {InputEvent::wheel(0, 0, WheelUnit::Point, WheelPhase::Start, {}),
                InputEvent::wheel(-20, 0, WheelUnit::Point, WheelPhase::Move, {})};
  frame(over);
  EXPECT_GT(session().edit.zoom.scroll, scroll);
  const std::int64_t after = session().edit.zoom.scroll;
  const float scroll_y = app.edit_view.scroll_y;
  ctx.events = {InputEvent::wheel(-2, 30, WheelUnit::Point, WheelPhase::Move, {})};
  frame(over);
  EXPECT_GT(session().edit.zoom.scroll, after);
  EXPECT_FLOAT_EQ(app.edit_view.scroll_y, scroll_y);
}

// Mend: the view commands of a pinch and a sideways swipe drawn in a
// frame's draw pass wait for the pass to end, as the engine takes no
// command while a frame is drawn. A zoom the engine refuses leaves the view
// and the status line as they were.
TEST_F(EditWindowFrames, WheelViewCommandsRunAfterTheDrawPassAndDropTheirErrors) {
  const ImVec2 over(app.edit_view.timeline.left + 200, app.edit_view.timeline.top + 50);
  auto pass = [&] {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = over;
    ImGui::NewFrame();
    EXPECT_TRUE(app.draw_pass([&] { app.edit_window_ui(ctx, 0.0f, 0.0f); }));
    ImGui::Render();
    ctx.events.clear();
  };
  frame(over);
  const double spp = session().edit.zoom.samples_per_px;
  ctx.events = {InputEvent::zoom_event(2.0f)};
  pass();
  EXPECT_LT(session().edit.zoom.samples_per_px, spp);
  const std::int64_t scroll = session().edit.zoom.scroll;
  ctx.events = {InputEvent::wheel(0, 0, WheelUnit::Point, WheelPhase::Start, {}),
                InputEvent::wheel(-20, 0, WheelUnit::Point, WheelPhase::Move, {})};
  pass();
  EXPECT_GT(session().edit.zoom.scroll, scroll);

  app.ui_state.status.clear();
  const model::ZoomState zoom = session().edit.zoom;
  ctx.events = {InputEvent::zoom_event(0.0f)};  // "factor must be a positive number"
  pass();
  EXPECT_EQ(session().edit.zoom, zoom);
  EXPECT_EQ(app.ui_state.status, "");
}

// Mend (issue 45): a typed tempo is committed once, on Enter or focus loss.
TEST_F(EditWindowFrames, TypedTempoIsSentOnceOnEnter) {
  auto field = widget("Tempo");
  ASSERT_TRUE(field);
  const ImVec2 at((field->rect.left + field->rect.right) / 2, (field->rect.top + field->rect.bottom) / 2);
  const std::size_t depth = undo_depth();
  // Ctrl+click turns the drag field into a text entry.
  auto ctrl = [](bool on) { return [on] { ImGui::GetIO().KeyCtrl = on; }; };
  frame(at, false, ctrl(true));
  frame(at, true, ctrl(true));
  frame(at, false, ctrl(false));
  ImGuiIO& io = ImGui::GetIO();
  // The entry starts all selected; typing 9 then 6 sends nothing meanwhile
  // (each keystroke used to set 9 bpm, then 96).
  for (char c : std::string("96")) {
    frame(at, false, [&] { io.AddInputCharacter(static_cast<unsigned>(c)); });
    EXPECT_EQ(undo_depth(), depth) << "typed '" << c << "'";
  }
  frame(at, false, [&] { io.KeysDown[13] = true; });
  frame(at, false, [&] { io.KeysDown[13] = false; });
  frame(at, false);
  ASSERT_FALSE(session().tempo.tempos.empty());
  EXPECT_DOUBLE_EQ(session().tempo.tempos.front().bpm, 96.0);
  EXPECT_EQ(undo_depth(), depth + 1);
}

TEST_F(EditWindowFrames, ClipMenuDeleteClearsOnlyAfterItsSelection) {
  const auto& tracks = session().tracks;
  const std::uint64_t keep = tracks[0].playlists[0].clips[0].id;
  const std::uint64_t gone = tracks[1].playlists[0].clips[0].id;
  ASSERT_TRUE(app.run_command("edit.select", Json{{"clips", Json::array({keep})}}));
  // A clip that no longer exists: the selection fails and nothing is cleared.
  delete_clip_from_menu(app, 999999);
  EXPECT_EQ(session().tracks[0].playlists[0].clips.size(), 1u);
  delete_clip_from_menu(app, gone);
  EXPECT_TRUE(session().tracks[1].playlists[0].clips.empty());
  EXPECT_EQ(session().tracks[0].playlists[0].clips.size(), 1u);
}

TEST_F(EditWindowFrames, GridAndNudgeMenusSetTheirTimeValues) {
  using timebase::GridValue;
  ASSERT_TRUE(app.run_command("view.grid", Json{{"value", "1/8"}}));
  ASSERT_TRUE(app.run_command("view.nudge", Json{{"value", "1/4"}}));
  const struct {
    const char* item;
    GridValue value;
  } items[] = {{"1 msec", GridValue::seconds_value(0.001)}, {"10 msec", GridValue::seconds_value(0.01)},
               {"100 msec", GridValue::seconds_value(0.1)}, {"1 second", GridValue::seconds_value(1.0)},
               {"1 frame", GridValue::frames(1)},           {"100 samples", GridValue::samples(100)}};
  // The nudge menu first: the grid field, drawn before the nudge menu, then
  // never shows the label of the item picked there.
  for (bool nudge : {true, false}) {
    for (const auto& row : items) {
      frame();
      // The field shows the value it opens the menu for.
      click_widget((nudge ? session().edit.nudge : session().edit.grid).label());
      click_widget(row.item);
      EXPECT_EQ(nudge ? session().edit.nudge : session().edit.grid, row.value) << row.item << (nudge ? " (nudge)" : "");
    }
  }
  EXPECT_TRUE(app.ui_state.status.empty()) << app.ui_state.status;
}

TEST_F(EditWindowFrames, CounterMenuMarksTheCurrentFormat) {
  ASSERT_TRUE(app.run_command("view.main_counter", Json{{"format", "timecode"}}));
  frame();
  click_widget("Main counter");
  const char* const formats[] = {"Bars|Beats", "Min:Secs", "Timecode", "Feet+Frames", "Samples"};
  for (const char* f : formats) {
    const auto w = widget(f);
    ASSERT_TRUE(w) << f;
    EXPECT_EQ(w->description.selected, std::optional<bool>(std::string_view(f) == "Timecode")) << f;
  }
  click_widget("Samples");
  EXPECT_EQ(session().edit.main_counter, timebase::TimeFormat::Samples);
  click_widget("Main counter");
  EXPECT_EQ(widget("Samples")->description.selected, std::optional<bool>(true));
  EXPECT_EQ(widget("Timecode")->description.selected, std::optional<bool>(false));
}

TEST_F(EditWindowFrames, DoubleClickOnTheMarkersRulerAddsOneMarkerAndRecallsNothing) {
  ASSERT_EQ(session().edit.rulers.back(), "markers") << "the Markers row is the band's last";
  ASSERT_TRUE(app.run_command("edit.select", Json{{"start", 48000}, {"end", 96000}}));
  app.engine().transport_requests().clear();
  const model::Range selection = session().edit.selection;
  frame();
  // Rows start 3 points into the band and are 17 tall; the band ends 3
  // points below the last.
  const ImVec2 at(app.edit_view.timeline.left + 300, app.edit_view.timeline.top - 3 - 8.5f);
  frame(at, false);
  frame(at, true);
  frame(at, false);
  frame(at, true);  // the second press: a double click
  frame(at, false);
  frame(at, false);
  ASSERT_EQ(session().markers.size(), 1u);
  EXPECT_EQ(session().markers[0].start, std::llround(300 * 480.0));
  EXPECT_EQ(session().edit.selection, selection) << "the new marker was not recalled";
  EXPECT_TRUE(app.engine().transport_requests().empty()) << "nor was the playhead moved";
  EXPECT_FALSE(app.dialog);
  // A double click on the marker renames it, and recalls nothing at its end
  // (after a pause: a third click in a row is no double click).
  for (int i = 0; i < 30; ++i) frame(at, false);
  frame(at, true);
  frame(at, false);
  app.engine().transport_requests().clear();  // the first click recalls
  frame(at, true);
  frame(at, false);
  frame(at, false);
  ASSERT_TRUE(app.dialog);
  EXPECT_EQ(app.dialog->kind_name(), "rename_marker");
  EXPECT_TRUE(app.engine().transport_requests().empty());
}

TEST_F(EditWindowFrames, RecordHintShowsUnderRecordWithThePointerOverIt) {
  const std::string hint = "No track is record-enabled: click the R button on the track to record.";
  const auto record = widget("Record");
  ASSERT_TRUE(record);
  const ImVec2 over((record->rect.left + record->rect.right) / 2, (record->rect.top + record->rect.bottom) / 2);
  app.last_frame_time = 10.0;
  app.record_hint = std::pair{10.0, hint};
  for (int i = 0; i < 40; ++i) frame(over);  // past the hover text's delay
  const auto shown = widget(hint);
  ASSERT_TRUE(shown) << "the hint is drawn";
  // In its own tooltip under the button, the only one showing, whole on
  // screen (the button is near the right edge).
  std::vector<const ImGuiWindow*> tips;
  for (const ImGuiWindow* w : GImGui->Windows)
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active && !w->Hidden) tips.push_back(w);
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_LE(tips[0]->Pos.x, record->rect.left + 1.0f);
  EXPECT_LE(tips[0]->Pos.x + tips[0]->Size.x, ImGui::GetIO().DisplaySize.x + 1.0f);
  EXPECT_GE(tips[0]->Pos.x, 0.0f);
  EXPECT_GT(tips[0]->Pos.y, record->rect.bottom);
  EXPECT_GE(shown->rect.top, tips[0]->Pos.y);
  EXPECT_LE(shown->rect.bottom, tips[0]->Pos.y + tips[0]->Size.y);
  EXPECT_LT(tips[0]->ContentSize.y, 2 * ImGui::GetTextLineHeight()) << "the hint alone, not under the hover text";
  // Four seconds on, the hover text is back.
  app.last_frame_time = 14.0;
  frame(over);
  EXPECT_FALSE(widget(hint));
}

// The record, input, solo and mute buttons of a track header tell
// inspection their labels and whether they are on; the face shows the first
// letter (record shows a dot).
TEST_F(EditWindowFrames, TrackHeaderTogglesAreDescribedByTheirLabels) {
  const std::uint64_t first = session().tracks[0].id;
  ASSERT_TRUE(app.run_command("mix.mute", Json{{"track", first}}));
  ASSERT_TRUE(app.run_command("mix.input_monitor", Json{{"track", first}}));
  frame();
  frame();
  const EditRect row = app.edit_view.rows.at(0).rect;
  const auto glyphs = test::all_glyphs();
  struct Case {
    const char* label;
    bool on;
    const char* face;
  };
  const Case cases[] = {{"Record enable", false, ""}, {"Input monitoring", true, "I"}, {"Solo", false, "S"}, {"Mute", true, "M"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<DescribedWidget> found;
    for (const auto& w : widgets)
      if (w.description.label == c.label && w.rect.top >= row.top && w.rect.bottom <= row.bottom) found.push_back(w);
    ASSERT_EQ(found.size(), 1u) << "one per track row";
    EXPECT_EQ(found[0].description.kind, WidgetKind::Button);
    EXPECT_EQ(found[0].description.selected, std::optional<bool>(c.on));
    EXPECT_EQ(test::text_of(test::glyphs_inside(glyphs, found[0].rect)), c.face);
  }
  for (const char* letter : {"I", "S", "M"}) EXPECT_FALSE(widget(letter)) << letter;
}

TEST_F(EditWindowFrames, HoverTextsShowShortcutsAsThePlatformWritesThem) {
  ASSERT_FALSE(kApplePlatform) << "the texts below are those off Apple platforms";
  const std::pair<const char*, const char*> cases[] = {
      {"-", "Zoom out (Ctrl+[)"},
      {"~", "Waveform zoom in (Ctrl+Alt+])"},
      {"+", "Zoom in (Ctrl+])"},
      {"1", "Zoom preset (click to recall, Ctrl-click to store)"},
      {"SHUFFLE", "Shuffle mode (F1); Ctrl-click locks it out"},
      {"Loop", "Loop Playback (Ctrl+Shift+L)"},
      {"Record", "Record (F12 or Ctrl+Space)"},
      // A track header's toggles are described by their labels, which
      // their hover texts show; the buttons show only the first letter.
      {"Solo", "Solo"},
      {"Mute", "Mute"},
      {"Input monitoring", "Input monitoring"},
      {"Record enable", "Record enable"},
  };
  for (const auto& [label, hover] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(hover_text_over(label), test::without_blanks(hover));
  }
}

// The toolbar's toggles and value fields and the Tracks list's show/hide
// dots say what they do on hover.
TEST_F(EditWindowFrames, ValueFieldsTogglesAndTrackDotsHaveHoverTexts) {
  const std::string track = session().tracks.front().name;
  const std::pair<std::string, std::string> cases[] = {
      {"Count Off", "Count bars in before recording starts"},
      {"Main counter", "Main counter: click to choose its time format"},
      {session().edit.grid.label(), "Grid value: click to choose it"},
      {session().edit.nudge.label(), "Nudge value: click to choose it"},
      {"Show " + track, "Hide this track"},
  };
  for (const auto& [label, hover] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(hover_text_over(label), test::without_blanks(hover));
  }
}

// Mend (issue 83): the vertical scroll is kept within the content every
// frame, not only on wheel and scrollbar input.
TEST_F(EditWindowFrames, ScrollStaysWithinTheContentAfterANewSession) {
  ASSERT_TRUE(app.run_command("track.new", Json{{"count", 30}}));
  frame();
  const ImVec2 over(app.edit_view.timeline.left + 200, app.edit_view.timeline.top + 50);
  ctx.events = {InputEvent::wheel(0, 0, WheelUnit::Point, WheelPhase::Start, {}),
                InputEvent::wheel(0, -100000, WheelUnit::Point, WheelPhase::Move, {})};
  frame(over);
  ASSERT_GT(app.edit_view.scroll_y, 1000.0f);
  ASSERT_TRUE(app.run_command("session.new", Json{{"template", "blank"}}));
  ASSERT_TRUE(app.run_command("track.new", Json{{"count", 2}}));
  frame();
  EXPECT_EQ(app.edit_view.scroll_y, 0.0f);
  ASSERT_EQ(app.edit_view.rows.size(), 2u);
  EXPECT_FLOAT_EQ(app.edit_view.rows[0].rect.top, app.edit_view.timeline.top);
}

// The grid-lines and count-off toggles are the toolbar's own: on, the green
// of a lit mode button with its label colour; off, a dark (light theme:
// pale) green with a green label, not the grey of the Mix window's buttons.
TEST_F(EditWindowFrames, ToolbarTogglesUseTheToolbarGreens) {
  struct Case {
    bool light, on;
    ImU32 fill, label;
  };
  const Case cases[] = {
      {false, true, IM_COL32(92, 196, 108, 255), IM_COL32(10, 30, 12, 255)},
      {false, false, IM_COL32(30, 50, 32, 255), IM_COL32(98, 196, 112, 255)},
      {true, true, IM_COL32(75, 158, 88, 255), IM_COL32(255, 255, 255, 255)},
      {true, false, IM_COL32(192, 212, 198, 255), IM_COL32(38, 106, 52, 255)},
  };
  const bool was_light = light_theme();
  for (const Case& c : cases) {
    set_light_theme_applied(c.light);
    if (session().edit.grid_lines != c.on) {
      ASSERT_TRUE(app.run_command("view.grid_lines", Json::object()));
    }
    if (session().edit.countoff != c.on) {
      ASSERT_TRUE(app.run_command("options.countoff", Json::object()));
    }
    frame();
    for (const char* label : {"Grid", "Count Off"}) {
      SCOPED_TRACE(::testing::Message() << label << (c.light ? " light" : " dark") << (c.on ? " on" : " off"));
      const auto w = widget(label);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->description.selected, std::optional<bool>(c.on));
      bool fill = false, text = false;
      const ImDrawData* data = ImGui::GetDrawData();
      for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
          if (v.pos.x < w->rect.left || v.pos.x > w->rect.right || v.pos.y < w->rect.top || v.pos.y > w->rect.bottom)
            continue;
          fill = fill || v.col == c.fill;
          text = text || v.col == c.label;
        }
      EXPECT_TRUE(fill);
      EXPECT_TRUE(text);
    }
  }
  set_light_theme_applied(was_light);
}

// A window too small for the document view scrolls the view's body, laid out
// at its minimum, instead of squeezing it; the toolkit's own wheel does not
// move that scroll region, since the wheel belongs to the view.
TEST_F(EditWindowFrames, ASmallCanvasScrollsItsBodyAndLeavesTheWheelToTheView) {
  ImGui::GetIO().DisplaySize = ImVec2(480, 300);
  for (int i = 0; i < 3; ++i) frame();
  const EditRect canvas = app.edit_view.canvas;
  ASSERT_FALSE(edit_canvas_covers(app, canvas)) << canvas.width() << " x " << canvas.height();
  const EditRect body_before = app.edit_view.timeline;
  // Laid out at its minimum: the body runs past the canvas's lower or right edge.
  EXPECT_TRUE(body_before.bottom > canvas.bottom || body_before.right > canvas.right)
      << canvas.width() << " x " << canvas.height();
  const ImVec2 over((canvas.left + canvas.right) / 2, (canvas.top + canvas.bottom) / 2);
  frame(over);
  for (int i = 0; i < 3; ++i) {
    ImGui::GetIO().MouseWheelH = -5.0f;
    ImGui::GetIO().MouseWheel = -5.0f;
    frame(over);
  }
  EXPECT_FLOAT_EQ(app.edit_view.timeline.left, body_before.left);
  EXPECT_FLOAT_EQ(app.edit_view.timeline.top, body_before.top);
}

}  // namespace
}  // namespace edit_window_frames_test
}  // namespace ostrel::ui_shell
