// Track headers and rulers drawn in a headless toolkit context with a
// synthetic mouse, and the timeline driver replayed over recorded input, all
// against a real engine whose handlers are wrapped to record what reaches
// them.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/ui_shell/edit/rulers.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/edit/track_header.hpp"
#include "ostrel/ui_shell/ui_app.hpp"
#include "edit/edit_internal.hpp"
#include "headless_context.hpp"

namespace ostrel::ui_shell {
namespace edit_timeline_widgets_test {
namespace {

using Json = nlohmann::json;

struct Call {
  std::string id;
  Json params;
};

// The commands whose calls are recorded; each still runs its real handler.
constexpr std::array<std::string_view, 26> kRecorded = {
    "edit.select",         "transport.locate",   "view.scroll",     "view.zoom_set",      "edit.move_clips",
    "edit.trim_clip",      "edit.fades_create",  "automation.set_point", "automation.clear", "midi.new_clip",
    "track.height",        "track.move",         "mix.mute",        "mix.solo",           "mix.record_arm",
    "mix.input_monitor",   "markers.add",        "markers.recall",  "event.tempo",        "event.add_key_change",
    "event.tempo_remove",  "track.folder_toggle", "track.view",     "track.freeze",       "view.zoom_toggle",
    "clip.place_source"};

std::vector<Call>* g_calls = nullptr;
std::array<engine::HandlerFn, kRecorded.size()> g_real{};

template <std::size_t I>
engine::CommandResult recording(engine::Engine& e, const Json& p) {
  if (g_calls) g_calls->push_back({std::string(kRecorded[I]), p});
  return g_real[I](e, p);
}

template <std::size_t... I>
std::vector<engine::CommandSpec> recording_registry(std::index_sequence<I...>) {
  std::vector<engine::CommandSpec> specs = engine::registry();
  const engine::HandlerFn wrappers[] = {&recording<I>...};
  for (auto& spec : specs)
    for (std::size_t i = 0; i < kRecorded.size(); ++i)
      if (spec.id == kRecorded[i]) {
        g_real[i] = spec.handler;
        spec.handler = wrappers[i];
      }
  return specs;
}

const std::vector<engine::CommandSpec>& recorded_commands() {
  static const auto specs = recording_registry(std::make_index_sequence<kRecorded.size()>());
  return specs;
}

class NullContext : public GuiContext {
 public:
  void request_repaint() override { ++repaints; }
  void request_repaint_after(std::chrono::milliseconds) override {}
  void request_screenshot(std::uint64_t) override {}
  const std::vector<InputEvent>& frame_events() const override { return events; }
  std::optional<std::array<float, 2>> screen_size() const override { return std::array<float, 2>{1000, 700}; }
  std::vector<InputEvent> events;
  int repaints = 0;
};

model::Session five_tracks() {
  model::Session s = model::default_session();
  s.tracks.clear();
  for (char c = 'A'; c <= 'E'; ++c) (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::string(1, c));
  s.edit.flags.clear();
  s.edit.zoom.samples_per_px = 100;
  s.edit.zoom.scroll = 0;
  return s;
}

struct EditFrames : ::testing::Test {
  EditFrames()
      : app(std::make_unique<engine::Engine>(five_tracks(), std::span<const engine::CommandSpec>(recorded_commands())),
            nullptr, FileDialogs{}) {
    g_calls = &calls;
    test::create_headless_context(1000, 700);
    for (const auto& t : session().tracks) ids.push_back(t.id);
    EditView& v = app.edit_view;
    v.timeline = {136, 0, 936, 600};
    for (std::size_t i = 0; i < ids.size(); ++i)
      v.rows.push_back({ids[i], {0, 100.0f + 89.0f * static_cast<float>(i), 936, 188.0f + 89.0f * static_cast<float>(i)}});
    v.content_h = 89.0f * 5;
  }
  ~EditFrames() override {
    g_calls = nullptr;
    ImGui::DestroyContext();
  }

  const model::Session& session() const { return app.engine().session(); }
  const model::Track& track(std::size_t i) const { return *session().track_by_id(ids.at(i)); }

