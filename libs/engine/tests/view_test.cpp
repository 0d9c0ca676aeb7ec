/*
 * Checks the commands that set zoom, scroll, counters, rulers, grid and nudge in the edit state.
 * Plain zoom changes skip the journal, the undo stack and the revision, while counter changes and
 * the zoom toggle are journaled. Out-of-range numbers are mostly clamped, whereas a wrong type is
 * refused, ignored or replaced by a default depending on the command, so the tables pin down each
 * case. The zoom toggle works as a pair of calls: the first saves heights and zoom in the session,
 * the second puts them back and clears the saved state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings_fixture.hpp"

namespace view_test {

using namespace ostrel;
using namespace ostrel::engine;

namespace {

// An insertion point is a selection whose start and end are equal.
Engine engine_with_zoom(double spp, std::int64_t scroll, std::int64_t insertion) {
  model::Session s = model::default_session();
  s.edit.zoom.samples_per_px = spp;
  s.edit.zoom.scroll = scroll;
  s.edit.selection = {insertion, insertion};
  return Engine(std::move(s));
}

const model::ZoomState& zoom(const Engine& e) { return e.session().edit.zoom; }

}  // namespace

TEST(ViewZoom, ClampsAndAnchors) {
  // Zooming in halves the samples per pixel and zooming out doubles them, within 0.25 to 1000000.
  // The anchor column is (insertion - scroll) / spp, and the new scroll is insertion - column *
  // new spp. For 409900 the column is 3999, the last that anchors: 409900 - 3999 * 50 = 209950.
  // With an explicit x of -50 the fixed sample is 100000 - 50 * 1024 = 48800, so the new scroll is
  // 48800 + 50 * 512 = 74400. Only the final scroll is clamped at 0; the fixed sample may be
  // negative, as in the row that ends at 61200 with factor 0.5.
  struct {
    double spp;
    std::int64_t scroll, insertion;
    const char* id;
    Json params;
    double want_spp;
    std::int64_t want_scroll;
  } rows[] = {
      {0.25, 0, 0, "view.zoom_in", {}, 0.25, 0},
      {1000000, 0, 0, "view.zoom_out", {}, 1000000, 0},
      // The insertion point at column 400 stays at column 400.
      {100, 10000, 50000, "view.zoom_in", {}, 50, 30000},
      {100, 10000, 50000, "view.zoom_out", {}, 200, 0},
      // Left of the view, or 4000 columns or more to the right: no anchor.
      {100, 10000, 9999, "view.zoom_in", {}, 50, 10000},
      {100, 10000, 410000, "view.zoom_in", {}, 50, 10000},
      {100, 10000, 409900, "view.zoom_in", {}, 50, 209950},
      // An explicit column holds whatever its value; negative scroll is 0.
      {1024, 100000, 0, "view.zoom_by", {{"factor", 2}, {"x", -50}}, 512, 74400},
      {1024, 0, 0, "view.zoom_by", {{"factor", 2}, {"x", -50}}, 512, 0},
      {1024, 100000, 0, "view.zoom_by", {{"factor", 0.5}, {"x", -50}}, 2048, 151200},
      {1024, 10000, 0, "view.zoom_by", {{"factor", 0.5}, {"x", -50}}, 2048, 61200},
      {1024, 10000, 0, "view.zoom_by", {{"factor", 2}, {"x", 100}}, 512, 61200},
      {1024, 10000, 0, "view.zoom_by", {{"factor", 0.5}, {"x", 100}}, 2048, 0},
      {1024, 0, 0, "view.zoom_by", {{"factor", 4}}, 256, 0},
  };
  for (const auto& row : rows) {
    Engine e = engine_with_zoom(row.spp, row.scroll, row.insertion);
    // Empty braces in a row make a null Json, which is sent as an empty object.
    auto r = e.execute(row.id, row.params.is_null() ? Json::object() : row.params);
    ASSERT_TRUE(r) << row.id << r.error().text();
    EXPECT_EQ(*r, Json({{"samples_per_px", row.want_spp}, {"scroll", row.want_scroll}})) << row.id << row.params;
    EXPECT_TRUE(e.journal().empty());
    EXPECT_TRUE(e.undo_stack().empty());
  }
  Engine e = engine_with_zoom(1024, 0, 0);
  std::uint64_t revision = e.revision();
  ASSERT_TRUE(e.execute("view.zoom_in", Json::object()));
  EXPECT_EQ(e.revision(), revision);  // a view change is no document change
  // A numeric string is refused like zero or a missing factor; there is no default to fall back
  // on.
  for (Json bad : {Json({{"factor", 0}}), Json({{"factor", "2"}}), Json({{"factor", -1}}), Json::object()}) {
    auto r = e.execute("view.zoom_by", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad parameters for `view.zoom_by`: factor must be a positive number");
  }
}

TEST(ViewZoom, SetPresetSelectionFitScrollAndWaveform) {
  Engine e = engine_with_zoom(300, 0, 0);
  // Without a value the zoom goes to 1024, whatever it was before. The next two calls hit the
  // lower and upper limits.
  EXPECT_EQ(*e.execute("view.zoom_set", Json::object()), Json({{"samples_per_px", 1024.0}}));
  EXPECT_EQ(*e.execute("view.zoom_set", {{"samples_per_px", 0.01}}), Json({{"samples_per_px", 0.25}}));
  EXPECT_EQ(*e.execute("view.zoom_set", {{"samples_per_px", 5e9}}), Json({{"samples_per_px", 1000000.0}}));

  // No preset here is an error: numbers beyond the slots land on 16384 or 64, a fraction still
  // picks a slot, and the string `"3"` gives 64 as 0 does.
  struct {
    Json preset;
    double want;
  } presets[] = {{9, 16384}, {2.5, 1024}, {0, 64}, {"3", 64}, {4, 4096}};
  for (const auto& p : presets) {
    EXPECT_EQ(*e.execute("view.zoom_preset", {{"preset", p.preset}}), Json({{"samples_per_px", p.want}})) << p.preset;
  }
  ASSERT_TRUE(e.execute("view.zoom_set", {{"samples_per_px", 300}}));
  // With `store` the current zoom is written into the preset instead of being read from it.
  // Presets count from 1, so preset 3 sits at index 2.
  EXPECT_EQ(*e.execute("view.zoom_preset", {{"preset", 3}, {"store", true}}), Json({{"samples_per_px", 300.0}}));
  EXPECT_EQ(zoom(e).presets[2], 300.0);
  EXPECT_EQ(zoom(e).samples_per_px, 300.0);

  // An empty selection changes nothing; a narrow width counts as 100.
  EXPECT_EQ(*e.execute("view.zoom_to_selection", Json::object()), Json::object());
  EXPECT_EQ(zoom(e).samples_per_px, 300.0);
  model::Session s = model::default_session();
  s.edit.selection = {48000, 96000};
  Engine sel(s);
  // The selection is 48000 samples long, so over 100 columns it needs 480 samples per pixel; the
  // scroll moves to its start.
  ASSERT_TRUE(sel.execute("view.zoom_to_selection", {{"width_px", 10}}));
  EXPECT_EQ(zoom(sel).samples_per_px, 480.0);
  EXPECT_EQ(zoom(sel).scroll, 48000);

  Engine fit = engine_with_zoom(1, 5000, 0);
  // Fitting a session without clips still gives a usable zoom and brings the scroll from 5000 back
  // to 0.
  EXPECT_EQ(*fit.execute("view.zoom_fit", Json::object()), Json::object());
  EXPECT_EQ(zoom(fit).samples_per_px, 1260.0);
  EXPECT_EQ(zoom(fit).scroll, 0);

  Engine sc = engine_with_zoom(100, 500, 0);
  // `to` wins when both are given. A pixel step is scaled by the zoom: 1000 + 50 * 100 = 6000.
  EXPECT_EQ(*sc.execute("view.scroll", {{"to", 1000}, {"by_px", 50}}), Json({{"scroll", 1000}}));
  EXPECT_EQ(*sc.execute("view.scroll", {{"by_px", 50}}), Json({{"scroll", 6000}}));
  EXPECT_EQ(*sc.execute("view.scroll", {{"by_px", -1e12}}), Json({{"scroll", 0}}));
  // The upper limit for the scroll is 2 to the power of 40.
  EXPECT_EQ(*sc.execute("view.scroll", {{"to", 1e15}}), Json({{"scroll", 1099511627776}}));
  EXPECT_EQ(sc.execute("view.scroll", {{"to", "later"}}).error().text(),
            "bad parameters for `view.scroll`: cannot parse position `later`");

  Engine w = engine_with_zoom(100, 0, 0);
  // Runs the command and returns the resulting factor; `at` throws if the answer lacks it.
  auto wave = [&](Json p) { return w.execute("view.waveform_zoom", p)->at("waveform_zoom").get<double>(); };
  ASSERT_TRUE(w.execute("view.waveform_zoom", {{"value", 32}}));
  // Without parameters the factor doubles, from 32 to 64. The second call stays at 64, the upper
  // limit.
  EXPECT_EQ(wave(Json::object()), 64.0);
  EXPECT_EQ(wave(Json::object()), 64.0);
  EXPECT_EQ(wave({{"factor", 0.5}}), 32.0);
  EXPECT_EQ(wave({{"value", 0.1}}), 0.25);
  EXPECT_EQ(wave({{"value", 1e300}}), 1.0);  // not finite as a 32-bit float
  // The string value is passed over, so the factor applies to the 1.0 left by the call before: 1 *
  // 8 = 8.
  EXPECT_EQ(wave({{"value", "3"}, {"factor", 8}}), 8.0);
}

TEST(ViewCounters, MainAndSubCounter) {
  Engine e(model::default_session());
  EXPECT_EQ(*e.execute("view.main_counter", {{"format", "Bars|Beats"}}), Json({{"format", "BarsBeats"}}));
  EXPECT_EQ(*e.execute("view.main_counter", {{"format", "feet_frames"}}), Json({{"format", "FeetFrames"}}));
  // Names are matched strictly enough that `feet_frames` works while `Feet_Frames` does not.
  for (Json bad : {Json({{"format", "Feet_Frames"}}), Json({{"format", 3}}), Json::object()}) {
    EXPECT_EQ(e.execute("view.main_counter", bad).error().text(),
              "bad parameters for `view.main_counter`: unknown format");
  }
  // The refused formats left the last good one in place.
  EXPECT_EQ(e.session().edit.main_counter, timebase::TimeFormat::FeetFrames);
  EXPECT_EQ(*e.execute("view.sub_counter", {{"format", "TIMECODE"}}), Json({{"format", "Timecode"}}));
  // Unlike the main counter, the sub counter takes an unknown format as a request to switch it
  // off, and answers null instead of an error.
  EXPECT_EQ(*e.execute("view.sub_counter", {{"format", "beats"}}), Json({{"format", nullptr}}));
  EXPECT_FALSE(e.session().edit.sub_counter.has_value());
  // Two main and two sub counter changes; the three refused calls add nothing.
  EXPECT_EQ(e.journal().size(), 4u);
}

TEST(ViewRuler, ShowsHidesAndSortsTheTenRulers) {
  model::Session s = model::default_session();
  Engine e(s);
  // The tempo ruler is shown by default, so the first toggle hides it. The second returns it to
  // its sorted place between `min_secs` and `meter`, not to the end.
  EXPECT_EQ(*e.execute("view.ruler", {{"ruler", "tempo"}}), Json({{"ruler", "tempo"}, {"visible", false}}));
  EXPECT_EQ(*e.execute("view.ruler", {{"ruler", "tempo"}}), Json({{"ruler", "tempo"}, {"visible", true}}));
  EXPECT_EQ(e.session().edit.rulers, (std::vector<std::string>{"bars_beats", "min_secs", "tempo", "meter", "markers"}));
  // This command knows ten names only, in exact case. `markers2` is refused here although it has a
  // command of its own.
  for (Json bad : {Json({{"ruler", "Tempo"}}), Json({{"ruler", "markers2"}}), Json::object()}) {
    EXPECT_EQ(e.execute("view.ruler", bad).error().text(), "bad parameters for `view.ruler`: unknown ruler");
  }

  s.edit.rulers.clear();
  Engine order(s);
  // `chords` goes in first, yet showing `bars_beats` afterwards puts it in front, so the order
  // does not depend on the order of calls.
  ASSERT_TRUE(order.execute("view.ruler", {{"ruler", "chords"}}));
  ASSERT_TRUE(order.execute("view.ruler", {{"ruler", "bars_beats"}, {"visible", true}}));
  EXPECT_EQ(order.session().edit.rulers, (std::vector<std::string>{"bars_beats", "chords"}));

  s.edit.rulers = {"markers2", "markers"};
  Engine unknown_first(s);
  // An unlisted name such as `markers2` sorts to the front here, and `markers` comes before `key`.
  // Both differ from the order the separate ruler commands give.
  ASSERT_TRUE(unknown_first.execute("view.ruler", {{"ruler", "key"}}));
  EXPECT_EQ(unknown_first.session().edit.rulers, (std::vector<std::string>{"markers2", "markers", "key"}));
  // Hiding does not sort.
  s.edit.rulers = {"key", "bars_beats", "tempo"};
  Engine hide(s);
  ASSERT_TRUE(hide.execute("view.ruler", {{"ruler", "tempo"}, {"visible", false}}));
  EXPECT_EQ(hide.session().edit.rulers, (std::vector<std::string>{"key", "bars_beats"}));
}

TEST(ViewGrid, GridNudgeAndLines) {
  Engine e(model::default_session());
  EXPECT_EQ(*e.execute("view.grid", {{"value", "1/4"}, {"lines", false}}), Json({{"grid", "1/4 note"}}));
  EXPECT_FALSE(e.session().edit.grid_lines);
  // A `lines` value that is not a bool is passed over, so the lines stay off while the grid still
  // changes.
  EXPECT_EQ(*e.execute("view.grid", {{"value", "1/8t"}, {"lines", "no"}}), Json({{"grid", "1/8 note triplet"}}));
  EXPECT_FALSE(e.session().edit.grid_lines);
  // Toggles without a value, but an explicit value is set as given, so repeating false keeps it
  // false.
  EXPECT_EQ(*e.execute("view.grid_lines", Json::object()), Json({{"value", true}}));
  EXPECT_EQ(*e.execute("view.grid_lines", Json::object()), Json({{"value", false}}));
  EXPECT_EQ(*e.execute("view.grid_lines", {{"value", false}}), Json({{"value", false}}));

  ASSERT_TRUE(e.execute("view.grid", {{"value", "1/16"}}));
  // The rows run in sequence on one engine, each starting where the last ended. A positive step
  // makes the grid coarser: 1/16 goes to 1/8, then -2 passes 1/16 and ends at 1/32. Steps of 100
  // and -100 stop at the ends, 1 bar and 1/64.
  struct {
    Json step;
    const char* label;
  } steps[] = {{1, "1/8 note"}, {-2, "1/32 note"}, {100, "1 bar"}, {-100, "1/64 note"}, {0, "1/64 note"}};
  for (const auto& s : steps) {
    EXPECT_EQ(*e.execute("view.grid", {{"step", s.step}}), Json({{"grid", s.label}})) << s.step;
  }
  std::uint64_t revision = e.revision();
  ASSERT_TRUE(e.execute("view.grid", {{"step", 0}}));
  EXPECT_GT(e.revision(), revision);  // still a change of the session
  // The step must be an integer; 1.0 is a float and fails as if no usable grid value had been
  // given.
  EXPECT_EQ(e.execute("view.grid", {{"step", 1.0}}).error().text(),
            "bad parameters for `view.grid`: unknown grid value");

  EXPECT_EQ(*e.execute("view.nudge", {{"value", {{"frames", 5}}}}), Json({{"nudge", "5 frames"}}));
  // The step stays within the unit of the current nudge: 5 frames goes to 10 frames, and 0.5
  // seconds goes down to 0.1.
  EXPECT_EQ(*e.execute("view.nudge", {{"step", 1}}), Json({{"nudge", "10 frames"}}));
  EXPECT_EQ(*e.execute("view.nudge", {{"value", {{"seconds", 0.5}}}}), Json({{"nudge", "0.500 sec"}}));
  EXPECT_EQ(*e.execute("view.nudge", {{"step", -1}}), Json({{"nudge", "0.100 sec"}}));
  EXPECT_EQ(e.execute("view.nudge", {{"value", "bars"}}).error().text(),
            "bad parameters for `view.nudge`: unknown nudge value");
  EXPECT_EQ(e.session().edit.grid.label(), "1/64 note");  // the grid is the nudge's own
}

TEST(ViewZoomToggle, FitsSelectedTracksAndRestores) {
  model::Session s = model::default_session();
  auto mono = model::ChannelFormat();
  std::uint64_t a = *s.add_track(model::TrackKind::Audio, mono, "A");
  std::uint64_t b = *s.add_track(model::TrackKind::Audio, mono, "B");
  std::uint64_t c = *s.add_track(model::TrackKind::Audio, mono, "C");
  std::uint64_t d = *s.add_track(model::TrackKind::Audio, mono, "D");
  // Tracks differ on purpose: B has a custom height to restore, C is selected but hidden, and D is
  // not selected at all.
  s.track_by_id(b)->height = model::TrackHeight::custom(90);
  s.track_by_id(c)->hidden = true;
  s.track_by_id(c)->height = model::TrackHeight(model::TrackHeight::Kind::Large);
  s.edit.selected_tracks = {c, b, a};
  s.edit.selection = {12000, 24000};
  s.edit.zoom.samples_per_px = 77;
  s.edit.zoom.scroll = 4321;
  Engine e(s);
  EXPECT_EQ(*e.execute("view.zoom_toggle", Json::object()), Json({{"on", true}}));
  const model::Session& on = e.session();
  // Only A and B are both selected and shown, so they share the height equally. C and D keep
  // theirs.
  EXPECT_EQ(on.track_by_id(a)->height, model::TrackHeight::fit(299));
  EXPECT_EQ(on.track_by_id(b)->height, model::TrackHeight::fit(299));
  EXPECT_EQ(on.track_by_id(c)->height, model::TrackHeight(model::TrackHeight::Kind::Large));
  EXPECT_EQ(on.track_by_id(d)->height, model::TrackHeight());
  // The 12000 selected samples at 10 per pixel fill a default width of 1200 columns, with the
  // selection start at the left edge.
  EXPECT_EQ(on.edit.zoom.samples_per_px, 10.0);
  EXPECT_EQ(on.edit.zoom.scroll, 12000);
  ASSERT_TRUE(on.edit.zoom_toggle.has_value());
  // Heights are saved just for the two tracks that were changed.
  EXPECT_EQ(on.edit.zoom_toggle->heights.size(), 2u);

  EXPECT_EQ(*e.execute("view.zoom_toggle", Json::object()), Json({{"on", false}}));
  // Compared with the untouched copy in `s`, so B's custom 90, the zoom of 77 and the scroll of
  // 4321 must all return.
  EXPECT_EQ(e.session().tracks, s.tracks);
  EXPECT_EQ(e.session().edit.zoom, s.edit.zoom);
  EXPECT_FALSE(e.session().edit.zoom_toggle.has_value());
  // Each toggle is journaled, but going back is the second toggle's work and not a matter for
  // undo.
  EXPECT_EQ(e.journal().size(), 2u);
  EXPECT_TRUE(e.undo_stack().empty());

  // A small height gives at least 16 pixels.
  Engine small(s);
  ASSERT_TRUE(small.execute("view.zoom_toggle", {{"height_px", 10}}));
  EXPECT_EQ(small.session().track_by_id(a)->height, model::TrackHeight::fit(16));
}
}  // namespace view_test
