/*
 * Checks the value semantics of MIDI records and the repair of their ranges. Equality compares
 * notes and controllers in list order, and a controller kind compares its number just where the
 * kind uses one.
 */
#include "ostrel/model/midi_sequence.hpp"

#include <gtest/gtest.h>

namespace midi_sequence_test {

using namespace ostrel::model;

TEST(MidiSequence, CtrlKindEqualityIgnoresUnusedPayload) {
  EXPECT_EQ(CtrlKind::cc(7), CtrlKind::cc(7));
  EXPECT_NE(CtrlKind::cc(7), CtrlKind::cc(8));
  EXPECT_NE(CtrlKind::cc(7), CtrlKind::poly_pressure(7));
  EXPECT_NE(CtrlKind::poly_pressure(60), CtrlKind::poly_pressure(61));
  EXPECT_EQ((CtrlKind{CtrlKind::Tag::Program, 5}), CtrlKind::program());
  EXPECT_NE(CtrlKind::program(), CtrlKind::pitch_bend());
}

TEST(MidiSequence, ValueEqualityOverListsInOrder) {
  Note a{60, 100, 0, 0, 0, 960};
  Note b{62, 90, 64, 1, 960, 480};
  CtrlEvent bend{0, 0, CtrlKind::pitch_bend(), -8192};
  Sequence s{{a, b}, {bend}};
  Sequence t = s;
  EXPECT_EQ(s, t);
  std::swap(t.notes[0], t.notes[1]);
  EXPECT_NE(s, t);
  t = s;
  t.ctrls[0].value = -8191;
  EXPECT_NE(s, t);
}

TEST(MidiSequence, KindNamesRoundTrip) {
  for (auto tag : {CtrlKind::Tag::Cc, CtrlKind::Tag::PitchBend, CtrlKind::Tag::ChannelPressure,
                   CtrlKind::Tag::PolyPressure, CtrlKind::Tag::Program}) {
    EXPECT_EQ(ctrl_kind_tag_from_name(ctrl_kind_name(tag)), tag);
  }
  EXPECT_FALSE(ctrl_kind_tag_from_name("cc").has_value());
  EXPECT_FALSE(ctrl_kind_tag_from_name("Aftertouch").has_value());
}

TEST(MidiSequence, RangeRepairsTouchOnlyTimesAndLengths) {
  constexpr std::int64_t lim = std::int64_t{1} << 40;
  Sequence s{{{60, 100, 0, 0, -lim - 5, 0}, {61, 1, 2, 3, lim + 1, -5}, {62, 9, 9, 9, -10, lim + 7}},
             {{INT64_MAX, 4, CtrlKind::cc(7), 100}, {-3, 0, CtrlKind::program(), 2}}};
  // Works in place. Ticks are held to -2^40..2^40 and note lengths to 1..2^40: the first note
  // starts at -2^40 - 5 and comes out at -2^40. Lengths of 0 and -5 both become 1, so no note here
  // is left without a length.
  clamp_sequence_ranges(s);
  EXPECT_EQ(s.notes[0], (Note{60, 100, 0, 0, -lim, 1}));
  EXPECT_EQ(s.notes[1], (Note{61, 1, 2, 3, lim, 1}));
  EXPECT_EQ(s.notes[2], (Note{62, 9, 9, 9, -10, lim}));
  EXPECT_EQ(s.ctrls[0].tick, lim);
  EXPECT_EQ(s.ctrls[1].tick, -3);
}
}  // namespace midi_sequence_test