  // One toolkit frame with the mouse at (x, y), the primary button as given.
  void frame(float x, float y, bool down, const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 700));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("edit", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    draw();
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }
  // A frame long after the last one: the next press is a fresh click.
  void rest(float x, float y, const std::function<void()>& draw) {
    ImGui::GetIO().DeltaTime = 1.0f;
    frame(x, y, false, draw);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  }
  // A click: hover, press, release.
  void click(float x, float y, const std::function<void()>& draw) {
    frame(x, y, false, draw);
    frame(x, y, true, draw);
    frame(x, y, false, draw);
  }
  std::function<void()> header(std::size_t i) {
    return [this, i] {
      const model::Track& t = track(i);
      const EditRect& row = app.edit_view.rows[i].rect;
      track_header_ui(app, t, {0, row.top, 136, row.top + t.height.pixels()}, false, {40, 40, 40});
    };
  }
  std::vector<Call> named(std::string_view id) const {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.id == id) out.push_back(c);
    return out;
  }

  std::vector<Call> calls;
  UiApp app;
  NullContext ctx;
  std::vector<std::uint64_t> ids;
};

TEST_F(EditFrames, HeightEdgeDragIsOneMergedGesture) {
  const std::size_t undo_before = app.engine().undo_stack().size();
  auto draw = header(0);
  const float edge = 100 + 88 - 2;
  frame(60, edge, false, draw);
  frame(60, edge, true, draw);
  frame(60, edge + 10, true, draw);  // 98: still Medium, nothing sent
  EXPECT_TRUE(named("track.height").empty());
  frame(60, edge + 25, true, draw);  // 113: Large
  EXPECT_EQ(track(0).height, model::TrackHeight(model::TrackHeight::Kind::Large));
  frame(60, edge + 140, true, draw);  // 228: Jumbo, measured from the height at the press
  frame(60, edge + 140, false, draw);
  const auto sent = named("track.height");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params, (Json{{"tracks", {ids[0]}}, {"height", 132.0}}));
  EXPECT_EQ(sent[1].params, (Json{{"tracks", {ids[0]}}, {"height", 220.0}}));
  EXPECT_EQ(track(0).height, model::TrackHeight(model::TrackHeight::Kind::Jumbo));
  EXPECT_EQ(app.engine().undo_stack().size(), undo_before + 1);
  EXPECT_EQ(app.engine().merge_key(), fmt::format("track_height:{}", ids[0]));
}

TEST_F(EditFrames, SmallButtonsToggleTheirState) {
  auto draw = header(0);
  const float y = 100 + 28;
  click(31, y, draw);
  click(57, y, draw);
  click(83, y, draw);
  click(109, y, draw);
  ASSERT_EQ(calls.size(), 4u);
  const char* want[] = {"mix.record_arm", "mix.input_monitor", "mix.solo", "mix.mute"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].id, want[i]);
    EXPECT_EQ(calls[i].params, (Json{{"track", ids[0]}}));
  }
  EXPECT_TRUE(track(0).mixer.record_arm);
  EXPECT_TRUE(track(0).mixer.mute);
}

TEST_F(EditFrames, NameClicksSelectAndDoubleClickRenames) {
  auto draw = header(1);
  const float y = 189 + 9;
  click(60, y, draw);
  ASSERT_EQ(named("edit.select").size(), 1u);
  EXPECT_EQ(named("edit.select")[0].params, (Json{{"tracks", {ids[1]}}}));
  calls.clear();
  frame(60, y, true, draw);  // the second click of a double click
  frame(60, y, false, draw);
  ASSERT_TRUE(app.dialog.has_value());
  const auto* rename = std::get_if<modal::RenameTrack>(&app.dialog->as_variant());
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->track, ids[1]);
  EXPECT_EQ(rename->name, "B");
  EXPECT_TRUE(named("edit.select").empty());  // a rename does not also select
}

