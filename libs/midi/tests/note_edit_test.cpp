/*
 * Runs the note edits on small hand-built lists and compares the result with worked values:
 * durations, quantized starts, velocities, duplicate removal, the split by pitch and the integer
 * sort. A test builds its notes with the local helper, applies an edit and then looks at the
 * fields that edit may touch. The tests share no state, so they can run in any order. Extreme
 * integers and non-finite factors have cases of their own, because the edits must saturate or
 * leave the input alone there instead of wrapping around.
 */
#include "ostrel/midi/note_edit.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace note_edit_test {

using namespace ostrel::midi;
using ostrel::model::CtrlEvent;
using ostrel::model::CtrlKind;
using ostrel::model::Note;
using ostrel::model::Sequence;

namespace {

// Start and length come first since the tests vary them most. Note itself stores pitch, velocity,
// release, channel, start and length, so the arguments are reordered here and release stays 0.
Note note(std::int64_t start, std::int64_t length, std::uint8_t pitch = 60, std::uint8_t channel = 0,
          std::uint8_t velocity = 100) {
  return Note{pitch, velocity, 0, channel, start, length};
}

std::vector<std::int64_t> lengths(const std::vector<Note>& notes) {
  std::vector<std::int64_t> out;
  for (const Note& n : notes) out.push_back(n.length);
  return out;
}

std::vector<std::int64_t> starts(const std::vector<Note>& notes) {
  std::vector<std::int64_t> out;
  for (const Note& n : notes) out.push_back(n.start);
  return out;
}

}  // namespace

TEST(NoteDurations, SetAddScale) {
  std::vector<Note> ns = {note(0, 100), note(10, 5)};
  // A length of 0 is raised to 1, the shortest length an edit may produce.
  change_note_durations(ns, DurationChange::set(0));
  EXPECT_EQ(lengths(ns), (std::vector<std::int64_t>{1, 1}));

  ns = {note(0, 100)};
  change_note_durations(ns, DurationChange::add(-1000));
  EXPECT_EQ(ns[0].length, 1);
  // The plain sum would overflow by 9, so the result has to stop at the largest value.
  ns = {note(0, std::numeric_limits<std::int64_t>::max() - 1)};
  change_note_durations(ns, DurationChange::add(10));
  EXPECT_EQ(ns[0].length, std::numeric_limits<std::int64_t>::max());

  ns = {note(0, 3), note(0, 5)};
  change_note_durations(ns, DurationChange::scale(0.5f));
  EXPECT_EQ(lengths(ns), (std::vector<std::int64_t>{2, 3}));  // halves away from zero

  // A factor that is not finite skips the whole edit: even the length of -4 stays as it is and is
  // not raised to 1.
  for (float f : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    ns = {note(0, 3), note(0, -4)};
    change_note_durations(ns, DurationChange::scale(f));
    EXPECT_EQ(lengths(ns), (std::vector<std::int64_t>{3, -4}));
  }
  // This factor is finite, but the product is far beyond 64 bits and must saturate.
  ns = {note(0, std::numeric_limits<std::int64_t>::max())};
  change_note_durations(ns, DurationChange::scale(3e38f));
  EXPECT_EQ(ns[0].length, std::numeric_limits<std::int64_t>::max());
}

TEST(NoteDurations, LegatoEndsChordsTogether) {
  // Legato stretches a note to the next later start, less the gap: 480 - 0 - 20 = 460. Both notes
  // at 0 get the same end, and the note that ends them has another pitch and channel, so neither
  // limits the search. The last note has no successor and keeps 77.
  std::vector<Note> ns = {note(0, 10), note(0, 500, 64), note(480, 77, 67, 3)};
  auto copy = ns;
  change_note_durations(copy, DurationChange::legato(0));
  EXPECT_EQ(lengths(copy), (std::vector<std::int64_t>{480, 480, 77}));
  copy = ns;
  change_note_durations(copy, DurationChange::legato(20));
  EXPECT_EQ(lengths(copy), (std::vector<std::int64_t>{460, 460, 77}));
  copy = ns;
  // 480 - 1000 is negative, so the chord falls back to length 1.
  change_note_durations(copy, DurationChange::legato(1000));
  EXPECT_EQ(lengths(copy), (std::vector<std::int64_t>{1, 1, 77}));

  std::vector<Note> one = {note(5, 33)};
  change_note_durations(one, DurationChange::legato(0));
  EXPECT_EQ(one[0].length, 33);
}

