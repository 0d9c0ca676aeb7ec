// The Edit timeline's rules as plain functions: move snapping by mode,
// trim edge choice, fade boundaries and curvature, automation row values,
// MIDI clip ranges, track click selection, ruler ticks, header layout,
// height snapping, reorder targets, overview runs and zoom to range.
#include <array>
#include <cmath>
#include <set>

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit/automation_lane.hpp"
#include "ostrel/ui_shell/edit/rulers.hpp"
#include "ostrel/ui_shell/edit/status_line.hpp"
#include "ostrel/ui_shell/edit/timeline_drag.hpp"
#include "ostrel/ui_shell/edit/track_header.hpp"
#include "ostrel/ui_shell/edit_hit_tests.hpp"
#include "ostrel/ui_shell/list_builders.hpp"

namespace ostrel::ui_shell {
namespace edit_timeline_rules_test {
namespace {

using model::EditMode;
using timebase::GridValue;
using timebase::NoteValue;

// 48 kHz at 120 bpm: a beat is 24000 samples, a 4/4 bar 96000.
constexpr std::int64_t kBeat = 24000;
constexpr std::int64_t kBar = 96000;

model::Session session_with(EditMode mode, GridValue grid = GridValue::note_value(NoteValue::Bar)) {
  model::Session s = model::default_session();
  s.edit.edit_mode = mode;
  s.edit.grid = grid;
  s.edit.flags.clear();
  return s;
}

ClipDragPlan plan_with_anchor(std::int64_t start, std::int64_t sync = 0) {
  ClipDragPlan plan;
  model::Clip c;
  c.id = 1;
  c.start = start;
  c.length = 10 * kBar;
  c.sync_point = sync;
  plan.anchor = c;
  plan.mapping.emplace();
  return plan;
}

TEST(ClipDragDelta, SnapsByEditMode) {
  struct Case {
    const char* what;
    EditMode mode;
    bool ctrl;
    std::int64_t anchor_start, sync, raw, want;
  };
  const Case cases[] = {
      // A clip half a beat into bar 1 dragged a little over one bar.
      {"grid puts the start on bar 2", EditMode::Grid, false, kBeat / 2, 0, kBar + 100, kBar - kBeat / 2},
      {"relative grid keeps the offset", EditMode::GridRelative, false, kBeat / 2, 0, kBar + 100, kBar},
      {"grid with ctrl is free", EditMode::Grid, true, kBeat / 2, 0, kBar + 100, kBar + 100},
      {"grid tie takes the earlier line", EditMode::Grid, false, 0, 0, kBar / 2, 0},
      {"grid past the tie takes the later", EditMode::Grid, false, 0, 0, kBar / 2 + 1, kBar},
      {"slip follows the pointer", EditMode::Slip, false, kBeat / 2, 0, 12345, 12345},
      {"slip with ctrl snaps", EditMode::Slip, true, kBeat / 2, 0, kBar + 100, kBar - kBeat / 2},
      {"spot with ctrl snaps", EditMode::Spot, true, 0, 0, kBar - 10, kBar},
      {"a sync point inside the clip is the anchor", EditMode::Grid, false, 0, 1000, kBar - 900, kBar - 1000},
  };
  for (const Case& c : cases) {
    const model::Session s = session_with(c.mode);
    const ClipDragPlan plan = plan_with_anchor(c.anchor_start, c.sync);
    EXPECT_EQ(clip_drag_delta(&plan, s, 7, c.raw, c.ctrl), c.want) << c.what;
  }
  // Without an anchor clip there is nothing to snap.
  ClipDragPlan empty;
  EXPECT_EQ(clip_drag_delta(&empty, session_with(EditMode::Grid), 7, 555, false), 555);
  EXPECT_EQ(clip_drag_delta(nullptr, session_with(EditMode::Grid), 7, 555, false), 555);
}

TEST(ClipDragDelta, ShuffleLandsOnTheNearestSlot) {
  const model::Session s = session_with(EditMode::Shuffle);
  ClipDragPlan plan;
  plan.mapping = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 9}};
  plan.shuffle = {{9, 50000, {0, 100000, 200000}}, {8, 5000, {}}};
  // Track 7 lands on track 9 through the mapping: 50000 + 60000 is nearer 100000.
  EXPECT_EQ(clip_drag_delta(&plan, s, 7, 60000, false), 50000);
  // Half way between 100000 and 200000: the lower slot.
  EXPECT_EQ(clip_drag_delta(&plan, s, 7, 100000, false), 50000);
  EXPECT_EQ(clip_drag_delta(&plan, s, 7, -90000, false), -50000);  // before all: the first
  EXPECT_EQ(clip_drag_delta(&plan, s, 7, 900000, true), 150000);   // after all: the last; Ctrl plays no part
  // A destination without landing places puts the block at 0.
  EXPECT_EQ(clip_drag_delta(&plan, s, 8, 777, false), -5000);
  // A track without a slot entry moves freely.
  EXPECT_EQ(clip_drag_delta(&plan, s, 3, 777, false), 777);
}

TEST(GridSnap, OnlyInGridModesOrWithTheOption) {
  model::Session s = session_with(EditMode::Slip);
  EXPECT_EQ(s.snap_position(kBar / 2 + 10), kBar / 2 + 10);
  s.edit.flags.insert("edit.snap_to_grid");
  EXPECT_EQ(s.snap_position(kBar / 2 + 10), kBar);
  EXPECT_EQ(s.snap_position(kBar / 2), 0);  // a tie takes the earlier line
  s = session_with(EditMode::GridRelative);
  EXPECT_EQ(s.snap_position(kBar * 6 / 10), kBar);  // 0.6 of the way into a bar
}

TEST(TrimDrag, PicksTheEdge) {
  model::Session s = session_with(EditMode::Slip);
  s.edit.zoom.samples_per_px = 100;
  s.edit.zoom.scroll = 0;
  model::Clip c;
  c.id = 5;
  c.start = 10000;
  c.length = 100000;  // x 100 .. 1100 with the timeline at x 0
  auto kind = [&](const model::Clip& clip, float x) {
    const auto sample = static_cast<std::int64_t>(x * 100);
    return trim_drag_for_clip(s, 0, {x, 10}, 3, sample, clip).index();
  };
  const std::size_t start = TimelineDrag(drag::TrimStart{}).index(), end = TimelineDrag(drag::TrimEnd{}).index();
  EXPECT_EQ(kind(c, 1097), end);   // within 6 points of the end
  EXPECT_EQ(kind(c, 300), start);  // nearer the start in samples
  EXPECT_EQ(kind(c, 900), end);
  EXPECT_EQ(kind(c, 600), end);  // a tie picks the end
  model::Clip tiny = c;
  tiny.length = 500;  // both edges within 6 points: the nearer in samples
  EXPECT_EQ(kind(tiny, 102), start);
  const TimelineDrag d = trim_drag_for_clip(s, 0, {1097, 10}, 3, 109700, c);
  EXPECT_EQ(std::get<drag::TrimEnd>(d).position, 110000);
  EXPECT_EQ(std::get<drag::TrimEnd>(d).track, 3u);
}

TEST(MoveDrag, TakesTheSelectionOnlyWhenTheClipIsInIt) {
  model::Session s = session_with(EditMode::Slip);
  s.edit.selected_clips = {4, 2};
  auto selected = std::get<drag::MoveClips>(move_drag_for_clip(s, 500, 9, 2));
  EXPECT_EQ(selected.clips, (std::vector<std::uint64_t>{4, 2}));
  EXPECT_EQ(selected.anchor, 500);
  EXPECT_EQ(selected.origin_track, 9u);
  EXPECT_EQ(selected.target_track, 9u);
  EXPECT_EQ(std::get<drag::MoveClips>(move_drag_for_clip(s, 500, 9, 3)).clips, (std::vector<std::uint64_t>{3}));
}

TEST(FadeDrag, BoundaryAndCurvature) {
  struct Case {
    FadeSide side;
    std::int64_t p, want;
  };
  // Clip 1000 .. 2000.
  const Case cases[] = {{FadeSide::In, 500, 1001},  {FadeSide::In, 1000, 1001}, {FadeSide::In, 1500, 1500},
                        {FadeSide::In, 9000, 2000}, {FadeSide::Out, 500, 1000}, {FadeSide::Out, 1500, 1500},
                        {FadeSide::Out, 9000, 1999}};
  for (const Case& c : cases) EXPECT_EQ(fade_boundary(c.side, 1000, 2000, c.p), c.want) << c.p;

  model::Fade fade;
  fade.len = 100;
  fade.shape = model::FadeShape::SCurve;
  drag::FadeCurvature d{1, 200.0f, 0.5f, 0.0f, 50.0f, FadeSide::In};
  EXPECT_NEAR(fade_curvature_at(fade, d, 200.0f), 0.0f, 1e-6f);  // the shape's own level: no bend
  EXPECT_FLOAT_EQ(fade_curvature_at(fade, d, -1000.0f), 1.0f);
  EXPECT_FLOAT_EQ(fade_curvature_at(fade, d, 1000.0f), -1.0f);
  EXPECT_GT(fade_curvature_at(fade, d, 190.0f), 0.0f);  // up raises the curve
}

TEST(AutomationRows, MapHeightToValue) {
  const std::vector<std::optional<model::Insert>> none;
  const auto volume = automation_value_range(none, model::AutoParam::volume());
  // A Medium row (88 points) at y 100: the top and bottom 4 points are the ends.
  EXPECT_FLOAT_EQ(row_value_at(100, 88, volume, 104), 12.0f);
  EXPECT_FLOAT_EQ(row_value_at(100, 88, volume, 100), 12.0f);
  EXPECT_FLOAT_EQ(row_value_at(100, 88, volume, 144), -24.0f);
  EXPECT_FLOAT_EQ(row_value_at(100, 88, volume, 184), -60.0f);
  const auto mute = automation_value_range(none, model::AutoParam::mute());
  EXPECT_FLOAT_EQ(row_value_at(100, 88, mute, 144), 0.5f);  // between 0 and 1
  EXPECT_EQ(automation_value_range(none, model::AutoParam::pan(1)), (std::pair{-1.0f, 1.0f}));
  EXPECT_EQ(automation_value_range(none, model::AutoParam::send_level(2)), (std::pair{-60.0f, 12.0f}));

  // Plug-in parameters: a built-in's range, else 0..1.
  std::vector<std::optional<model::Insert>> inserts(10);
  model::Insert hosted;
  hosted.plugin = "clap:com.example.gain";
  inserts[1] = hosted;
  EXPECT_EQ(automation_value_range(inserts, model::AutoParam::plugin(1, "gain")), (std::pair{0.0f, 1.0f}));
  EXPECT_EQ(automation_value_range(inserts, model::AutoParam::plugin(0, "gain")), (std::pair{0.0f, 1.0f}));
  EXPECT_EQ(automation_value_range(inserts, model::AutoParam::plugin(12, "gain")), (std::pair{0.0f, 1.0f}));
}

TEST(AutomationRows, CommandNames) {
  EXPECT_EQ(automation_param_id(model::AutoParam::volume()), "volume");
  EXPECT_EQ(automation_param_id(model::AutoParam::pan(0)), "pan");
  EXPECT_EQ(automation_param_id(model::AutoParam::pan(1)), "pan2");
  EXPECT_EQ(automation_param_id(model::AutoParam::send_level(0)), "send_a_level");
  EXPECT_EQ(automation_param_id(model::AutoParam::send_pan(30)), "send_30_pan");
  EXPECT_EQ(automation_param_id(model::AutoParam::plugin(2, "gain")), "plugin:c:gain");
  // The names read back as the same parameter.
  for (const auto& p : {model::AutoParam::volume(), model::AutoParam::pan(1), model::AutoParam::send_mute(3),
                        model::AutoParam::plugin(2, "gain")})
    EXPECT_EQ(model::AutoParam::parse(automation_param_id(p)), p) << automation_param_id(p);
  EXPECT_EQ(track_view_label("waveform"), "waveform");
  EXPECT_EQ(track_view_label("volume"), model::AutoParam::volume().label());
}

TEST(AutomationRows, LaneValuesStepOnlyForMutes) {
  const std::vector<model::AutomationPoint> pts{{1000, 0.0f}, {2000, 1.0f}};
  EXPECT_FLOAT_EQ(lane_value_at(pts, false, 500), 0.0f);
  EXPECT_FLOAT_EQ(lane_value_at(pts, false, 1500), 0.5f);
  EXPECT_FLOAT_EQ(lane_value_at(pts, true, 1500), 0.0f);
  EXPECT_FLOAT_EQ(lane_value_at(pts, true, 2500), 1.0f);
  EXPECT_FLOAT_EQ(automation_value_y(-80.0f, -60, 12, 100, 188), 184.0f);
  EXPECT_FLOAT_EQ(automation_value_y(20.0f, -60, 12, 100, 188), 104.0f);
}

// Mute lanes hold each value until the next point: the curve is made of
// level and upright pieces only; other lanes slope between points.
TEST(AutomationRows, MuteLanesDrawStepsOthersSlopes) {
  const std::vector<model::AutomationPoint> pts{{100, 0.0f}, {200, 1.0f}, {300, 0.0f}, {400, 1.0f}};
  auto y = [](float v) { return 50.0f - 40.0f * v; };
  using P = std::array<float, 2>;
  // One sample a point, the timeline from x 0, the lane from 0 to 500.
  const auto steps = automation_lane_polyline(pts, true, 1.0, 0, 0.0f, 0.0f, 500.0f, y);
  EXPECT_EQ(steps, (std::vector<P>{{0, 50}, {100, 50}, {100, 50}, {200, 50}, {200, 10}, {300, 10}, {300, 50},
                                   {400, 50}, {400, 10}, {500, 10}}));
  const auto slopes = automation_lane_polyline(pts, false, 1.0, 0, 0.0f, 0.0f, 500.0f, y);
  EXPECT_EQ(slopes, (std::vector<P>{{0, 50}, {100, 50}, {200, 10}, {300, 50}, {400, 10}, {500, 10}}));
  // Scrolled into the middle of a held 1: level from the left edge.
  const auto scrolled = automation_lane_polyline(pts, true, 1.0, 250, 0.0f, 0.0f, 100.0f, y);
  EXPECT_EQ(scrolled, (std::vector<P>{{0, 10}, {50, 10}, {50, 50}, {100, 50}}));
}

TEST(MidiClipRange, WholeBarsLimitedByNeighbours) {
  model::Session s = session_with(EditMode::Slip);
  auto id = s.add_track(model::TrackKind::Midi, model::ChannelFormat{}, std::string("M"));
  ASSERT_TRUE(id);
  auto range = [&](std::int64_t a, std::int64_t b) { return midi_clip_draw_range(s, *id, a, b); };
  using R = std::optional<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(range(10000, 50000), (R{{0, kBar}}));
  EXPECT_EQ(range(2 * kBar + kBar / 2, kBar / 2), (R{{0, 3 * kBar}}));  // bar 3 back to bar 1
  EXPECT_EQ(range(kBar, kBar), (R{{kBar, 2 * kBar}}));
  model::Track* t = nullptr;
  for (auto& tr : s.tracks)
    if (tr.id == *id) t = &tr;
  ASSERT_NE(t, nullptr);
  model::Clip before;
  before.id = 100;
  before.start = 0;
  before.length = 120000;  // ends inside bar 2
  model::Clip after;
  after.id = 101;
  after.start = 150000;
  after.length = 1000;
  t->playlists.at(0).clips = {before, after};
  EXPECT_EQ(range(130000, 140000), (R{{120000, 150000}}));
  // A clip holding the first point limits nothing (the start stays on the
  // bar line); the clip after it still ends the range.
  EXPECT_EQ(range(110000, 100000), (R{{kBar, 150000}}));
  EXPECT_EQ(midi_clip_draw_range(s, 999, 0, 10), std::nullopt);
}

TEST(TrackClick, SelectionByModifiers) {
  const std::vector<std::uint64_t> order{1, 2, 3, 4, 5, 6};  // A..F
  Modifiers none, ctrl, shift, both;
  ctrl.command = true;
  shift.shift = true;
  both.command = both.shift = true;
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(track_click_selection({3, 6}, 2, none, order), (V{2}));
  EXPECT_EQ(track_click_selection({3, 6}, 3, ctrl, order), (V{6}));
  EXPECT_EQ(track_click_selection({3}, 3, ctrl, order), (V{}));
  EXPECT_EQ(track_click_selection({3}, 5, ctrl, order), (V{3, 5}));
  EXPECT_EQ(track_click_selection({3, 6}, 2, shift, order), (V{3, 6, 2}));   // C is the nearer anchor
  EXPECT_EQ(track_click_selection({2, 4}, 3, shift, order), (V{2, 4, 3}));   // B wins the tie
  EXPECT_EQ(track_click_selection({1}, 4, shift, order), (V{1, 2, 3, 4}));
  EXPECT_EQ(track_click_selection({9}, 4, shift, order), (V{4}));            // no anchor in the order
  EXPECT_EQ(track_click_selection({3}, 5, both, order), (V{3, 5}));          // Ctrl wins
}

TEST(TrackClick, EditRowsLeaveOutClosedFolders) {
  model::Session s = model::default_session();
  s.tracks.clear();
  auto add = [&](model::TrackKind kind) { return *s.add_track(kind, model::ChannelFormat{}, std::nullopt); };
  const auto folder = add(model::TrackKind::Folder);
  const auto inside = add(model::TrackKind::Audio);
  const auto hidden = add(model::TrackKind::Audio);
  const auto video = add(model::TrackKind::Video);
  for (auto& t : s.tracks) {
    if (t.id == inside) t.folder = folder;
    if (t.id == folder) t.folder_open = false;
    if (t.id == hidden) t.hidden = true;
  }
  EXPECT_EQ(folder_visible_track_ids(s.tracks), (std::vector<std::uint64_t>{folder, video}));
  EXPECT_EQ(mix_window_track_ids(s.tracks), (std::vector<std::uint64_t>{folder, inside}));
  EXPECT_EQ(all_track_ids(s.tracks).size(), 4u);
}

TEST(TimeRulers, TickSteps) {
  model::Session s = model::default_session();
  const timebase::TempoIndex tempo(s.tempo, s.sample_rate);
  s.edit.zoom.samples_per_px = 1;
  auto samples = time_ruler_ticks(s, tempo, 0, 1000, timebase::TimeFormat::Samples, s.frame_rate);
  ASSERT_GE(samples.size(), 3u);
  EXPECT_EQ(samples[1].pos, 100);  // 90 x 1: candidates 1, 2, 10, 20, 100
  EXPECT_TRUE(samples[1].major);

  s.edit.zoom.samples_per_px = 1000;  // 70000 samples: 1 s is too short, 2 s is taken
  auto secs = time_ruler_ticks(s, tempo, 1000, 200000, timebase::TimeFormat::MinSecs, s.frame_rate);
  const std::vector<RulerTick> want{{0, true},     {24000, false},  {48000, false}, {72000, false},
                                    {96000, true}, {120000, false}, {144000, false}, {168000, false},
                                    {192000, true}};
  EXPECT_EQ(std::vector<RulerTick>(secs.begin(), secs.begin() + 9), want);
  EXPECT_EQ(time_ruler_label(s, tempo, 96000 * 45, timebase::TimeFormat::MinSecs, s.frame_rate), "1:30");

  // Bars 24 points wide: the labels go every 4 bars, without beat ticks.
  s.edit.zoom.samples_per_px = 4000;
  auto bars = time_ruler_ticks(s, tempo, 0, 12 * kBar, timebase::TimeFormat::BarsBeats, s.frame_rate);
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars[1].pos, 4 * kBar);
  EXPECT_EQ(time_ruler_label(s, tempo, bars[1].pos, timebase::TimeFormat::BarsBeats, s.frame_rate), "5");
  // Mend: hours zoomed to fit make 256 bars narrower than a label (here 25
  // points); the stride goes on doubling (1024 bars, 98 points) instead of
  // running labels together.
  s.edit.zoom.samples_per_px = 1000000;
  auto hours = time_ruler_ticks(s, tempo, 0, 3000 * kBar, timebase::TimeFormat::BarsBeats, s.frame_rate);
  ASSERT_EQ(hours.size(), 3u);
  EXPECT_EQ(hours[1].pos, 1024 * kBar);
  EXPECT_EQ(time_ruler_label(s, tempo, hours[1].pos, timebase::TimeFormat::BarsBeats, s.frame_rate), "1025");
  // Wide 7/8 bars get minor ticks for beats 2 to 7.
  ASSERT_TRUE(s.tempo.set_meter(0, 7, 8));
  s.edit.zoom.samples_per_px = 100;
  const timebase::TempoIndex seven_eight(s.tempo, s.sample_rate);
  auto seven = time_ruler_ticks(s, seven_eight, 0, 80000, timebase::TimeFormat::BarsBeats, s.frame_rate);
  ASSERT_GE(seven.size(), 7u);
  EXPECT_TRUE(seven[0].major);
  for (int i = 1; i < 7; ++i) EXPECT_FALSE(seven[static_cast<std::size_t>(i)].major) << i;
}