TEST_F(EditFrames, NameDragBelowTheLastRowMovesTheTrack) {
  model::Session three = session();
  three.tracks.resize(3);
  app.engine().load_session(std::move(three));
  app.edit_view.rows.resize(3);
  auto draw = header(0);
  frame(60, 108, false, draw);
  frame(60, 108, true, draw);
  frame(60, 200, true, draw);
  frame(60, 500, true, draw);
  frame(60, 500, false, draw);
  const auto moved = named("track.move");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].params, (Json{{"track", ids[0]}, {"to", 2}}));
  EXPECT_TRUE(named("edit.select").empty());  // a drag is not a click
  EXPECT_EQ(session().tracks[2].id, ids[0]);
}

struct RulerFrames : EditFrames {
  std::function<void()> rulers(std::vector<std::string> ids_) {
    return [this, list = std::move(ids_)] {
      float h = 6;
      for (const auto& id : list) h += ruler_row(id).height;
      rulers_ui(app, {0, 0, 136, h}, {136, 0, 936, 600}, list);
    };
  }
};

TEST_F(RulerFrames, TimeRulerDragLocatesEveryFrameNeverBelowZero) {
  auto draw = rulers({"bars_beats", "min_secs"});
  frame(300, 10, false, draw);
  frame(300, 10, true, draw);
  frame(250, 10, true, draw);
  frame(100, 10, true, draw);  // left of the timeline
  frame(100, 10, false, draw);
  const auto located = named("transport.locate");
  ASSERT_EQ(located.size(), 3u);
  EXPECT_EQ(located[0].params, (Json{{"at", (300 - 136) * 100}}));
  EXPECT_EQ(located[1].params, (Json{{"at", (250 - 136) * 100}}));
  EXPECT_EQ(located[2].params, (Json{{"at", 0}}));
}

TEST_F(RulerFrames, MarkerDoubleClickAddsOnItsRuler) {
  auto draw = rulers({"bars_beats", "markers", "markers3"});
  const float y3 = 3 + 17 + 17 + 8;  // the third row
  frame(400, y3, false, draw);
  frame(400, y3, true, draw);
  frame(400, y3, false, draw);
  frame(400, y3, true, draw);
  frame(400, y3, false, draw);
  const auto added = named("markers.add");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].params, (Json{{"at", (400 - 136) * 100}, {"ruler", 3}}));
  ASSERT_EQ(session().markers.size(), 1u);
  // A click on the new marker recalls it; a double click renames it.
  calls.clear();
  rest(404, y3, draw);
  click(404, y3, draw);
  ASSERT_EQ(named("markers.recall").size(), 1u);
  EXPECT_EQ(named("markers.recall")[0].params, (Json{{"number", session().markers[0].number}}));
  frame(404, y3, true, draw);
  frame(404, y3, false, draw);
  ASSERT_TRUE(app.dialog.has_value());
  EXPECT_NE(std::get_if<modal::RenameMarker>(&app.dialog->as_variant()), nullptr);
}

TEST_F(RulerFrames, TempoEditorClickAsksForTheBpmUnderThePointer) {
  auto draw = rulers({"tempo", "tempo_editor"});
  // Default map: 120 bpm, so the editor spans 100..140; its row is y 20..76.
  click(336, 20 + 4, draw);
  const auto sent = named("event.tempo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Json{{"bpm", 140.0}, {"at", 20000}}));
  // The new tempo widens the range to 100..160: a quarter of the way up.
  calls.clear();
  rest(236, 76 - 16, draw);
  click(236, 76 - 16, draw);
  ASSERT_EQ(named("event.tempo").size(), 1u);
  EXPECT_EQ(named("event.tempo")[0].params, (Json{{"bpm", 115.0}, {"at", 10000}}));
}

// The left x of each tempo mark (the red triangles) the last frame drew.
std::vector<float> tempo_marks() {
  std::vector<float> xs;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int l = 0; l < d->CmdListsCount; ++l) {
    std::vector<float> inner;  // a filled triangle's three inner corners come in order
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) {
      if (v.col != IM_COL32(220, 60, 50, 255)) continue;
      inner.push_back(v.pos.x);
      if (inner.size() == 3) {
        xs.push_back(*std::min_element(inner.begin(), inner.end()));
        inner.clear();
      }
    }
  }
  return xs;
}

