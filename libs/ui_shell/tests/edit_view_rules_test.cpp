// The Edit view's plain rules: body geometry, row layout and scrolling,
// lane tints and slot labels, fade segment counts, clip gain scale and fader law,
// MIDI bars, Smart tool zones and handles, the GRID button and the menus'
// parameters, panel floating, letterbox and burn-in size.
#include <cmath>

#include <gtest/gtest.h>

#include "ostrel/model/session.hpp"
#include "ostrel/ui_shell/edit_view.hpp"

namespace ostrel::ui_shell {
namespace edit_view_rules_test {
namespace {

using model::EditMode;
using model::FadeShape;
using model::Tool;
using model::TrackHeight;

// The tracks keep their default height, which the layout tests rely on: such a row is 88 points
// tall and takes 89 with the gap below it.
model::Session session_with(int tracks) {
  model::Session s;
  for (int i = 0; i < tracks; ++i) (void)s.add_track(model::TrackKind::Audio, model::ChannelFormat{});
  return s;
}

TEST(EditBodyGeometry, RulerBandColumnStripAndMinimumBody) {
  model::EditState edit;
  edit.rulers = {"bars_beats", "tempo", "markers"};
  // Three plain rulers of 17 points each give 51. The tempo editor's row is taller and adds 56,
  // hence 107 further down.
  EXPECT_FLOAT_EQ(rulers_height(frame_rulers(edit)), 51.0f);
  edit.flags.insert("view.ruler.tempo_editor");
  // The flag puts the editor's row straight after "tempo", not at the end of the band, and leaves
  // edit.rulers itself as it was.
  EXPECT_EQ(frame_rulers(edit), (std::vector<std::string>{"bars_beats", "tempo", "tempo_editor", "markers"}));
  EXPECT_FLOAT_EQ(rulers_height(frame_rulers(edit)), 107.0f);
  edit.rulers = {"bars_beats"};  // no "tempo": the flag adds nothing
  EXPECT_FLOAT_EQ(rulers_height(frame_rulers(edit)), 17.0f);

  const EditRect body{10, 20, 810, 620};
  const auto plain = body_geometry(body, 51, 0, false);
  // Margins come off the body first: left 10 + 136 = 146, right 810 - 12 = 798, bottom 620 - 14 =
  // 606. The top adds 6 points and the 51 of rulers.
  EXPECT_EQ(plain.timeline, (EditRect{146, 20 + 6 + 51, 798, 606}));
  const auto cols = body_geometry(body, 51, 169, true);
  // Showing columns costs a strip 16 points high above the timeline, and their total width of 169
  // pushes its left edge to the right.
  EXPECT_FLOAT_EQ(cols.timeline.top, plain.timeline.top + 16);
  EXPECT_FLOAT_EQ(cols.timeline.left, 10 + 136 + 169);
  EXPECT_EQ(minimum_body_size(51, 169), (std::array<float, 2>{369, 151}));
}

TEST(EditRowLayout, HeightsFoldersPlaylistsAndScrollIntoView) {
  auto s = session_with(4);
  auto& t = s.tracks;
  t[0].height = TrackHeight(TrackHeight::Kind::Small);
  t[1].height = TrackHeight::custom(500);  // clamped to 440
  t[2].height = TrackHeight(TrackHeight::Kind::Micro);
  t[2].view = "playlists";
  t[2].playlists.resize(3);
  // The playlists view adds its lanes to the track's own height, so even a Micro track of 16
  // points grows to 108 with three playlists.
  EXPECT_FLOAT_EQ(track_row_height(t[2]), 16 + 92);
  t[3].folder = t[0].id;  // folder is open: shown
  std::vector<EditRow> rows;
  // Rows stack from the given top of 100 with a gap of 1 point after each. The content height
  // counts the gap after the last row too, so its terms are height + 1.
  float content = layout_rows(s, 0, 500, 100, rows);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FLOAT_EQ(rows[1].rect.top, 100 + 46 + 1);
  EXPECT_FLOAT_EQ(rows[1].rect.bottom, 147 + 440);
  EXPECT_FLOAT_EQ(content, 47 + 441 + 109 + 89);

  t[0].folder_open = false;  // closes the folder above the last track
  // The same vector is passed again: layout_rows refills it instead of appending, so a row hidden
  // by the closed folder does not linger from the first call.
  content = layout_rows(s, 0, 500, 100, rows);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_FLOAT_EQ(content, 47 + 441 + 109);

  float all = 0;
  // The third row starts 47 + 441 = 488 points into the content. A view of 100 can scroll to 597 +
  // 40 - 100 = 537, so the row's top is reached exactly.
  EXPECT_EQ(scroll_y_for_track(s, t[2].id, 100, &all), 47 + 441);
  EXPECT_FLOAT_EQ(all, 597);
  EXPECT_EQ(scroll_y_for_track(s, t[2].id, 400, nullptr), 597 + 40 - 400);  // the range ends first
  EXPECT_EQ(scroll_y_for_track(s, t[3].id, 200, nullptr), std::nullopt);   // inside the closed folder
}

TEST(EditRowLayout, UncoveredSpansAreTheGapsAndTheRoomBelow) {
  using Spans = std::vector<std::pair<float, float>>;
  auto s = session_with(3);
  s.tracks[1].height = TrackHeight::custom(40);
  std::vector<EditRow> rows;
  // Scrolled so the first row starts above the band.
  layout_rows(s, 0, 500, 90.5f, rows);
  // Rows become plain top and bottom pairs, since uncovered_spans knows nothing of tracks and
  // serves clip bodies along a lane as well.
  Spans row_spans;
  for (const auto& r : rows) row_spans.emplace_back(r.rect.top, r.rect.bottom);
  // With the first row at 90.5 the bottoms are 178.5, 219.5 and 308.5. The fractions check that
  // gaps are not rounded to whole points.
  const float b0 = rows[0].rect.bottom, b1 = rows[1].rect.bottom, b2 = rows[2].rect.bottom;
  EXPECT_EQ(uncovered_spans(100, 1000, row_spans), (Spans{{b0, b0 + 1}, {b1, b1 + 1}, {b2, 1000}}));
  // A band inside one row has no gap; one ending at a gap keeps it whole.
  EXPECT_EQ(uncovered_spans(b0 + 2, b1 - 1, row_spans), Spans{});
  // The band ends at 220.5, just where the third row starts, so that row adds no empty span at the
  // end.
  EXPECT_EQ(uncovered_spans(100, b1 + 1, row_spans), (Spans{{b0, b0 + 1}, {b1, b1 + 1}}));
  // Spans below the band do not count; none leave all of it.
  EXPECT_EQ(uncovered_spans(0, 50, row_spans), (Spans{{0, 50}}));
  EXPECT_EQ(uncovered_spans(10, 20, {}), (Spans{{10, 20}}));
  // Clip bodies come in any order, overlap, reach past the lane or are
  // empty.
  EXPECT_EQ(uncovered_spans(0, 100, {{60, 70}, {-5, 10}, {30, 40}, {35, 50}, {80, 80}, {95, 130}}),
            (Spans{{10, 30}, {50, 60}, {70, 95}}));
}

TEST(EditScrolling, VerticalClampAndPixelScrollKeepFractions) {
  // The limit is 1000 + 40 - 300 = 740. For content shorter than the view it would be negative and
  // is held at 0, as the last case shows.
  EXPECT_FLOAT_EQ(clamp_scroll_y(10000, 1000, 300), 740);  // 40 points under the last row
  EXPECT_FLOAT_EQ(clamp_scroll_y(-5, 1000, 300), 0);
  EXPECT_FLOAT_EQ(clamp_scroll_y(50, 100, 300), 0);

  // 0.3 px at 1 spp, five times: the rest adds up to move 1 sample, then 2.
  double carry = 0;
  std::int64_t scroll = 100;
  int moves = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = scroll_by_px(0.3, 1.0, scroll, carry);
    // The carry must be kept even when nothing moved. Otherwise each step of 0.3 would start
    // afresh and the scroll would stay at 100.
    carry = r.carry;
    if (r.to) {
      scroll = *r.to;
      ++moves;
    }
  }
  // The steps total 1.5 samples, yet the scroll moves by 2, because the sum is rounded to the
  // nearest sample: 0.6 moves one and leaves -0.4, and three more steps bring that to 0.5, which
  // moves another.
  EXPECT_EQ(scroll, 101 + 1);
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(scroll_by_px(-50, 10, 100, 0).to, 0);  // clamped at 0
  EXPECT_EQ(scroll_by_px(0.2, 1, 7, 0).to, std::nullopt);