TEST(TimeRulers, RowsAndTempoEditor) {
  EXPECT_EQ(ruler_row("tempo_editor").height, 56);
  EXPECT_TRUE(ruler_row("tempo_editor").label.empty());
  EXPECT_EQ(ruler_row("whatever").height, 17);
  EXPECT_EQ(ruler_row("whatever").kind, RulerKind::Empty);
  EXPECT_EQ(ruler_row("chords").marker_ruler, 2);
  EXPECT_EQ(ruler_row("markers4").marker_ruler, 4);
  EXPECT_EQ(ruler_row("markers4").label, "Markers 4");
  EXPECT_FALSE(ruler_row("timecode2").counter_mark);

  timebase::TempoMap map;
  map.tempos = {{0, 100.0}, {3840, 150.0}};
  const TempoBounds b = tempo_editor_bounds(map);
  EXPECT_DOUBLE_EQ(b.lo, 80.0);
  EXPECT_DOUBLE_EQ(b.hi, 170.0);
  EXPECT_DOUBLE_EQ(tempo_editor_bpm(b, 0, 56, 4), 170.0);
  EXPECT_DOUBLE_EQ(tempo_editor_bpm(b, 0, 56, 52), 80.0);
  EXPECT_DOUBLE_EQ(tempo_at_tick(map, 100), 100.0);
  EXPECT_DOUBLE_EQ(tempo_at_tick(map, 5000), 150.0);
  // An empty tempo list reads as 120 bpm: finite bounds, finite clicks.
  const TempoBounds empty = tempo_editor_bounds(timebase::TempoMap{});
  EXPECT_DOUBLE_EQ(empty.lo, 100.0);
  EXPECT_DOUBLE_EQ(empty.hi, 140.0);
  EXPECT_DOUBLE_EQ(tempo_editor_bpm(empty, 0, 56, 28), 120.0);
  EXPECT_DOUBLE_EQ(tempo_at_tick(timebase::TempoMap{}, 0), 120.0);
}