// A long tempo list: the marks stand where the map puts the changes in
// view, deep into the list too, and crowded changes draw one mark per pixel.
TEST_F(RulerFrames, TempoMarksFollowTheMapAndStayInView) {
  model::Session s = five_tracks();
  s.tempo.tempos.clear();
  for (std::int64_t k = 0; k < 3000; ++k) s.tempo.tempos.push_back({k * 960, k % 2 ? 60.0 : 137.5});
  s.edit.zoom.scroll = timebase::tick_to_sample(s.tempo, 2000 * 960, s.sample_rate) - 30000;
  app.engine().load_session(s);
  auto draw = rulers({"tempo"});
  frame(0, 0, false, draw);
  std::vector<float> want;
  for (const auto& t : s.tempo.tempos) {
    const double x = 136.0 + static_cast<double>(timebase::tick_to_sample(s.tempo, t.tick, s.sample_rate) -
                                                 s.edit.zoom.scroll) / 100.0;
    if (x >= 136.0 - 7 && x <= 936.0) want.push_back(static_cast<float>(x));  // a mark is 7 points wide
  }
  const std::vector<float> got = tempo_marks();
  ASSERT_GE(want.size(), 2u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1.0f) << i;

  // 100,000 changes a tick apart: about four to a pixel.
  s.tempo.tempos.clear();
  for (std::int64_t k = 0; k < 100000; ++k) s.tempo.tempos.push_back({k, k % 2 ? 121.0 : 119.0});
  s.edit.zoom.scroll = 0;
  app.engine().load_session(s);
  frame(0, 0, false, draw);
  const std::size_t marks = tempo_marks().size();
  EXPECT_GE(marks, 790u);
  EXPECT_LE(marks, 802u);
}

// ---- the driver over recorded input ----

TimelineInput at(float x, float y, bool down = true) {
  TimelineInput in;
  in.pointer = std::array<float, 2>{x, y};
  in.button_down = down;
  return in;
}

TEST_F(EditFrames, SelectorDragSelectsTheRowsBetween) {
  app.timeline_drag = drag::SelectRange{{ids[1]}, ids[1], 4800};
  const float row4 = app.edit_view.rows[3].rect.top + 40;
  for (int i = 0; i < 3; ++i) timeline_step(app, at(236, row4));  // held still
  const auto sent = named("edit.select");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Json{{"tracks", {ids[1], ids[2], ids[3]}}, {"start", 4800}, {"end", 10000}}));
  timeline_step(app, at(236, app.edit_view.rows[0].rect.top + 10));  // back above the anchor
  EXPECT_EQ(named("edit.select").back().params["tracks"], (Json{ids[0], ids[1]}));
  timeline_step(app, at(236, 10, false));
  EXPECT_FALSE(app.timeline_drag.has_value());
  EXPECT_EQ(named("edit.select").size(), 2u);
}

// The anchor's track deleted while the button is held: the drag sends
// nothing while it lasts (the rows are still those of the frame before).
TEST_F(EditFrames, SelectorDragOfADeletedTrackDoesNothing) {
  app.timeline_drag = drag::SelectRange{{ids[1]}, ids[1], 4800};
  const float row4 = app.edit_view.rows[3].rect.top + 40;
  timeline_step(app, at(236, row4));
  ASSERT_EQ(named("edit.select").size(), 1u);
  ASSERT_TRUE(app.run_command("track.delete", Json{{"tracks", {ids[1]}}}).has_value());
  app.ui_state.status.clear();
  for (int i = 0; i < 3; ++i) timeline_step(app, at(246.0f + static_cast<float>(i), row4));
  EXPECT_EQ(named("edit.select").size(), 1u);
  EXPECT_EQ(app.ui_state.status, "");
  timeline_step(app, at(250, row4, false));
  EXPECT_FALSE(app.timeline_drag.has_value());
}

