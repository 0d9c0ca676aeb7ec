// The Score Editor's placement rules and its picture: pitch to staff,
// ledger lines, heads, stems and flags, the bars and the bounded width.
#include <algorithm>

#include <gtest/gtest.h>

#include "ostrel/model/midi_sequence.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/timebase/tempo_index.hpp"
#include "ostrel/timebase/tempo_map.hpp"
#include "ostrel/ui_shell/score_editor.hpp"
#include "window_frames.hpp"

namespace ostrel::ui_shell {
namespace score_editor_test {
namespace {

TEST(ScoreRules, PitchToStaffPosition) {
  const struct {
    int pitch;
    StaffPlace place;
  } cases[] = {
      {60, {0, false}},  {61, {0, true}},  {59, {-1, false}}, {62, {1, false}},  {64, {2, false}},
      {77, {10, false}}, {57, {-2, false}}, {43, {-10, false}}, {127, {39, false}}, {0, {-35, false}},
      {66, {3, true}},   {70, {5, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(staff_place(c.pitch), c.place) << c.pitch;
}

TEST(ScoreRules, LedgerLines) {
  const struct {
    int pitch;
    std::vector<int> ledgers;
  } cases[] = {
      {60, {0}},       {62, {0}},  {59, {}}, {64, {}}, {81, {12}},  // C4, D4, B3, E4, A5
      {84, {12, 14}},  {40, {-12}}, {36, {-12, -14}},              // C6, E2, C2
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_positions(staff_place(c.pitch).position), c.ledgers) << c.pitch;
}

TEST(ScoreRules, HeadsStemsAndFlags) {
  const struct {
    int position;
    std::int64_t ticks;
    NoteShape shape;
  } cases[] = {
      {2, 960, {false, StemDirection::Up, 0}},    // quarter below the treble middle line
      {2, 480, {false, StemDirection::Up, 1}},    // eighth
      {2, 240, {false, StemDirection::Up, 2}},    // sixteenth
      {2, 1920, {true, StemDirection::Up, 0}},    // half: hollow with a stem
      {2, 3840, {true, StemDirection::None, 0}},  // whole: no stem
      {6, 960, {false, StemDirection::Down, 0}},  // on the middle line: down
      {-6, 960, {false, StemDirection::Down, 0}},
      {-7, 960, {false, StemDirection::Up, 0}},
      {0, 1680, {true, StemDirection::Up, 0}},    // 1.75 quarters is hollow
  };
  for (const auto& c : cases)
    EXPECT_EQ(note_shape(c.position, c.ticks), c.shape) << c.position << " " << c.ticks;
}

timebase::TempoMap map_with_meter(std::uint32_t num, std::uint32_t den) {
  timebase::TempoMap m = timebase::TempoMap::default_map();
  m.meters = {{0, num, den}};
  return m;
}

TEST(ScoreRules, BarsFollowTheMeterFromTheClipStart) {
  const auto four = score_bars(timebase::TempoIndex(map_with_meter(4, 4), 48000), 0, 3840);
  ASSERT_EQ(four.bars.size(), 2u);  // one bar: a line at the start and one at the end
  EXPECT_EQ(four.bars[1].offset, 3840);
  EXPECT_EQ(four.bars[0].number, 1);
  EXPECT_EQ(four.bars[1].number, 2);

  const auto six = score_bars(timebase::TempoIndex(map_with_meter(6, 8), 48000), 0, 6000);
  ASSERT_GE(six.bars.size(), 2u);
  EXPECT_EQ(six.bars[1].offset, 2880);

  // A clip that starts mid-bar starts its first drawn bar there.
  const auto mid = score_bars(timebase::TempoIndex(map_with_meter(4, 4), 48000), 1920, 3840);
  EXPECT_EQ(mid.bars[0].offset, 0);
  EXPECT_EQ(mid.bars[0].number, 1);
  EXPECT_EQ(mid.bars[1].number, 2);
}

TEST(ScoreRules, AVeryLongClipStopsAtTheEndOfBar2000) {
  const std::int64_t huge = std::int64_t{1} << 40;
  const auto bars = score_bars(timebase::TempoIndex(map_with_meter(4, 4), 48000), 0, huge);
  ASSERT_EQ(bars.bars.size(), 2000u);
  EXPECT_EQ(bars.end_ticks, 2000 * 3840);
  const float width = score_painter_width(800, huge, bars.end_ticks);
  EXPECT_FLOAT_EQ(width, 2000 * 3840 * 0.07f + 120);
  EXPECT_LE(width, kScoreMaxWidth);
  // Wide bars are bounded by the point limit instead.
  const auto wide = score_bars(timebase::TempoIndex(map_with_meter(64, 1), 48000), 0, huge);
  EXPECT_EQ(score_painter_width(800, huge, wide.end_ticks), kScoreMaxWidth);
  // A short clip takes at least the available width.
  EXPECT_EQ(score_painter_width(900, 100, 3840), 900.0f);
}

std::size_t count(const GrandStaffPicture& p, ScoreInk ink) {
  return static_cast<std::size_t>(
      std::count_if(p.lines.begin(), p.lines.end(), [&](const ScoreLine& l) { return l.ink == ink; }));
}

TEST(ScorePicture, OneBarClipWithNotes) {
  std::vector<model::Note> notes(3);
  notes[0].pitch = 61;  // C#4: sharp, ledger line, filled head, stem up
  notes[0].length = 960;
  notes[1].pitch = 72;  // C5 eighth at beat 2
  notes[1].start = 960;
  notes[1].length = 480;
  notes[2].pitch = 48;  // C3 whole
  notes[2].start = 0;
  notes[2].length = 3840;
  const GrandStaffPicture p = layout_grand_staff(10, 20, 900, timebase::TempoIndex(map_with_meter(4, 4), 48000), 0, 3840, notes);
  EXPECT_EQ(count(p, ScoreInk::Staff), 10u);
  EXPECT_EQ(count(p, ScoreInk::System), 1u);
  EXPECT_EQ(count(p, ScoreInk::Bar), 2u);
  EXPECT_EQ(count(p, ScoreInk::Ledger), 1u);
  EXPECT_EQ(count(p, ScoreInk::Stem), 2u);
  EXPECT_EQ(count(p, ScoreInk::Flag), 1u);
  ASSERT_EQ(p.heads.size(), 3u);
  const float middle = 20 + 115;
  EXPECT_FLOAT_EQ(p.heads[0].centre[0], 10 + 70);
  EXPECT_FLOAT_EQ(p.heads[0].centre[1], middle);
  EXPECT_FLOAT_EQ(p.heads[1].centre[0], 10 + 70 + 0.07f * 960);
  EXPECT_FLOAT_EQ(p.heads[1].centre[1], middle - 6 * 7);
  EXPECT_TRUE(p.heads[2].hollow);
  EXPECT_EQ(p.bass_clef.size(), 21u);
  // The treble clef is a shape around its G line (the toolkit draws nothing
  // above U+FFFF), from above the staff to below it; no text needs such a
  // character.
  ASSERT_FALSE(p.treble_clef.empty());
  const auto [lo, hi] = std::minmax_element(p.treble_clef.begin(), p.treble_clef.end(),
                                            [](const auto& a, const auto& b) { return a[1] < b[1]; });
  EXPECT_LT((*lo)[1], middle - 6 * 10);
  EXPECT_GT((*hi)[1], middle - 6 * 2);
  for (const auto& t : p.texts)
    EXPECT_TRUE(std::none_of(t.text.begin(), t.text.end(),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xF8) == 0xF0; }));
  // Bar lines sit 8 points before their bar's first column.
  for (const auto& l : p.lines) {
    if (l.ink == ScoreInk::Bar) {
      EXPECT_TRUE(l.a[0] == 10 + 70 - 8 || l.a[0] == 10 + 70 + 0.07f * 3840 - 8);
    }
  }
  const auto sharps = std::count_if(p.texts.begin(), p.texts.end(),
                                    [](const ScoreText& t) { return t.kind == ScoreTextKind::Sharp; });
  EXPECT_EQ(sharps, 1);
}

TEST(ScorePicture, NotesPastTheLastDrawnBarAreSkipped) {
  std::vector<model::Note> notes(2);
  notes[0].pitch = 60;
  notes[0].length = 960;
  notes[1].pitch = 60;
  notes[1].start = std::int64_t{1} << 40;
  notes[1].length = 960;
  const std::int64_t huge = std::int64_t{1} << 41;
  const auto bars = score_bars(timebase::TempoIndex(map_with_meter(4, 4), 48000), 0, huge);
  const float width = score_painter_width(800, huge, bars.end_ticks);
  const GrandStaffPicture p = layout_grand_staff(0, 0, width, timebase::TempoIndex(map_with_meter(4, 4), 48000), 0, huge, notes);
  EXPECT_EQ(p.heads.size(), 1u);
  EXPECT_EQ(p.notes_skipped, 1u);
  EXPECT_EQ(count(p, ScoreInk::Bar), 2000u);
}

TEST(ScoreWindow, DrawsTheSelectedMidiClipInAHeadlessFrame) {
  model::Session s = model::default_session();
  const auto keys = *s.add_track(model::TrackKind::Midi, model::ChannelFormat(), "Keys");
  model::Clip c;
  c.id = *s.new_id();
  c.name = "riff";
  c.start = 0;
  c.length = 96000;  // one 4/4 bar at 120 bpm and 48 kHz
  model::MidiContent midi;
  midi.sequence.notes.push_back(model::Note{60, 100, 0, 0, 0, 960});
  c.content = midi;
  s.track_by_id(keys)->playlists[0].clips.push_back(c);
  s.edit.selected_clips = {c.id};
  test::WindowFrames f(std::move(s));
  f.app.ui_state.show_score = true;
  auto draw = [&] { score_editor_window_ui(f.app); };
  f.frame(draw);
  f.frame(draw);
  EXPECT_TRUE(f.app.ui_state.show_score);
  const auto [start, length] = clip_tick_span(f.app.engine().session(), c);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(length, 3840);
  ImDrawData* data = ImGui::GetDrawData();
  ASSERT_NE(data, nullptr);
  EXPECT_GT(data->TotalVtxCount, 100);
}

}  // namespace
}  // namespace score_editor_test
}  // namespace ostrel::ui_shell