std::vector<HeaderElement> elements(model::TrackKind kind, float h) {
  std::vector<HeaderElement> out;
  for (const auto& item : track_header_layout(kind, h, 0)) out.push_back(item.element);
  return out;
}

TEST(TrackHeaderLayout, ElementsByHeightAndKind) {
  using E = HeaderElement;
  using K = model::TrackKind;
  EXPECT_EQ(elements(K::Audio, 16),
            (std::vector<E>{E::HeightEdge, E::Background, E::ColourDot, E::Name, E::Playlists, E::Meter}));
  EXPECT_EQ(elements(K::Audio, 46), (std::vector<E>{E::HeightEdge, E::Background, E::ColourDot, E::AutomationLaneBox,
                                                    E::Name, E::Playlists, E::Record, E::Input, E::Solo, E::Mute,
                                                    E::Meter}));
  EXPECT_EQ(elements(K::Audio, 132),
            (std::vector<E>{E::HeightEdge, E::Background, E::ColourDot, E::AutomationLaneBox, E::Name, E::Playlists,
                            E::Record, E::Input, E::Solo, E::Mute, E::View, E::Freeze, E::Voice, E::AutomationMode,
                            E::Timebase, E::Elastic, E::Meter}));
  EXPECT_EQ(elements(K::Master, 440), (std::vector<E>{E::HeightEdge, E::Background, E::ColourDot, E::Name,
                                                      E::Playlists, E::View, E::AutomationMode, E::Meter}));
  EXPECT_EQ(elements(K::Instrument, 132).at(15), E::Instrument);
  const auto aux = track_header_layout(K::Aux, 88, 0);
  for (const auto& item : aux) {
    if (item.element == E::Solo) {
      EXPECT_EQ(item.rect.left, 23);
    }
    if (item.element == E::Mute) {
      EXPECT_EQ(item.rect.left, 49);
    }
    EXPECT_NE(item.element, E::Record);
  }
  const auto deep = track_header_layout(K::Audio, 88, 6);
  EXPECT_EQ(deep[3].element, E::AutomationLaneBox);
  EXPECT_EQ(deep[4].rect.left, 76);  // 60 points of indent at most
}