// Mend (issues 44 and 45): a pencil stroke's points go under one merge key, one undo step.
TEST_F(EditFrames, PencilStrokeIsOneUndoStep) {
  // Earlier history that a long stroke must not push out.
  ASSERT_TRUE(app.run_command("track.view", Json{{"track", ids[2]}, {"view", "volume"}}));
  const std::size_t undo_before = app.engine().undo_stack().size();
  app.timeline_drag = drag::DrawAutomation{{}, ids[2]};
  const float top = app.edit_view.rows[2].rect.top;
  for (int i = 0; i < 300; ++i) timeline_step(app, at(136.0f + 4.0f * static_cast<float>(i), top + 4));
  timeline_step(app, at(136.0f + 4.0f * 299 + 2, top + 4));  // less than 3 points on: no point
  timeline_step(app, at(136.0f + 4.0f * 299 + 2, top + 4, false));  // released there: no point either
  EXPECT_EQ(named("automation.set_point").size(), 300u);
  const model::AutomationLane* lane = track(2).automation_lane(model::AutoParam::volume());
  ASSERT_NE(lane, nullptr);
  ASSERT_EQ(lane->points.size(), 300u);
  EXPECT_FLOAT_EQ(lane->points.front().value, 12.0f);
  EXPECT_EQ(lane->points[1].at, 400);  // more than 3 points of time apart
  EXPECT_EQ(app.engine().undo_stack().size(), undo_before + 1);
  ASSERT_TRUE(app.engine().undo());
  const model::AutomationLane* after = track(2).automation_lane(model::AutoParam::volume());
  EXPECT_TRUE(after == nullptr || after->points.empty());
  EXPECT_EQ(track(2).view, "volume");  // the step before the stroke is still there
}

TEST_F(EditFrames, BreakpointDragStaysBetweenItsNeighbours) {
  ASSERT_TRUE(app.run_command("track.view", Json{{"track", ids[0]}, {"view", "volume"}}));
  for (std::int64_t p : {1000, 5000, 9000})
    ASSERT_TRUE(app.run_command("automation.set_point",
                                Json{{"track", ids[0]}, {"param", "volume"}, {"at", p}, {"value", -6.0}}));
  const std::size_t undo_before = app.engine().undo_stack().size();
  calls.clear();
  const float top = app.edit_view.rows[0].rect.top;
  app.timeline_drag = drag::MoveBreakpoint{model::AutoParam::volume(), ids[0], 5000};
  timeline_step(app, at(136 + 50, top + 44));  // sample 5000, value -24: no clear
  EXPECT_TRUE(named("automation.clear").empty());
  ASSERT_EQ(named("automation.set_point").size(), 1u);
  timeline_step(app, at(900, top + 44));  // far right: one sample before the next point
  timeline_step(app, at(0, 0, false));
  const auto& pts = track(0).automation_lane(model::AutoParam::volume())->points;
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[1].at, 8999);
  EXPECT_FLOAT_EQ(pts[1].value, -24.0f);
  EXPECT_EQ(named("automation.clear").at(0).params,
            (Json{{"track", ids[0]}, {"param", "volume"}, {"start", 5000}, {"end", 5001}}));
  EXPECT_EQ(app.engine().undo_stack().size(), undo_before + 1);

  // The first point dragged left stops at 0.
  app.timeline_drag = drag::MoveBreakpoint{model::AutoParam::volume(), ids[0], 1000};
  timeline_step(app, at(0, top + 44));
  EXPECT_EQ(track(0).automation_lane(model::AutoParam::volume())->points.front().at, 0);
}

TEST_F(EditFrames, ZoomAndScrubDrags) {
  app.edit_view.timeline = {0, 0, 1000, 600};
  app.timeline_drag = drag::ZoomRange{100};
  timeline_step(app, at(300, 50));
  timeline_step(app, at(300, 50, false));
  ASSERT_EQ(named("view.zoom_set").size(), 1u);
  EXPECT_EQ(named("view.zoom_set")[0].params, (Json{{"samples_per_px", 20.0}}));
  EXPECT_EQ(named("view.scroll").at(0).params, (Json{{"to", 10000}}));

  calls.clear();
  app.timeline_drag = drag::Locate{};
  timeline_step(app, at(-1000, 50));  // left of the session start
  timeline_step(app, at(-1000, 50));
  ASSERT_EQ(named("transport.locate").size(), 2u);  // every held frame
  EXPECT_EQ(named("transport.locate")[0].params, (Json{{"at", 0}}));
}

