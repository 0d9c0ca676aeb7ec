/*
 * Pins down how automation parameters and modes are parsed, labelled and compared, and how a lane
 * edits and reads its points. Most tests run a table of cases through one call and print the
 * failing case's text or name. The lane tests cover the whole life of a curve: setting points,
 * reading between them, overwriting or removing a span, and thinning. Extreme positions, NaN and
 * infinities appear throughout, because a lane has to stay finite and ordered under them.
 */
#include "ostrel/model/automation.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel::model {
namespace automation_test {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

using Points = std::vector<AutomationPoint>;

// Stores the points as given, without the clamping and ordering of set_point, so a test can start
// from points that share a position.
AutomationLane lane(AutoParam param, Points points = {}) { return AutomationLane{std::move(param), std::move(points), true}; }

// Text is trimmed, Unicode white space included, and case is ignored. Pans count from 1 in text
// but from 0 in the slot, so "PAN2" is slot 1. Sends take a letter or a number that already counts
// from 0, so "send_b_level" and "send_1_level" are both slot 1, and 255 is the highest. A plugin
// name starts after the second colon, may be empty or contain colons, and is lowered.
TEST(AutoParam, ParseTable) {
  const struct {
    const char* text;
    std::optional<AutoParam> param;
  } cases[] = {
      {"  Volume ", AutoParam::volume()},
      {"vol", AutoParam::volume()},
      {"\u00a0VOL\u3000", AutoParam::volume()},
      {"pan", AutoParam::pan(0)},
      {"Pan1", AutoParam::pan(0)},
      {"PAN2", AutoParam::pan(1)},
      {"pan3", std::nullopt},
      {"pan 2", std::nullopt},
      {"mute", AutoParam::mute()},
      {"send_b_level", AutoParam::send_level(1)},
      {"send_1_level", AutoParam::send_level(1)},
      {"SEND_Z_MUTE", AutoParam::send_mute(25)},
      {"send_10_pan", AutoParam::send_pan(10)},
      {"send_+255_pan", AutoParam::send_pan(255)},
      {"send_256_mute", std::nullopt},
      {"send_-1_mute", std::nullopt},
      {"send_a", std::nullopt},
      {"send__level", std::nullopt},
      {"send_a_volume", std::nullopt},
      {"send_", std::nullopt},
      {"plugin:a:Gain", AutoParam::plugin(0, "gain")},
      {"plugin:3:", AutoParam::plugin(3, "")},
      {"plugin:12:x:y", AutoParam::plugin(12, "x:y")},
      {"plugin:a", std::nullopt},
      {"plugin::gain", std::nullopt},
      {"plugin:", std::nullopt},
      {"", std::nullopt},
      {"volume2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoParam::parse(c.text), c.param) << "`" << c.text << "`";
}

// Labels show slots as letters and stop at Z, so send slot 30 reads "send Z level". The first pan
// has no number and the second is "pan 2". Plugin and trim parameters span the whole finite float
// range, while the others have fixed limits.
TEST(AutoParam, LabelsRangesAndEquality) {
  const struct {
    AutoParam p;
    const char* label;
    float lo, hi;
  } cases[] = {
      {AutoParam::volume(), "volume", -144.0f, 12.0f},
      {AutoParam::pan(0), "pan", -1.0f, 1.0f},
      {AutoParam::pan(1), "pan 2", -1.0f, 1.0f},
      {AutoParam::mute(), "mute", 0.0f, 1.0f},
      {AutoParam::send_level(30), "send Z level", -144.0f, 12.0f},
      {AutoParam::send_pan(2), "send C pan", -1.0f, 1.0f},
      {AutoParam::send_mute(0), "send A mute", 0.0f, 1.0f},
      {AutoParam::plugin(0, "cutoff"), "insert A cutoff", -3.4028235e38f, 3.4028235e38f},
      {AutoParam::trim(), "insert Z trim", -3.4028235e38f, 3.4028235e38f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.label(), c.label);
    EXPECT_EQ(c.p.min_value(), c.lo) << c.label;
    EXPECT_EQ(c.p.max_value(), c.hi) << c.label;
  }
  // Payloads a variant does not carry play no part.
  AutoParam v = AutoParam::volume();
  v.slot = 9;
  v.param = "x";
  EXPECT_EQ(v, AutoParam::volume());
  EXPECT_NE(AutoParam::pan(0), AutoParam::pan(1));
  EXPECT_NE(AutoParam::send_level(1), AutoParam::send_pan(1));
  // Parameter names compare with case, so text that went through parse, which lowers them, does
  // not equal a mixed-case name.
  EXPECT_NE(AutoParam::plugin(0, "gain"), AutoParam::plugin(0, "Gain"));
  EXPECT_NE(AutoParam::plugin(0, "gain"), AutoParam::plugin(1, "gain"));
  EXPECT_EQ(auto_param_tag_from_name("SendLevel"), AutoParam::Tag::SendLevel);
  // Tag names, unlike parameter text, must match case exactly.
  EXPECT_FALSE(auto_param_tag_from_name("sendlevel"));
}

// Case and the separator are free for the combined mode: a slash, an underscore or nothing. Spaces
// are not, neither around the word nor as the separator, which differs from AutoParam::parse.
TEST(AutomationMode, Parse) {
  const struct {
    const char* text;
    std::optional<AutomationMode> mode;
  } cases[] = {
      {"Touch/Latch", AutomationMode::TouchLatch}, {"TOUCH_LATCH", AutomationMode::TouchLatch},
      {"touchlatch", AutomationMode::TouchLatch},  {"off", AutomationMode::Off},
      {"READ", AutomationMode::Read},              {"Trim", AutomationMode::Trim},
      {" read", std::nullopt},                     {"", std::nullopt},
      {"touch latch", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_automation_mode(c.text), c.mode) << "`" << c.text << "`";
  // Each mode must survive a round trip through its name and its label, so a label the parser
  // cannot read fails here.
  for (std::size_t i = 0; i < kAutomationModeCount; ++i) {
    const auto m = static_cast<AutomationMode>(i);
    EXPECT_EQ(automation_mode_from_name(automation_mode_name(m)), m);
    EXPECT_EQ(parse_automation_mode(automation_mode_label(m)), m);
  }
}

// Points are set out of order on purpose; the lane must still end up sorted by position. Values
// outside the volume range go to the nearest limit, infinities included, and NaN becomes 0: 20 is
// stored as 12, and -200 as -144.
TEST(AutomationLane, SetPointClampsAndKeepsOrder) {
  AutomationLane vol = lane(AutoParam::volume());
  vol.set_point(100, 20.0f);
  vol.set_point(0, -200.0f);
  vol.set_point(50, kNan);
  vol.set_point(-5, -kInf);
  EXPECT_EQ(vol.points, (Points{{-5, -144.0f}, {0, -144.0f}, {50, 0.0f}, {100, 12.0f}}));
  vol.set_point(50, 3.0f);  // replaces, count unchanged
  EXPECT_EQ(vol.points.size(), 4u);
  EXPECT_EQ(vol.points[2], (AutomationPoint{50, 3.0f}));

  AutomationLane plug = lane(AutoParam::plugin(0, "gain"));
  // Infinity must not be stored even where the range is the widest possible, so it becomes the
  // largest finite float.
  plug.set_point(0, kInf);
  plug.set_point(1, -kInf);
  plug.set_point(2, kNan);
  EXPECT_EQ(plug.points, (Points{{0, 3.4028235e38f}, {1, -3.4028235e38f}, {2, 0.0f}}));

  AutomationLane pan = lane(AutoParam::pan(0));
  pan.set_point(0, kNan);  // 0 lies inside the pan range anyway
  pan.set_point(1, 5.0f);
  EXPECT_EQ(pan.points, (Points{{0, 0.0f}, {1, 1.0f}}));
}

TEST(AutomationLane, ValueAt) {
  const AutomationLane empty = lane(AutoParam::volume());
  // The second argument is the fallback, returned when the lane has no points. With one point,
  // that point's value holds everywhere and the fallback is ignored.
  EXPECT_EQ(empty.value_at(5, -7.0f), -7.0f);
  const AutomationLane one = lane(AutoParam::volume(), {{100, 3.0f}});
  EXPECT_EQ(one.value_at(-1000, 0.0f), 3.0f);
  EXPECT_EQ(one.value_at(1000, 0.0f), 3.0f);
  // Outside the points the nearest end value holds. Between them the value is linear: at 175,
  // three quarters of the way from 1 to -1, it is 1 - 0.75 * 2 = -0.5.
  const AutomationLane ramp = lane(AutoParam::volume(), {{0, 0.0f}, {100, 1.0f}, {200, -1.0f}});
  const struct {
    std::int64_t at;
    float value;
  } cases[] = {{kI64Min, 0.0f}, {-1, 0.0f}, {0, 0.0f}, {50, 0.5f}, {100, 1.0f}, {150, 0.0f}, {175, -0.5f},
               {200, -1.0f}, {kI64Max, -1.0f}};
  for (const auto& c : cases) EXPECT_EQ(ramp.value_at(c.at, 9.0f), c.value) << c.at;
  // Mute lanes hold each value until the next point.
  const AutomationLane mute = lane(AutoParam::send_mute(0), {{0, 0.0f}, {100, 1.0f}});
  // A linear lane would give 0.99 here; the held value stays 0 until position 100 itself.
  EXPECT_EQ(mute.value_at(99, 0.5f), 0.0f);
  EXPECT_EQ(mute.value_at(100, 0.5f), 1.0f);
  // Points that share a position (possible after loading) do not divide by zero.
  const AutomationLane shared = lane(AutoParam::volume(), {{0, 0.0f}, {10, 1.0f}, {10, 2.0f}, {20, 4.0f}});
  EXPECT_TRUE(std::isfinite(shared.value_at(10, 0.0f)));
  // Past a shared position the later point starts the segment: halfway from 2 to 4 is 3.
  EXPECT_EQ(shared.value_at(15, 0.0f), 3.0f);
  // Far-apart points interpolate without overflowing the position difference.
  const AutomationLane wide = lane(AutoParam::volume(), {{kI64Min, -10.0f}, {kI64Max, 10.0f}});
  // The span between the points is 2^64 - 1, more than an int64 holds. Position 0 lies practically
  // at its middle, hence a result near 0.
  EXPECT_NEAR(wide.value_at(0, 0.0f), 0.0f, 1e-5f);
}

// Writing a range puts the value at both start and end, and drops the old points between. Guard
// points one position outside keep the old curve from ramping into the new value. No guard is
// added before position 0 or after the largest int64, and a reversed or empty range changes
// nothing.
TEST(AutomationLane, WriteRange) {
  const struct {
    const char* name;
    AutomationLane before;
    std::int64_t start, end;
    float value, fallback;
    // In the "ramp" case the guard at 99 takes the old value there, 99 / 150 * 3 = 1.98. The guard
    // at 201 takes the old value at the end, 200: 3 + 50 / 250 * 5 = 4. A point already at 201 is
    // kept instead. On an empty lane the guards take the fallback, clamped like any value.
    Points after;
  } cases[] = {
      {"empty", lane(AutoParam::volume()), 100, 200, -6.0f, 0.0f, {{99, 0.0f}, {100, -6.0f}, {200, -6.0f}, {201, 0.0f}}},
      {"empty from 0", lane(AutoParam::volume()), 0, 200, -6.0f, 1.0f, {{0, -6.0f}, {200, -6.0f}, {201, 1.0f}}},
      {"reversed", lane(AutoParam::volume(), {{0, 1.0f}}), 200, 100, -6.0f, 0.0f, {{0, 1.0f}}},
      {"empty range", lane(AutoParam::volume(), {{0, 1.0f}}), 100, 100, -6.0f, 0.0f, {{0, 1.0f}}},
      {"ramp",
       lane(AutoParam::volume(), {{0, 0.0f}, {150, 3.0f}, {400, 8.0f}}),
       100,
       200,
       -6.0f,
       0.0f,
       {{0, 0.0f}, {99, 1.98f}, {100, -6.0f}, {200, -6.0f}, {201, 4.0f}, {400, 8.0f}}},
      {"point after end kept",
       lane(AutoParam::volume(), {{0, 2.0f}, {201, 5.0f}}),
       100,
       200,
       -6.0f,
       0.0f,
       {{0, 2.0f}, {99, 2.0f + (99.0f / 201.0f) * 3.0f}, {100, -6.0f}, {200, -6.0f}, {201, 5.0f}}},
      {"mute holds",
       lane(AutoParam::mute(), {{0, 1.0f}, {50, 0.0f}, {300, 1.0f}}),
       100,
       200,
       1.0f,
       0.0f,
       {{0, 1.0f}, {50, 0.0f}, {99, 0.0f}, {100, 1.0f}, {200, 1.0f}, {201, 0.0f}, {300, 1.0f}}},
      {"clamped", lane(AutoParam::volume()), 10, 20, 50.0f, -500.0f, {{9, -144.0f}, {10, 12.0f}, {20, 12.0f}, {21, -144.0f}}},
      {"up to the largest position",
       lane(AutoParam::volume()),
       kI64Max - 10,
       kI64Max,
       1.0f,
       0.0f,
       {{kI64Max - 11, 0.0f}, {kI64Max - 10, 1.0f}, {kI64Max, 1.0f}}},
  };
  for (const auto& c : cases) {
    AutomationLane l = c.before;
    l.write_range(c.start, c.end, c.value, c.fallback);
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(l.points.size(), c.after.size()) << c.name;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(l.points[i].at, c.after[i].at) << c.name << " point " << i;
      EXPECT_FLOAT_EQ(l.points[i].value, c.after[i].value) << c.name << " point " << i;
    }
  }
}

// The range includes its start but not its end: 10 to 30 removes the points at 10 and 20 and keeps
// 30. The return value is the number removed, and a reversed range removes none.
TEST(AutomationLane, RemoveRange) {
  AutomationLane l = lane(AutoParam::volume(), {{0, 0.0f}, {10, 1.0f}, {20, 2.0f}, {30, 3.0f}});
  EXPECT_EQ(l.remove_range(10, 30), 2u);
  EXPECT_EQ(l.points, (Points{{0, 0.0f}, {30, 3.0f}}));
  EXPECT_EQ(l.remove_range(1, 30), 0u);
  EXPECT_EQ(l.remove_range(30, 0), 0u);
  EXPECT_EQ(l.remove_range(kI64Min, kI64Max), 2u);
  EXPECT_TRUE(l.points.empty());
}

// Thinning drops points that a straight line between kept neighbours reproduces within the
// tolerance. The first and last points stay even at infinite tolerance, and a negative or NaN
// tolerance removes nothing. Mute lanes are left alone, because they hold values instead of
// interpolating.
TEST(AutomationLane, Thin) {
  const Points line = {{0, 0.0f}, {100, 1.0f}, {200, 2.0f}, {300, 3.0f}, {400, 4.0f}};
  // No line fits these: from 0 to 7 it passes 2.33 at position 100, where the point is 5, far
  // beyond the 0.5 tolerance used below.
  const Points bumpy = {{0, 0.0f}, {100, 5.0f}, {200, -3.0f}, {300, 7.0f}};
  const struct {
    const char* name;
    AutomationLane before;
    float tolerance;
    // For "corner kept", the points at 100 and 300 lie on the two slopes and go, so 2 are removed.
    // The peak at 200 is 2 above the line joining the ends, and stays.
    std::size_t removed;
    Points after;
  } cases[] = {
      {"straight line", lane(AutoParam::volume(), line), 0.1f, 3, {{0, 0.0f}, {400, 4.0f}}},
      {"infinite tolerance", lane(AutoParam::volume(), bumpy), kInf, 2, {{0, 0.0f}, {300, 7.0f}}},
      {"negative tolerance", lane(AutoParam::volume(), line), -0.1f, 0, line},
      {"nan tolerance", lane(AutoParam::volume(), line), kNan, 0, line},
      {"two points", lane(AutoParam::volume(), {{0, 0.0f}, {5, 1.0f}}), 1.0f, 0, {{0, 0.0f}, {5, 1.0f}}},
      {"mute", lane(AutoParam::mute(), line), 10.0f, 0, line},
      {"send mute", lane(AutoParam::send_mute(3), line), 10.0f, 0, line},
      {"bumpy", lane(AutoParam::volume(), bumpy), 0.5f, 0, bumpy},
      {"corner kept",
       lane(AutoParam::volume(), {{0, 0.0f}, {100, 1.0f}, {200, 2.0f}, {300, 1.0f}, {400, 0.0f}}),
       0.01f,
       2,
       {{0, 0.0f}, {200, 2.0f}, {400, 0.0f}}},
  };
  for (const auto& c : cases) {
    AutomationLane l = c.before;
    EXPECT_EQ(l.thin(c.tolerance), c.removed) << c.name;
    EXPECT_EQ(l.points, c.after) << c.name;
  }
}

}  // namespace
}  // namespace automation_test
}  // namespace ostrel::model