TEST(TrackHeaderLayout, FolderLevelsStopAtSixAndAtMissingParents) {
  model::Session s = model::default_session();
  s.tracks.clear();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(*s.add_track(model::TrackKind::Folder, model::ChannelFormat{}, std::nullopt));
  for (std::size_t i = 1; i < ids.size(); ++i) s.tracks[i].folder = ids[i - 1];
  EXPECT_EQ(header_folder_levels(s, s.tracks[7]), 6);
  EXPECT_EQ(header_folder_levels(s, s.tracks[2]), 2);
  s.tracks[1].folder = 12345;  // names no track
  EXPECT_EQ(header_folder_levels(s, s.tracks[1]), 0);
}

TEST(TrackHeaderDrags, HeightSnapping) {
  using H = model::TrackHeight;
  EXPECT_EQ(snap_track_height(88 + 20, false), H(H::Kind::Medium));  // 20 from Medium, 24 from Large
  EXPECT_EQ(snap_track_height(88 + 25, false), H(H::Kind::Large));
  EXPECT_EQ(snap_track_height(110, false), H(H::Kind::Medium));  // half way: the smaller
  EXPECT_EQ(snap_track_height(-50, false), H(H::Kind::Micro));
  EXPECT_EQ(snap_track_height(90.5f, true), H::custom(91));
  EXPECT_EQ(snap_track_height(5, true), H(H::Kind::Micro));
  EXPECT_EQ(snap_track_height(1000, true), H(H::Kind::Extreme));
  EXPECT_EQ(snap_track_height(132.2f, true), H(H::Kind::Large));
}