// The zoom commands that fit a width, asked for without one, fit the
// timeline the Edit window drew last; the zoom toggle is sized to the same.
TEST_F(EditFrames, ZoomCommandsFitTheTimelineDrawnLast) {
  app.edit_view.timeline = {150, 40, 950, 640};
  const struct {
    const char* id;
    Json given, want;
  } cases[] = {
      {"view.zoom_fit", nullptr, Json{{"width_px", 800.0}}},
      {"view.zoom_to_selection", Json::object(), Json{{"width_px", 800.0}}},
      {"view.zoom_fit", Json{{"width_px", 120}}, Json{{"width_px", 120}}},
      {"view.zoom_fit", Json::array(), Json::array()},
      {"view.zoom_set", Json::object(), Json::object()},
  };
  for (const auto& c : cases) {
    Json params = c.given;
    fill_timeline_width(app, c.id, params);
    EXPECT_EQ(params, c.want) << c.id << " " << c.given.dump();
  }
  // Before the Edit window drew (or with no room) nothing is filled in.
  app.edit_view.timeline = {};
  Json params = Json::object();
  fill_timeline_width(app, "view.zoom_fit", params);
  EXPECT_EQ(params, Json::object());

  app.edit_view.timeline = {150, 40, 950, 640};
  run_zoom_toggle(app);
  ASSERT_EQ(named("view.zoom_toggle").size(), 1u);
  EXPECT_EQ(named("view.zoom_toggle")[0].params, (Json{{"width_px", 800.0}, {"height_px", 600.0}}));
}

TEST_F(EditFrames, MoveDragScrollsAtTheEdgeAndEndsAsOneMove) {
  model::Clip clip;
  {
    model::Session s = session();
    clip.id = *s.new_id();
    clip.start = 10000;
    clip.length = 20000;
    clip.content = model::MidiContent{};
    s.tracks[0].playlists[0].clips = {clip};
    app.engine().load_session(std::move(s));
  }
  calls.clear();
  app.timeline_drag = move_drag_for_clip(session(), 20000, ids[0], clip.id);
  const float row1 = app.edit_view.rows[1].rect.top + 10;
  EXPECT_TRUE(timeline_step(app, at(946, row1)));  // 10 points right of the timeline
  ASSERT_EQ(named("view.scroll").size(), 1u);
  EXPECT_NEAR(named("view.scroll")[0].params["by_px"].get<double>(), 2.0, 1e-9);
  timeline_step(app, at(946, row1, false));
  const auto moved = named("edit.move_clips");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].params["track"], ids[1]);
  EXPECT_EQ(moved[0].params["clips"], Json::array({clip.id}));

  // In Spot mode the finished move opens the Spot dialog instead.
  calls.clear();
  ASSERT_TRUE(app.run_command("edit.mode", Json{{"mode", "spot"}}));
  app.timeline_drag = move_drag_for_clip(session(), 20000, ids[1], clip.id);
  timeline_step(app, at(500, row1));
  timeline_step(app, at(500, row1, false));
  EXPECT_TRUE(named("edit.move_clips").empty());
  ASSERT_TRUE(app.dialog.has_value());
  EXPECT_NE(std::get_if<modal::Spot>(&app.dialog->as_variant()), nullptr);
}

TEST_F(EditFrames, FadeLengthReleaseWritesTheFade) {
  model::Clip clip;
  {
    model::Session s = session();
    clip.id = *s.new_id();
    clip.start = 10000;
    clip.length = 20000;
    clip.content = model::MidiContent{};
    s.tracks[0].playlists[0].clips = {clip};
    app.engine().load_session(std::move(s));
  }
  calls.clear();
  app.timeline_drag = drag::FadeLength{clip.id, ids[0], 10000, FadeSide::In};
  timeline_step(app, at(136 + 50, 120));  // sample 5000: before the clip start
  timeline_step(app, at(136 + 50, 120, false));
  const auto sent = named("edit.fades_create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Json{{"clip", clip.id},
                                  {"side", "in"},
                                  {"length", 1},
                                  {"shape", "S-Curve"},
                                  {"curvature", 0.0}}));
}

