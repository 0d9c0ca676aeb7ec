/*
 * Checks snapping of sample positions to an editing grid whose step is a note length, seconds,
 * video frames or samples. Fixed steps are counted from sample 0, while note steps go through the
 * tempo map and restart at each bar. Most expected values use the default map at 48000 Hz, where
 * 120 bpm and 960 ticks per quarter give 25 samples per tick. Tables pin single results, and one
 * sweep checks how floor and next_line must agree with each other.
 */
#include "ostrel/timebase/grid.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel::timebase {
namespace grid_test {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
const double kNan = std::numeric_limits<double>::quiet_NaN();

GridValue note(NoteValue v, bool dotted = false, bool triplet = false) {
  return GridValue::note_value(v, dotted, triplet);
}

// Dotted multiplies the length by 3/2 and triplet by 2/3, so a quarter of 960 ticks becomes 1440
// or 640, and both together cancel back to 960.
TEST(GridValue, NoteLengths) {
  const TempoMap def = TempoMap::default_map();
  EXPECT_EQ(note_length_ticks(NoteValue::Quarter, true, false, def, 0), 1440);
  EXPECT_EQ(note_length_ticks(NoteValue::Quarter, false, true, def, 0), 640);
  EXPECT_EQ(note_length_ticks(NoteValue::Quarter, true, true, def, 0), 960);
  EXPECT_EQ(note_length_ticks(NoteValue::Bar, false, false, def, 0), 3840);
  EXPECT_EQ(note_length_ticks(NoteValue::SixtyFourth, true, true, def, 0), 60);
  TempoMap seven = def;
  ASSERT_TRUE(seven.set_meter(3840, 7, 8));
  // A bar's length depends on the meter in force at the given tick: 3839 is still in 4/4 with 3840
  // ticks, while 3840 is already in 7/8, with 7 * 480 = 3360.
  EXPECT_EQ(note_length_ticks(NoteValue::Bar, false, false, seven, 3839), 3840);
  EXPECT_EQ(note_length_ticks(NoteValue::Bar, false, false, seven, 3840), 3360);
}

TEST(GridValue, StepSamples) {
  const TempoMap def = TempoMap::default_map();
  // Steps out of range are clamped. Zero or NaN seconds and samples below 1 give one sample, 0
  // frames counts as 1 frame, 10000 seconds is cut to 3600 (172800000 samples) and 5000000 frames
  // to 1000000 (times 1920). One 29.97 frame is 1601.6 samples and rounds to 1602.
  const struct {
    GridValue g;
    FrameRate rate;
    std::int64_t step;
  } cases[] = {
      {note(NoteValue::Quarter), FrameRate::Fps25, 24000},
      {note(NoteValue::Quarter, true), FrameRate::Fps25, 36000},
      {note(NoteValue::Quarter, false, true), FrameRate::Fps25, 16000},
      {note(NoteValue::Bar), FrameRate::Fps25, 96000},
      {GridValue::seconds_value(0.5), FrameRate::Fps25, 24000},
      {GridValue::seconds_value(0.0), FrameRate::Fps25, 1},
      {GridValue::seconds_value(kNan), FrameRate::Fps25, 1},
      {GridValue::seconds_value(10000.0), FrameRate::Fps25, 172800000},
      {GridValue::frames(0), FrameRate::Fps25, 1920},
      {GridValue::frames(1), FrameRate::Fps29_97, 1602},
      {GridValue::frames(5000000), FrameRate::Fps25, 1920000000},
      {GridValue::samples(0), FrameRate::Fps25, 1},
      {GridValue::samples(-5), FrameRate::Fps25, 1},
      {GridValue::samples(480), FrameRate::Fps25, 480},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.g.step_samples(12345, 48000, def, c.rate), c.step) << c.g.label();
  }
  // The note step is the full length from the position, across tempo changes.
  TempoMap slow = def;
  // The quarter starting at 0 straddles this change: 480 ticks at 25 samples make 12000, and 480
  // ticks at 60 bpm, 50 samples each, make 24000.
  ASSERT_TRUE(slow.set_tempo(480, 60.0));
  EXPECT_EQ(note(NoteValue::Quarter).step_samples(0, 48000, slow, FrameRate::Fps25), 12000 + 24000);
}