TEST(TrackHeaderDrags, HeightTargets) {
  model::Session s = model::default_session();
  s.tracks.clear();
  std::vector<std::uint64_t> id;
  for (int i = 0; i < 5; ++i) id.push_back(*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::nullopt));
  s.tracks[0].kind = model::TrackKind::Folder;
  s.tracks[0].folder_open = false;
  s.tracks[1].folder = id[0];
  s.tracks[2].hidden = true;
  s.edit.selected_tracks = {id[4], id[2]};
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(height_drag_targets(s, id[3], false, false), (V{id[3]}));
  EXPECT_EQ(height_drag_targets(s, id[3], true, false), (V{id[0], id[3], id[4]}));
  EXPECT_EQ(height_drag_targets(s, id[3], true, true), (V{id[2], id[3], id[4]}));
}

TEST(TrackHeaderDrags, ReorderTargets) {
  model::Session s = model::default_session();
  s.tracks.clear();
  std::vector<std::uint64_t> id;
  for (int i = 0; i < 3; ++i) id.push_back(*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::nullopt));
  std::vector<EditRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({id[static_cast<std::size_t>(i)], {0, 100.0f + 89 * i, 800, 188.0f + 89 * i}});
  EXPECT_EQ(reorder_target(s, rows, id[0], 400), std::optional<std::size_t>(2));  // below the last row
  EXPECT_EQ(reorder_target(s, rows, id[0], 120), std::nullopt);                   // its own row
  EXPECT_EQ(reorder_target(s, rows, id[1], 150), std::nullopt);                   // just below the row above
  EXPECT_EQ(reorder_target(s, rows, id[2], 110), std::optional<std::size_t>(0));
  // The insertion line the drag draws: the nearest row edge, none without rows.
  std::vector<std::pair<float, float>> edges;
  for (const EditRow& r : rows) edges.emplace_back(r.rect.top, r.rect.bottom);
  EXPECT_EQ(nearest_row_edge(edges, 260), 278.0f);
  EXPECT_EQ(nearest_row_edge(edges, 1000), 366.0f);
  EXPECT_EQ(nearest_row_edge({}, 42), std::nullopt);
}