  const auto bar = hscroll_bar(100, 1000, 10, 0, 0, 48000);
  // The extent does not shrink below 30 seconds, 1,440,000 samples at 48000, though 1000 px at 10
  // samples per px show only 10,000.
  EXPECT_DOUBLE_EQ(bar.extent, 30.0 * 48000);
  EXPECT_FLOAT_EQ(bar.thumb_width, 24);  // 10000 / 1.44M < 2 %: 0.02 × 1000 = 20, at least 24
}

TEST(EditLaneServices, TintsSlotsAndMapping) {
  struct Case {
    model::Rgb in;
    bool selected, light;
    std::array<std::uint8_t, 3> body, edge, contrast;
  };
  // In the dark theme a selected lane's body is 0.7 of the track colour and its edge 0.9, so 200
  // gives 140 and 180. The light theme lifts the body towards white, and further when unselected:
  // black becomes 51 or 114.
  const Case cases[] = {
      {{0, 0, 0}, true, true, {51, 51, 51}, {0, 0, 0}, {0, 0, 0}},
      {{0, 0, 0}, false, true, {114, 114, 114}, {0, 0, 0}, {0, 0, 0}},
      {{0, 0, 0}, false, false, {0, 0, 0}, {0, 0, 0}, {89, 89, 89}},
      {{255, 255, 255}, false, false, {86, 86, 86}, {229, 229, 229}, {255, 255, 255}},
      {{200, 100, 10}, true, false, {140, 70, 7}, {180, 90, 9}, {16, 16, 18}},
  };
  for (const auto& c : cases) {
    const auto t = tinted_lane_color(c.in, c.selected, c.light);
    EXPECT_EQ(t.body, c.body) << int(c.in.r) << c.selected << c.light;
    EXPECT_EQ(t.edge, c.edge);
    EXPECT_EQ(t.contrast, c.contrast);
  }
  EXPECT_EQ(slot_label(0), "a");
  EXPECT_EQ(slot_label(25), "z");
  // Letters run out after 26 slots, and from there the label is the index itself in digits.
  EXPECT_EQ(slot_label(26), "26");
  EXPECT_EQ(slot_label(255), "255");
  EXPECT_EQ(slot_rows(15), 0);
  // slot_count takes the result of slot_rows, not a height. The count does not grow steadily with
  // height: 16 gives 5, 70 gives 4 and 88 gives 5 again.
  EXPECT_EQ(slot_count(slot_rows(16)), 5);
  EXPECT_EQ(slot_rows(46), 2);
  EXPECT_EQ(slot_count(slot_rows(70)), 4);
  EXPECT_EQ(slot_count(slot_rows(88)), 5);
  EXPECT_EQ(slot_count(slot_rows(132)), 5);

  // The two functions are inverses but order their arguments differently: lane_x takes scroll,
  // scale, left edge, while lane_sample takes left edge, scroll, scale. Here x is 11345 / 7.5 +
  // 200, and the way back must land on the same sample.
  EXPECT_EQ(lane_sample(lane_x(12345, 1000, 7.5, 200.0), 200.0, 1000, 7.5), 12345);
  EXPECT_EQ(lane_sample(100, 200, 50, 10), 0);  // left of the origin, never negative
}

TEST(EditClipPainting, FadeSegmentsAndGainScale) {
  struct Count {
    float w, h, ppp;
    int n;
  };
  // A wide fade gets one segment per pixel, so 100 at scale 2 gives 200; a narrow, tall one gets
  // more than its width. The count stays within 2 and 4096, and a scale of NaN still yields a
  // usable number.
  for (const Count& c : {Count{10, 40, 1, 42}, Count{1000, 40, 1, 1000}, Count{100, 40, 2, 200},
                         Count{5000, 10, 4, 4096}, Count{0, 0, 1, 2}, Count{3, 200, NAN, 14}}) {
    EXPECT_EQ(fade_curve_segments(0, c.w, c.h, c.ppp), c.n) << c.w << " " << c.ppp;
  }

  // +36 at CT + 3 and -36 at B - 4 (B = 100, H = 80: CB = 99, CT = 19).
  EXPECT_FLOAT_EQ(clip_gain_y(36, 100, 80), 22);
  // Gain beyond the range is drawn at its end: -90 lands where -36 does, at 100 - 4.
  EXPECT_FLOAT_EQ(clip_gain_y(-90, 100, 80), 96);
  EXPECT_EQ(clip_gain_text(3), "+3.0 dB");
  EXPECT_EQ(clip_gain_text(-6.5f), "-6.5 dB");
  EXPECT_EQ(clip_gain_text(0), "+0.0 dB");
}

TEST(EditClipPainting, MidiPitchRangeAndBars) {
  model::Sequence seq;
  EXPECT_EQ(midi_pitch_range(seq), (std::array<int, 2>{48, 24}));
  seq.notes.push_back({60, 100});
  seq.notes.push_back({72, 100});
  // The result is the lowest pitch shown and the span, with 2 semitones of room on both sides: 60
  // - 2 = 58 and 74 - 58 = 16. For pitch 1 the lower end stops at 0, which leaves a span of 3.
  EXPECT_EQ(midi_pitch_range(seq), (std::array<int, 2>{58, 16}));
  seq.notes = {{1, 1}};
  EXPECT_EQ(midi_pitch_range(seq), (std::array<int, 2>{0, 3}));
  // A = 100 - 6 = 94 over a span of 16: half height clamp(5.875, 1.5, 6) / 2.
  const auto bar = midi_bar_y(66, 58, 16, 0, 100);
  EXPECT_FLOAT_EQ(bar[1], 94.0f / 16 / 2);
  // The first value is the bar's centre: pitch 66 lies (66 - 58) / 16 = 0.5 up the 94 usable
  // points, measured from 97, which gives 50.
  EXPECT_FLOAT_EQ(bar[0], 97 - 0.5f * 94);
  EXPECT_FLOAT_EQ(midi_bar_y(60, 0, 255, 0, 20)[1], 0.75f);  // at least 1.5 tall
}

TEST(EditLaneGestures, SmartToolZonesAndHandles) {
  const ClipSpanPx clip{100, 300};
  struct Zone {
    float x, y;
    Tool tool;
  };
  // The trim zones reach less than 6 px in from each edge and win over the halves, so 294.1 trims
  // even at the top. Elsewhere the upper half selects and the lower half, from 50 on, grabs.
  for (const Zone& z : {Zone{105.9f, 80, Tool::Trim}, Zone{106, 20, Tool::Selector}, Zone{106, 80, Tool::Grabber},
                        Zone{294.1f, 20, Tool::Trim}, Zone{200, 49.9f, Tool::Selector}, Zone{200, 50, Tool::Grabber}}) {
    EXPECT_EQ(smart_tool_for(true, z.x, z.y, clip, 0, 100), z.tool) << z.x << "," << z.y;
  }
  EXPECT_EQ(smart_tool_for(false, 105, 80, clip, 0, 100), Tool::Selector);

  EXPECT_EQ(smart_fade_zone(105, 27.9f, clip, 0, 100), FadeSide::In);
  EXPECT_EQ(smart_fade_zone(105, 28, clip, 0, 100), FadeSide::None);
  // The fade zone is 14 px wide, more than the trim zone, and its far limit of 114 is already
  // outside.
  EXPECT_EQ(smart_fade_zone(113.9f, 5, clip, 0, 100), FadeSide::In);
  EXPECT_EQ(smart_fade_zone(114, 5, clip, 0, 100), FadeSide::None);
  EXPECT_EQ(smart_fade_zone(290, 5, clip, 0, 100), FadeSide::Out);
  EXPECT_EQ(smart_fade_zone(100, 5, clip, 0, 100), FadeSide::None);  // strictly inside

  model::Clip c;
  c.start = 0;
  c.length = 1000;
  c.fade_in.len = 100;  // handle at x 10 (10 spp)
  c.fade_out.len = 100; // handle at x 90
  // A handle is hit up to and including 8 px away: 18 - 10 hits, 18.1 misses.
  EXPECT_EQ(fade_handle_hit(c, 18, 9, 1, 0, 500, 100, 0, 10, 0), FadeSide::In);
  EXPECT_EQ(fade_handle_hit(c, 18.1f, 1, 1, 0, 500, 100, 0, 10, 0), FadeSide::None);
  EXPECT_EQ(fade_handle_hit(c, 85, 1, 1, 0, 500, 100, 0, 10, 0), FadeSide::Out);
  c.fade_in.len = c.fade_out.len = 500;  // both at x 50: the fade-in wins a tie
  EXPECT_EQ(fade_handle_hit(c, 50, 1, 1, 0, 500, 100, 0, 10, 0), FadeSide::In);
  EXPECT_EQ(fade_handle_hit(c, 50, 1, 1, 0, 40, 100, 0, 10, 0), FadeSide::None);  // outside the lane

}

TEST(EditClipGainFader, LawRoundTripsAndAnchor) {
  EXPECT_FLOAT_EQ(clip_fader_gain(0.625f), 0);
  EXPECT_FLOAT_EQ(clip_fader_position(0), 0.625f);
  EXPECT_FLOAT_EQ(clip_fader_gain(0), -144);
  // From here up the law is a straight line of 96 dB per unit: -36 + 0.375 × 96 = 0 at 0.625. The
  // lowest quarter of the travel holds the other 108 dB.
  EXPECT_FLOAT_EQ(clip_fader_gain(0.25f), -36);
  EXPECT_FLOAT_EQ(clip_fader_gain(1), 36);
  EXPECT_FLOAT_EQ(clip_fader_gain(NAN), -144);
  EXPECT_FLOAT_EQ(clip_fader_position(NAN), 0);
  EXPECT_FLOAT_EQ(clip_fader_position(100), 1);
  for (float db : {-120.0f, -60.0f, -36.0f, -3.5f, 12.0f})
    EXPECT_NEAR(clip_fader_gain(clip_fader_position(db)), db, 1e-3) << db;
  // 200 px up from -36 dB covers the rest of the range.
  EXPECT_FLOAT_EQ(clip_fader_gain(std::min(clip_fader_position(-36) + 200.0f / 200.0f, 1.0f)), 36);

  const EditRect screen{0, 0, 800, 600};
  // The anchor's y is the track's lower end, set so that the thumb starts under the pointer: 300 +
  // 0.625 × 200 = 425. Near a screen edge it is pushed inwards instead, as 580 + 125 = 705 becomes
  // 590.
  EXPECT_EQ(clip_fader_anchor(300, 300, 0.625f, screen), (std::array<float, 2>{300, 425}));
  EXPECT_EQ(clip_fader_anchor(5, 580, 0.625f, screen), (std::array<float, 2>{26, 590}));
  EXPECT_EQ(clip_fader_anchor(300, 10, 0.1f, screen), (std::array<float, 2>{300, 230}));
}

TEST(EditToolbarAndMenus, GridButtonCycleAndMenuParameters) {
  // Within the two grid modes the button switches to the other one whatever the flag says. From a
  // mode without a grid the flag alone picks which grid mode comes back.
  EXPECT_EQ(grid_button_mode(EditMode::Grid, false), "relative_grid");
  EXPECT_EQ(grid_button_mode(EditMode::GridRelative, true), "grid");
  EXPECT_EQ(grid_button_mode(EditMode::Slip, false), "grid");
  EXPECT_EQ(grid_button_mode(EditMode::Slip, true), "relative_grid");
  EXPECT_EQ(grid_button_mode(EditMode::Shuffle, true), "relative_grid");

  const auto& items = grid_value_menu_items();
  ASSERT_EQ(items.size(), 17u);
  EXPECT_EQ(items[8].label, "1/16t");
  EXPECT_EQ(items[8].params, R"({"value":"1/16t"})");
  EXPECT_TRUE(items[10].params.empty());  // the separator
  // Times are sent under keys of their own, "seconds" or "frames", while note values use "value".
  // The counter menu's params are a bare format name, not JSON.
  EXPECT_EQ(items[14].params, R"({"seconds":1.0})");
  EXPECT_EQ(items[15].params, R"({"frames":1})");
  EXPECT_EQ(main_counter_menu_items()[3].params, "feet_frames");

  model::EditState edit;
  edit.selected_tracks = {7, 3, 5};
  // A menu opened on a selected track acts on the whole selection, in selection order; on another
  // track it acts on that one alone.
  EXPECT_EQ(menu_target_tracks(edit, 3), (std::vector<std::uint64_t>{7, 3, 5}));
  EXPECT_EQ(menu_target_tracks(edit, 4), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(track_view_names(model::TrackKind::Aux).size(), 3u);
  EXPECT_EQ(track_view_names(model::TrackKind::Midi).front(), "notes");
  EXPECT_EQ(track_view_names(model::TrackKind::Audio)[3], "playlists");
}

TEST(EditPanelsAndBodies, FloatClampLetterboxAndBurnIn) {
  const EditRect screen{0, 0, 1000, 800};
  auto p = float_panel_placement(EditRect{900, 100, 1100, 300}, screen);  // at the right edge
  // The panel is offset by 24 points both ways, then held on screen: 924 would run past the edge,
  // so x becomes 1000 - 200 = 800.
  EXPECT_EQ(p.origin, (std::array<float, 2>{800, 124}));
  EXPECT_EQ(p.size, (std::array<float, 2>{200, 200}));
  p = float_panel_placement(EditRect{-10, -10, 2000, 2000}, screen);  // larger than the window
  EXPECT_EQ(p.origin, (std::array<float, 2>{0, 0}));
  EXPECT_EQ(p.size, (std::array<float, 2>{1000, 800}));
  p = float_panel_placement(EditRect{900, 100, 1100, 300}, EditRect{0, 0, 0, 0});  // unusable screen
  EXPECT_EQ(p.origin, (std::array<float, 2>{924, 124}));
  // An infinite side makes the whole screen unusable, so the panel is not cut to the height of 10
  // either.
  p = float_panel_placement(EditRect{900, 100, 1100, 300}, EditRect{0, 0, INFINITY, 10});
  EXPECT_EQ(p.size, (std::array<float, 2>{200, 200}));

  auto near = [](EditRect a, EditRect b) {
    return std::fabs(a.left - b.left) < 1e-3f && std::fabs(a.top - b.top) < 1e-3f &&
           std::fabs(a.right - b.right) < 1e-3f && std::fabs(a.bottom - b.bottom) < 1e-3f;
  };
  // The picture is centred at the largest size that fits: 100 high gives 1600 / 9 wide, 800 / 9 on
  // each side of 200. In the narrow case 160 wide gives 90 high.
  EXPECT_TRUE(near(letterbox(EditRect{0, 0, 400, 100}, 16.0f / 9), EditRect{200 - 800.0f / 9, 0, 200 + 800.0f / 9, 100}));
  EXPECT_TRUE(near(letterbox(EditRect{0, 0, 160, 900}, 16.0f / 9), EditRect{0, 405, 160, 495}));
  EXPECT_FLOAT_EQ(burn_in_font_size(60), 10);
  // The size is a twelfth of the height, 240 / 12 = 20, held between 10 and 36; 60 would give 5
  // and 1000 about 83.
  EXPECT_FLOAT_EQ(burn_in_font_size(240), 20);
  EXPECT_FLOAT_EQ(burn_in_font_size(1000), 36);

}

}  // namespace
}  // namespace edit_view_rules_test
}  // namespace ostrel::ui_shell