// One position with its three answers: floor is the last line at or before pos, next is the first
// line strictly after it, and nearest is the closer of the two.
struct LineCase {
  GridValue g;
  FrameRate rate;
  std::int64_t pos;
  std::int64_t floor, next, nearest;
};

TEST(GridValue, FixedGridLines) {
  const TempoMap def = TempoMap::default_map();
  const LineCase cases[] = {
      {GridValue::samples(480), FrameRate::Fps25, 1000, 960, 1440, 960},
      {GridValue::samples(480), FrameRate::Fps25, 960, 960, 1440, 960},
      {GridValue::samples(480), FrameRate::Fps25, -1, -480, 0, 0},
      {GridValue::samples(480), FrameRate::Fps25, 1200, 960, 1440, 960},  // a tie goes to the earlier line
      {GridValue::seconds_value(0.5), FrameRate::Fps25, 30000, 24000, 48000, 24000},
      {GridValue::seconds_value(0.5), FrameRate::Fps25, 36000, 24000, 48000, 24000},
      {GridValue::seconds_value(0.5), FrameRate::Fps25, 36001, 24000, 48000, 48000},
      {GridValue::seconds_value(0.5), FrameRate::Fps25, -1, -24000, 0, 0},
      {GridValue::frames(1), FrameRate::Fps25, 1000, 0, 1920, 1920},
      {GridValue::frames(1), FrameRate::Fps25, 1920, 1920, 3840, 1920},
      {GridValue::frames(1), FrameRate::Fps29_97, 1602, 1602, 3203, 1602},
      {GridValue::frames(1), FrameRate::Fps29_97, 1601, 0, 1602, 1602},
      {GridValue::samples(480), FrameRate::Fps25, kI64Max, 9223372036854775680, kI64Max, kI64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.g.floor(c.pos, 48000, def, c.rate), c.floor) << c.g.label() << " at " << c.pos;
    EXPECT_EQ(c.g.next_line(c.pos, 48000, def, c.rate), c.next) << c.g.label() << " at " << c.pos;
    EXPECT_EQ(c.g.nearest(c.pos, 48000, def, c.rate), c.nearest) << c.g.label() << " at " << c.pos;
  }
  EXPECT_EQ(GridValue::samples(480).index_at(-1, 48000, FrameRate::Fps25), -1);
  EXPECT_EQ(GridValue::frames(2).index_at(3840, 48000, FrameRate::Fps25), 1);
  // A NaN step acts as a one-sample grid, so the index equals the position.
  EXPECT_EQ(GridValue::seconds_value(kNan).index_at(100, 48000, FrameRate::Fps25), 100);
  // Note grids have no fixed spacing to count by, and their index is 0 wherever the position is.
  EXPECT_EQ(note(NoteValue::Quarter).index_at(99999, 48000, FrameRate::Fps25), 0);
  EXPECT_EQ(GridValue::samples(1).index_at(kI64Min, 48000, FrameRate::Fps25), kI64Min);
}