TEST(HeaderMeter, Scale) {
  EXPECT_FLOAT_EQ(header_meter_fraction(0.0f), 0.0f);
  EXPECT_NEAR(header_meter_fraction(1e-4f), 0.0f, 1e-6f);  // -80 dB lights nothing
  EXPECT_FLOAT_EQ(header_meter_fraction(1e-5f), 0.0f);
  EXPECT_NEAR(header_meter_fraction(0.01f), 0.1f, 1e-5f);
  EXPECT_NEAR(header_meter_fraction(0.1f), 0.3f, 1e-5f);
  EXPECT_FLOAT_EQ(header_meter_fraction(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(header_meter_fraction(4.0f), 1.0f);
  EXPECT_FLOAT_EQ(header_meter_fraction(std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

// The dim zones and the dim clip light are their colour at 18 %: drawn over
// the meter's black frame they show the colour's channels times 0.18, as a
// premultiplied colour means, whatever form the toolkit takes them in.
TEST(HeaderMeter, DimZonesShowTheirColourAtEighteenPercentOverBlack) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImDrawList dl(ImGui::GetDrawListSharedData());
  dl._ResetForNewFrame();
  dl.PushClipRectFullScreen();
  paint_header_meter(&dl, EditRect{0, 0, 136, 60}, TrackMeterReading{}, true, false);
  std::set<std::array<int, 3>> over_black;
  for (const ImDrawVert& v : dl.VtxBuffer) {
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(v.col);
    if (c.w >= 1.0f) continue;  // the frame
    EXPECT_NEAR(c.w * 255.0f, 46.0f, 0.5f);
    over_black.insert({static_cast<int>(std::lround(c.x * c.w * 255.0f)),
                       static_cast<int>(std::lround(c.y * c.w * 255.0f)),
                       static_cast<int>(std::lround(c.z * c.w * 255.0f))});
  }
  // Green (60, 200, 80), yellow (230, 210, 60) and red (230, 50, 40) at 18 %.
  EXPECT_EQ(over_black, (std::set<std::array<int, 3>>{{11, 36, 14}, {41, 38, 11}, {41, 9, 7}}));
  ImGui::DestroyContext(ctx);
}

TEST(Overview, RunsMergeTouchingClipsOfOneColour) {
  model::Session s = model::default_session();
  s.tracks.clear();
  std::vector<std::uint64_t> id;
  for (int i = 0; i < 4; ++i) id.push_back(*s.add_track(model::TrackKind::Audio, model::ChannelFormat{}, std::nullopt));
  s.tracks[2].hidden = true;
  auto clip = [](std::uint64_t cid, std::int64_t start, std::int64_t len, std::optional<model::Rgb> c = std::nullopt) {
    model::Clip k;
    k.id = cid;
    k.start = start;
    k.length = len;
    k.color = c;
    return k;
  };
  const model::Rgb red{200, 0, 0}, blue{0, 0, 200};
  // Total: content end 520000 + 10 s = 1000000 samples over 1000 points.
  s.tracks[0].playlists[0].clips = {clip(1, 0, 100000, red), clip(2, 100000, 100000, red)};
  s.tracks[1].playlists[0].clips = {clip(3, 0, 100000, red), clip(4, 100000, 100000, blue), clip(5, 300000, 10)};
  s.tracks[2].playlists[0].clips = {clip(6, 0, 520000, red)};
  s.tracks[3].playlists[0].clips = {clip(7, 0, 100000, red), clip(8, 101000, 1000, red)};
  const EditRect inner{0, 0, 1000, 30};
  EXPECT_EQ(overview_total(s), 1000000);
  const auto runs = overview_runs(s, inner);
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_FLOAT_EQ(runs[0].x1, 200.0f);  // two touching red clips: one run
  EXPECT_FLOAT_EQ(runs[0].y1 - runs[0].y0, 9.0f);  // three rows of 10 points
  EXPECT_EQ(runs[2].color, (std::array<std::uint8_t, 3>{0, 0, 200}));
  EXPECT_FLOAT_EQ(runs[3].x1 - runs[3].x0, 1.0f);  // shorter than a point: one point wide
  const auto& c = s.tracks[1].color;
  EXPECT_EQ(runs[3].color, (std::array<std::uint8_t, 3>{c.r, c.g, c.b}));  // the track's colour
  EXPECT_FLOAT_EQ(runs[5].x0, 101.0f);  // a gap opens a new run
  EXPECT_FLOAT_EQ(runs[5].y0, 20.5f);

  // An empty session spans ten seconds; a click in the middle centres there.
  model::Session empty = model::default_session();
  empty.edit.zoom.samples_per_px = 100;
  empty.edit.zoom.scroll = 0;
  EXPECT_EQ(overview_total(empty), 480000);
  // 1200 points of timeline show 120000 samples: a quarter of the strip.
  EXPECT_EQ(overview_scroll_to(empty, inner, 1200, 500), 180000);
  EXPECT_EQ(overview_scroll_to(empty, inner, 1200, 0), 0);
  // Half of the strip visible: the right edge centres the view on the end.
  empty.edit.zoom.samples_per_px = 200;
  EXPECT_EQ(overview_scroll_to(empty, inner, 1200, 1000), 360000);
}

TEST(ZoomToRange, NumbersOfTheDrag) {
  model::Session s = model::default_session();
  s.edit.zoom.samples_per_px = 1000;
  s.edit.zoom.scroll = 0;
  const EditRect tl{0, 0, 1000, 500};
  EXPECT_EQ(zoom_to_range(s, tl, 300, 100), (std::optional<std::pair<double, std::int64_t>>{{200.0, 100000}}));
  EXPECT_EQ(zoom_to_range(s, tl, 100, 100), std::nullopt);
  EXPECT_EQ(zoom_to_range(s, tl, 100, 100.1f), (std::optional<std::pair<double, std::int64_t>>{{0.25, 100000}}));
}

TEST(LayoutSnapshot, JsonForm) {
  EditView v;
  v.timeline = {136, 40, 936, 600};
  v.scroll_y = 12;
  v.content_h = 300;
  v.last_scroll = 48000;
  auto j = edit_layout_to_json(v);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, nlohmann::json::parse(
                    R"({"timeline":[136.0,40.0,800.0,560.0],"rows":[],"scroll_y":12.0,"content_h":300.0,)"
                    R"("zoom_back":null,"follow_hold":false,"last_scroll":48000,"last_follow_to":null})"));
  v.rows = {{7, {136, 40, 936, 128}}};
  v.last_follow_to = 5;
  v.zoom_back = std::numeric_limits<float>::infinity();
  j = edit_layout_to_json(v);
  EXPECT_EQ((*j)["rows"].dump(), "[[7,[136.0,40.0,800.0,88.0]]]");
  EXPECT_TRUE((*j)["zoom_back"].is_null());
  EXPECT_EQ((*j)["last_follow_to"], 5);
}

}  // namespace
}  // namespace edit_timeline_rules_test
}  // namespace ostrel::ui_shell
