/*
 * Feeds JSON parameters and a current grid value to `parse_grid_value` and compares the optional
 * result with a table. The first test covers absolute values, given as text, as an object or as
 * top-level members; the second covers steps relative to the current value. A usable step is taken
 * first, then `value`, then the top-level members. Input that cannot be read gives an empty
 * result, not the current value.
 */
#include "ostrel/engine/grid_arg.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace grid_arg_test {

using namespace ostrel::engine;
using ostrel::timebase::GridValue;
using ostrel::timebase::NoteValue;

namespace {
// Passed as the current value where a test needs just one. A step starts from it, but it is not a
// fallback for bad input.
const GridValue kSixteenth = GridValue::note_value(NoteValue::Sixteenth);
}

TEST(GridArg, ValuesFromTextAndObjects) {
  // An empty `want` means the input is refused. Numbers outside a unit's range are clamped: frames
  // to 1 to 100000, seconds to 0.00001 to 3600, samples to 1 to 4294967295. Fractional frames are
  // refused, and so is a sample count too large for a signed 64-bit integer, although 10000000000
  // is clamped. A member of the wrong type is passed over, so seconds "x" gives way to frames 4. A
  // present but unreadable `value` or `step` keeps the top-level units from being read.
  struct {
    Json params;
    std::optional<GridValue> want;
  } rows[] = {
      {{{"value", "1/8t"}}, GridValue::note_value(NoteValue::Eighth, false, true)},
      {{{"value", "1/8 triplet"}}, GridValue::note_value(NoteValue::Eighth, false, true)},
      {{{"value", "1/4."}}, GridValue::note_value(NoteValue::Quarter, true, false)},
      {{{"value", "  1 BAR  "}}, GridValue::note_value(NoteValue::Bar)},
      {{{"value", "bar"}}, GridValue::note_value(NoteValue::Bar)},
      {{{"value", "1/1"}}, GridValue::note_value(NoteValue::Bar)},
      {{{"value", "1"}}, GridValue::note_value(NoteValue::Bar)},
      {{{"value", "1/2"}}, GridValue::note_value(NoteValue::Half)},
      {{{"value", "1/16"}}, GridValue::note_value(NoteValue::Sixteenth)},
      {{{"value", "1/32T"}}, GridValue::note_value(NoteValue::ThirtySecond, false, true)},
      {{{"value", "1/64"}}, GridValue::note_value(NoteValue::SixtyFourth)},
      {{{"value", "bars"}}, std::nullopt},
      {{{"value", "1/3"}}, std::nullopt},
      {{{"value", ""}}, std::nullopt},
      {{{"value", "1/4 dotted"}}, std::nullopt},  // the name stops at the "t"
      {{{"value", {{"frames", 0}}}}, GridValue::frames(1)},
      {{{"value", {{"frames", 25}}}}, GridValue::frames(25)},
      {{{"value", {{"frames", 2.5}}}}, std::nullopt},
      {{{"value", {{"frames", 1000000}}}}, GridValue::frames(100000)},
      {{{"value", {{"seconds", 0}}}}, GridValue::seconds_value(0.00001)},
      {{{"value", {{"seconds", 7200}}}}, GridValue::seconds_value(3600)},
      {{{"value", {{"seconds", "x"}, {"frames", 4}}}}, GridValue::frames(4)},
      {{{"value", {{"samples", 10000000000ULL}}}}, GridValue::samples(4294967295)},
      {{{"value", {{"samples", -3}}}}, GridValue::samples(1)},
      {{{"value", {{"samples", 18446744073709551615ULL}}}}, std::nullopt},
      {{{"value", Json::object()}}, std::nullopt},
      {{{"value", 4}}, std::nullopt},
      {{{"value", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({1}), std::nullopt},
      {{{"step", 1.0}}, std::nullopt},
      // Top-level members, as the toolbar's grid and nudge menus send them
      // (decision "Grid and nudge values": read like the members of `value`).
      {{{"seconds", 0.01}}, GridValue::seconds_value(0.01)},
      {{{"seconds", 7200}}, GridValue::seconds_value(3600)},
      {{{"frames", 1}}, GridValue::frames(1)},
      {{{"frames", 0}}, GridValue::frames(1)},
      {{{"samples", 100}}, GridValue::samples(100)},
      {{{"seconds", "x"}, {"frames", 4}}, GridValue::frames(4)},
      {{{"frames", 2.5}}, std::nullopt},
      {{{"value", "1/2"}, {"seconds", 1.0}}, GridValue::note_value(NoteValue::Half)},
      {{{"value", 4}, {"seconds", 1.0}}, std::nullopt},
      {{{"step", 1.0}, {"seconds", 1.0}}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = parse_grid_value(row.params, kSixteenth);
    // Stops the test on a mismatch, so that `row.want` is known to hold a value when it is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.params;
    if (got) {
      EXPECT_EQ(*got, *row.want) << row.params;
      EXPECT_EQ(got->label(), row.want->label()) << row.params;
    }
  }
  // The loop compares one label with another made by the same method, so a wrong wording would
  // match itself. These literals fix the text, including the singular for one frame.
  EXPECT_EQ(parse_grid_value({{"value", "1/8t"}}, kSixteenth)->label(), "1/8 note triplet");
  EXPECT_EQ(parse_grid_value({{"value", "1/4."}}, kSixteenth)->label(), "1/4 note dotted");
  EXPECT_EQ(parse_grid_value({{"value", {{"frames", 0}}}}, kSixteenth)->label(), "1 frame");
  EXPECT_EQ(parse_grid_value({{"value", {{"frames", 25}}}}, kSixteenth)->label(), "25 frames");
}

// Each unit has its own ladder of values, and the current value picks which one is climbed.
// Positive steps lead to larger values: from 1/16, one step up is 1/8 and two down are 1/64.
// Dotted and triplet marks are carried along. A step past either end stops there, and the smallest
// signed integer checks that the index arithmetic does not overflow on the way.
TEST(GridArg, StepsWinOverValueAndStopAtTheLadderEnds) {
  struct {
    GridValue from;
    Json step;
    GridValue want;
  } rows[] = {
      {kSixteenth, 1, GridValue::note_value(NoteValue::Eighth)},
      {kSixteenth, -2, GridValue::note_value(NoteValue::SixtyFourth)},
      {kSixteenth, 100, GridValue::note_value(NoteValue::Bar)},
      {kSixteenth, 0, kSixteenth},
      {GridValue::note_value(NoteValue::Quarter, true, true), 1, GridValue::note_value(NoteValue::Half, true, true)},
      {GridValue::frames(5), 1, GridValue::frames(10)},
      {GridValue::seconds_value(0.5), -1, GridValue::seconds_value(0.1)},
      {GridValue::samples(50), 2, GridValue::samples(1000)},
      {GridValue::samples(50), std::numeric_limits<std::int64_t>::min(), GridValue::samples(1)},
  };
  for (const auto& row : rows) {
    // The same readable `value` goes with every step, so a row that wants something other than a
    // bar fails if `value` is taken first. That includes step 0, which keeps the current value.
    Json params{{"step", row.step}, {"value", "1 bar"}};
    EXPECT_EQ(*parse_grid_value(params, row.from), row.want) << row.step;
  }
  // A step too large for a signed integer is no step.
  EXPECT_EQ(*parse_grid_value({{"step", 18446744073709551615ULL}, {"value", "1/2"}}, kSixteenth),
            GridValue::note_value(NoteValue::Half));
}
}  // namespace grid_arg_test