TEST(GridValue, FixedGridInvariantsOverManyPositions) {
  const TempoMap def = TempoMap::default_map();
  // At 44100 Hz the fractional rates give frame lengths that are not whole samples, such as
  // 1471.47 at 29.97, so the gaps between lines vary by one sample. That is where a floor and a
  // next_line computed separately could disagree.
  const GridValue grids[] = {GridValue::seconds_value(0.1), GridValue::seconds_value(1.0 / 3.0),
                             GridValue::frames(1), GridValue::frames(3), GridValue::samples(7)};
  for (const auto& g : grids) {
    for (const FrameRate rate : {FrameRate::Fps23_976, FrameRate::Fps29_97Drop, FrameRate::Fps25}) {
      // A stride of 97 is not a multiple of the grid steps, so positions drift through different
      // offsets inside a cell, on both sides of zero.
      for (std::int64_t pos = -50000; pos < 50000; pos += 97) {
        const std::int64_t f = g.floor(pos, 44100, def, rate);
        const std::int64_t n = g.next_line(pos, 44100, def, rate);
        ASSERT_LE(f, pos);
        ASSERT_GT(n, pos);
        // Together these two checks say that no line lies between f and n: going forward from f
        // reaches n, and going back from just before n reaches f.
        ASSERT_EQ(g.next_line(f, 44100, def, rate), n) << g.label() << " " << pos;
        ASSERT_EQ(g.floor(n - 1, 44100, def, rate), f) << g.label() << " " << pos;
      }
    }
  }
}

TEST(GridValue, NoteGridFollowsBars) {
  TempoMap seven = TempoMap::default_map();
  ASSERT_TRUE(seven.set_meter(0, 7, 8));
  const GridValue q = note(NoteValue::Quarter);
  // A 7/8 bar has 3360 ticks, or 84000 samples, so its quarter lines are 0, 24000, 48000 and
  // 72000, and the last cell is only half a quarter long.
  EXPECT_EQ(q.floor(75000, 48000, seven, FrameRate::Fps25), 72000);
  EXPECT_EQ(q.next_line(72000, 48000, seven, FrameRate::Fps25), 84000);  // the next bar, not 96000
  EXPECT_EQ(q.floor(84000, 48000, seven, FrameRate::Fps25), 84000);
  EXPECT_EQ(q.floor(83999, 48000, seven, FrameRate::Fps25), 72000);

  // A meter change inside a bar restarts the grid at the change.
  TempoMap m = TempoMap::default_map();
  // The event is pushed directly because set_meter would move it back to the start of its bar, and
  // this case needs a change at tick 4000, sample 100000, inside a bar.
  m.meters.push_back({4000, 3, 4});
  EXPECT_EQ(q.floor(tick_to_sample(m, 4000 + 959, 48000), 48000, m, FrameRate::Fps25), 100000);
  EXPECT_EQ(q.floor(tick_to_sample(m, 3999, 48000), 48000, m, FrameRate::Fps25), 96000);
  EXPECT_EQ(q.next_line(96000, 48000, m, FrameRate::Fps25), 100000);

  const TempoMap def = TempoMap::default_map();
  EXPECT_EQ(q.floor(-1, 48000, def, FrameRate::Fps25), -24000);
  EXPECT_EQ(q.floor(23999, 48000, def, FrameRate::Fps25), 0);
  // Exactly halfway goes to the earlier line, and one sample more goes to the later one.
  EXPECT_EQ(q.nearest(12000, 48000, def, FrameRate::Fps25), 0);
  EXPECT_EQ(q.nearest(12001, 48000, def, FrameRate::Fps25), 24000);
  EXPECT_EQ(note(NoteValue::Bar).floor(100000, 48000, def, FrameRate::Fps25), 96000);
  // A triplet eighth is 480 * 2 / 3 = 320 ticks, or 8000 samples, so 72005 falls back to 72000.
  EXPECT_EQ(note(NoteValue::Eighth, false, true).floor(48000 + 8000 * 3 + 5, 48000, def, FrameRate::Fps25), 72000);

  // At 44100 Hz a tick is 22.97 samples: positions just before a line floor to the previous one.
  const std::int64_t line = tick_to_sample(def, 960, 44100);
  EXPECT_EQ(q.floor(line, 44100, def, FrameRate::Fps25), line);
  // Sample 22049 is tick 959.96. Rounding it to the nearest tick would give 960 and return a line
  // that lies after the position.
  EXPECT_EQ(q.floor(line - 1, 44100, def, FrameRate::Fps25), 0);
}