// A press and release on a fade length handle without moving writes the
// fade as it is; a drag from it writes where it was let go.
TEST_F(EditFrames, FadeLengthHandleClickWritesTheUnchangedFade) {
  model::Clip clip;
  {
    model::Session s = session();
    s.edit.tool = model::Tool::Smart;
    clip.id = *s.new_id();
    clip.start = 10000;
    clip.length = 20000;
    clip.content = model::AudioContent{};
    clip.fade_in.len = 4000;
    clip.fade_in.shape = model::FadeShape::Exponential;
    clip.fade_in.curvature = 0.25f;
    s.tracks[0].playlists[0].clips = {clip};
    app.engine().load_session(std::move(s));
  }
  const EditRect lane{136, app.edit_view.rows[0].rect.top, 936, app.edit_view.rows[0].rect.bottom};
  auto draw = [&] { clip_lane_ui(app, &ctx, session(), track(0), lane, app.edit_view.timeline); };
  // The handle: the fade's inner end (sample 14000 at 100 samples a point),
  // at the top of the clip row.
  const float hx = 136 + 140, hy = lane.top + 1;
  struct Case {
    const char* what;
    float dx;
    std::int64_t length;
  };
  for (const Case c : {Case{"click", 0, 4000}, Case{"drag", 30, 7000}}) {
    SCOPED_TRACE(c.what);
    calls.clear();
    rest(hx, hy, draw);
    frame(hx, hy, true, draw);
    frame(hx + c.dx, hy, true, draw);
    timeline_step(app, at(hx + c.dx, hy));
    frame(hx + c.dx, hy, false, draw);
    timeline_step(app, at(hx + c.dx, hy, false));
    const auto sent = named("edit.fades_create");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params["length"], c.length);
    EXPECT_EQ(sent[0].params["shape"], "Exponential");
    EXPECT_NEAR(sent[0].params["curvature"].get<double>(), 0.25, 1e-6);
    ASSERT_TRUE(app.run_command("edit.fades_create", Json{{"clip", clip.id}, {"side", "in"}, {"length", 4000},
                                                          {"shape", "Exponential"}, {"curvature", 0.25}}));
  }
}

// The clip gain badge offers its resize cursor only while no timeline drag
// runs: a range drag passing over it keeps the Selector's cursor.
TEST_F(EditFrames, GainBadgeRestsWhileADragRuns) {
  model::Clip clip;
  {
    model::Session s = session();
    s.edit.tool = model::Tool::Selector;
    clip.id = *s.new_id();
    clip.start = 10000;
    clip.length = 20000;
    clip.content = model::AudioContent{};
    clip.gain_db = -6.0f;
    s.tracks[0].playlists[0].clips = {clip};
    app.engine().load_session(std::move(s));
  }
  const EditRect lane{136, app.edit_view.rows[0].rect.top, 936, app.edit_view.rows[0].rect.bottom};
  auto draw = [&] { clip_lane_ui(app, &ctx, session(), track(0), lane, app.edit_view.timeline); };
  // The badge: 4 to 13 points into the clip (sample 10000 at x 236), 3 to
  // 16 points above the lane's bottom.
  const float bx = 236 + 8, by = lane.bottom - 9;
  struct Case {
    const char* what;
    bool dragging;
    ImGuiMouseCursor cursor;
  };
  for (const Case c : {Case{"no drag", false, ImGuiMouseCursor_ResizeNS},
                       Case{"range drag", true, ImGuiMouseCursor_TextInput}}) {
    SCOPED_TRACE(c.what);
    app.timeline_drag.reset();
    if (c.dragging) app.timeline_drag = drag::SelectRange{{ids[0]}, ids[0], 0};
    rest(bx, by, draw);
    frame(bx, by, false, draw);
    EXPECT_EQ(ImGui::GetMouseCursor(), c.cursor);
  }
}

}  // namespace
}  // namespace edit_timeline_widgets_test
}  // namespace ostrel::ui_shell