TEST(Quantize, MovesStartsToNearestSwungLine) {
  struct Case {
    std::int64_t grid;
    float strength, swing;
    std::int64_t start, expected;
  };
  // A tie goes to the earlier line: 120 moves to 0 and -120 to -240. Swing delays every second
  // line by up to a third of the grid, so full swing puts 240 at 320 and half swing at 280.
  // Strength 0.5 moves 250 half the way to 240, giving 245. A NaN strength changes nothing, while
  // a NaN swing counts as 0. In the last case the nearest line lies below the smallest integer, so
  // the start stays at that limit.
  const Case cases[] = {
      {240, 1, 0, 100, 0},   {240, 1, 0, 119, 0},   {240, 1, 0, 120, 0},    {240, 1, 0, 121, 240},
      {240, 1, 1, 250, 320}, {240, 1, 1, 470, 480}, {240, 1, 1, 0, 0},      {240, 1, 0.5f, 200, 280},
      {240, 0.5f, 0, 250, 245}, {240, 0, 0, 250, 250}, {0, 1, 0, 250, 250}, {-5, 1, 0, 250, 250},
      {240, 1, 0, -100, 0},  {240, 1, 0, -121, -240}, {240, 1, 0, -120, -240},
      {240, 2, 0, 250, 240},  // strength clamped to 1
      {240, std::nanf(""), 0, 250, 250}, {240, 1, std::nanf(""), 250, 240},
      {1, 1, 0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {1000, 1, 0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    std::vector<Note> ns = {note(c.start, 100)};
    quantize_notes(ns, {c.grid, c.strength, c.swing});
    EXPECT_EQ(ns[0].start, c.expected) << "grid " << c.grid << " strength " << c.strength << " swing " << c.swing
                                       << " start " << c.start;
  }
}

TEST(Quantize, KeepsLengthsAtLeastOne) {
  // Moving a start carries the length along unchanged, except that 0 becomes 1.
  std::vector<Note> ns = {note(250, 100), note(10, 0)};
  quantize_notes(ns, {240, 1, 0});
  EXPECT_EQ(starts(ns), (std::vector<std::int64_t>{240, 0}));
  EXPECT_EQ(lengths(ns), (std::vector<std::int64_t>{100, 1}));
}

TEST(Velocities, AllChangesClampInto1To127) {
  struct Case {
    VelocityChange change;
    std::uint8_t before, after;
  };
  // The limits may come in either order: (100, 60) still means 60 to 100. Scaling rounds halves
  // up, 3 * 1.5 = 4.5 to 5. A NaN factor leaves even the out-of-range 200 alone.
  const Case cases[] = {
      {VelocityChange::set(0), 50, 1},         {VelocityChange::set(200), 50, 127},
      {VelocityChange::add(10), 120, 127},     {VelocityChange::add(-200), 120, 1},
      {VelocityChange::limit(100, 60), 30, 60}, {VelocityChange::limit(100, 60), 120, 100},
      {VelocityChange::limit(100, 60), 80, 80}, {VelocityChange::scale(1.5f), 100, 127},
      {VelocityChange::scale(1.5f), 3, 5},     {VelocityChange::scale(0.0f), 90, 1},
      {VelocityChange::add(std::numeric_limits<std::int32_t>::min()), 127, 1},
      {VelocityChange::scale(std::nanf("")), 200, 200},  // nothing changes
  };
  for (const Case& c : cases) {
    std::vector<Note> ns = {note(0, 1, 60, 0, c.before)};
    change_note_velocities(ns, c.change);
    EXPECT_EQ(ns[0].velocity, c.after) << "kind " << static_cast<int>(c.change.kind) << " before " << int(c.before);
  }
}

TEST(RemoveDuplicates, KeepsLongestNoteAndLastControllerValue) {
  Sequence s;
  // Notes are duplicates when start, pitch and channel agree; velocity does not count, so the last
  // note belongs to the first group. That group of four loses three, while the notes on channel 1
  // and at tick 10 stay.
  s.notes = {note(0, 100), note(0, 300), note(0, 200), note(0, 50, 60, 1), note(10, 5, 60), note(0, 300, 60, 0, 7)};
  s.ctrls = {
      {0, 0, CtrlKind::cc(7), 90},       {0, 0, CtrlKind::cc(10), 64},    {0, 0, CtrlKind::cc(7), 100},
      {0, 0, CtrlKind::pitch_bend(), 5}, {0, 1, CtrlKind::pitch_bend(), 6}, {0, 2, CtrlKind::program(), 1},
      {0, 2, CtrlKind::program(), 2},    {5, 0, CtrlKind::cc(7), 1},      {0, 0, CtrlKind::poly_pressure(60), 3},
      {0, 0, CtrlKind::poly_pressure(61), 4},
  };
  const std::uint64_t removed = remove_duplicate_events(s);
  EXPECT_EQ(removed, 3u + 2u);
  ASSERT_EQ(s.notes.size(), 3u);
  EXPECT_EQ(s.notes[0], note(0, 300));  // the first of the two longest
  EXPECT_EQ(s.notes[1], note(0, 50, 60, 1));
  EXPECT_EQ(s.notes[2], note(10, 5, 60));
  // The surviving cc 7 has the later value 100 but stands before cc 10, and the event at tick 5
  // moves to the end. Channel and controller number separate events, so both bends and both poly
  // pressures remain.
  const std::vector<CtrlEvent> expected = {
      {0, 0, CtrlKind::cc(7), 100},      {0, 0, CtrlKind::cc(10), 64},     {0, 0, CtrlKind::pitch_bend(), 5},
      {0, 1, CtrlKind::pitch_bend(), 6}, {0, 2, CtrlKind::program(), 2},   {0, 0, CtrlKind::poly_pressure(60), 3},
      {0, 0, CtrlKind::poly_pressure(61), 4}, {5, 0, CtrlKind::cc(7), 1},
  };
  EXPECT_EQ(s.ctrls, expected);

  Sequence empty;
  EXPECT_EQ(remove_duplicate_events(empty), 0u);
}

TEST(PartitionAndSort, SplitsInclusiveRangeInOrder) {
  std::vector<Note> ns = {note(0, 1, 61), note(1, 1, 48), note(2, 1, 47), note(3, 1, 60)};
  auto [inside, outside] = partition_notes_by_pitch(ns, 48, 60);
  EXPECT_EQ(inside, (std::vector<Note>{note(1, 1, 48), note(3, 1, 60)}));
  EXPECT_EQ(outside, (std::vector<Note>{note(0, 1, 61), note(2, 1, 47)}));
  // Reversed bounds are not swapped here, unlike the velocity limits: nothing is inside.
  auto [none, all] = partition_notes_by_pitch(ns, 70, 10);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all, ns);

  // The smallest integer would break a comparison done by subtraction; equal values must both
  // survive.
  std::vector<std::int64_t> pos = {5, -3, std::numeric_limits<std::int64_t>::min(), 5, 0};
  sort_unstable_i64(pos);
  EXPECT_EQ(pos, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), -3, 0, 5, 5}));
}
}  // namespace note_edit_test