TEST(GridValue, Labels) {
  // Labels are matched as exact text: seconds show three decimals, frames have a singular form
  // while samples keep the plural for 1, and dotted is written before triplet.
  const struct {
    GridValue g;
    const char* label;
  } cases[] = {
      {GridValue::seconds_value(0.5), "0.500 sec"},   {GridValue::seconds_value(kNan), "NaN sec"},
      {GridValue::frames(1), "1 frame"},              {GridValue::frames(2), "2 frames"},
      {GridValue::frames(0), "0 frames"},             {GridValue::samples(1), "1 samples"},
      {note(NoteValue::Quarter), "1/4 note"},         {note(NoteValue::Eighth, true, true), "1/8 note dotted triplet"},
      {note(NoteValue::Bar, false, true), "1 bar triplet"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.g.label(), c.label);
}

TEST(GridValue, Resize) {
  // Resizing moves to the next preset strictly beyond the current value in the asked direction and
  // stops at the ends. A value off the presets lands on its neighbour, so 480 samples goes to 100
  // or 1000, and 25 seconds made finer goes to 10. Notes change their length but keep the dotted
  // and triplet flags.
  const struct {
    GridValue g;
    bool coarser;
    GridValue result;
  } cases[] = {
      {GridValue::seconds_value(0.5), false, GridValue::seconds_value(0.1)},
      {GridValue::seconds_value(0.5), true, GridValue::seconds_value(1.0)},
      {GridValue::seconds_value(10.0), true, GridValue::seconds_value(10.0)},
      {GridValue::seconds_value(0.001), false, GridValue::seconds_value(0.001)},
      {GridValue::seconds_value(25.0), false, GridValue::seconds_value(10.0)},
      {GridValue::seconds_value(0.0), true, GridValue::seconds_value(0.001)},
      {GridValue::frames(5), false, GridValue::frames(1)},
      {GridValue::frames(5), true, GridValue::frames(10)},
      {GridValue::frames(100), true, GridValue::frames(100)},
      {GridValue::frames(1), false, GridValue::frames(1)},
      {GridValue::frames(-3), true, GridValue::frames(1)},
      {GridValue::samples(480), false, GridValue::samples(100)},
      {GridValue::samples(480), true, GridValue::samples(1000)},
      {GridValue::samples(50000), true, GridValue::samples(100000)},
      {GridValue::samples(100000), true, GridValue::samples(100000)},
      {GridValue::samples(200000), false, GridValue::samples(100000)},
      {note(NoteValue::Bar), true, note(NoteValue::Bar)},
      {note(NoteValue::SixtyFourth), false, note(NoteValue::SixtyFourth)},
      {note(NoteValue::Quarter, true), false, note(NoteValue::Eighth, true)},
      {note(NoteValue::Half, false, true), true, note(NoteValue::Bar, false, true)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.g.resize(c.coarser), c.result) << c.g.label() << " " << c.coarser;
  const GridValue nan = GridValue::seconds_value(kNan).resize(true);
  // NaN stays NaN through a resize. It cannot go in the table above, since it does not compare
  // equal to itself.
  EXPECT_TRUE(std::isnan(nan.seconds));
}

TEST(GridValue, EqualityComparesTheVariantPayloadOnly) {
  GridValue a = GridValue::samples(480);
  GridValue b = GridValue::samples(480);
  // These two fields mean nothing for a samples grid, so changing them must not break equality.
  b.seconds = 3.0;
  b.dotted = true;
  EXPECT_EQ(a, b);
  EXPECT_NE(GridValue::samples(480), GridValue::frames(480));
  EXPECT_NE(note(NoteValue::Quarter), note(NoteValue::Quarter, true));
  EXPECT_EQ(note_value_from_name("ThirtySecond"), NoteValue::ThirtySecond);
  // Name lookup is case-sensitive and returns an empty result for an unknown name.
  EXPECT_FALSE(note_value_from_name("quarter"));
}

}  // namespace
}  // namespace grid_test
}  // namespace ostrel::timebase
