// The automation rows of the mix group: breakpoints, ranges, clearing,
// thinning, writing strip values, copying to sends, and gain moved between
// the volume lane and clip gain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mix_session.hpp"

namespace automation_commands_test {

using namespace ostrel;
using namespace ostrel::engine;
using namespace ostrel::engine::testing;
using model::AutomationPoint;
using model::AutoParam;
using Points = std::vector<AutomationPoint>;

namespace {

// Builds a new engine over its own mix_session(), so edits made in one test can't reach another.
Engine fresh() { return Engine(mix_session()); }

// Gives null when the track has no lane for that parameter. Otherwise the pointer leads to a lane
// owned by the engine's session, so read it before running another command.
const model::AutomationLane* lane_of(const Engine& e, std::string_view track, const AutoParam& param) {
  return track_of(e, track).automation_lane(param);
}

// Returns a copy, so the result stays valid after later commands. A missing lane and a lane
// without points both give an empty list; where that difference matters, the tests also look at
// the track's `automation` vector.
Points points_of(const Engine& e, std::string_view track, const AutoParam& param) {
  const auto* lane = lane_of(e, track, param);
  return lane ? lane->points : Points{};
}

// A session whose track "A" holds one audio clip at [start, start + length).
model::Session with_clip(std::int64_t start, std::int64_t length, float gain_db = 0.0f) {
  model::Session s = mix_session();
  model::Clip c;
  c.id = *s.new_id();
  c.start = start;
  c.length = length;
  c.gain_db = gain_db;
  // The clip goes into the active playlist, the same one the clip gain tests read back through
  // active()->clips.
  s.track_by_name("A")->active()->clips.push_back(c);
  return s;
}

}  // namespace

// Follows one value from the JSON parameters to the stored point: name parsing, time parsing,
// clamping to the parameter's range, then the error texts.
TEST(AutomationPoints, SetPointParsesParamsAndClamps) {
  Engine e = fresh();
  // The reply echoes the requested 20, while the lane stores the clamped 12. A caller that needs
  // the stored value has to read the lane.
  EXPECT_EQ(ok(e, "automation.set_point", {{"track", "A"}, {"at", 100}, {"value", 20}}),
            Json({{"at", 100}, {"value", 20.0}}));
  EXPECT_EQ(points_of(e, "A", AutoParam::volume()), (Points{{100, 12.0f}}));
  // A negative time lands on sample 0. The next call writes at 100 again and replaces the 12 dB
  // point, so two points remain, in time order.
  EXPECT_EQ(ok(e, "automation.set_point", {{"track", "A"}, {"at", -5}, {"value", -3}})["at"], 0);
  ok(e, "automation.set_point", {{"track", "A"}, {"at", 100}, {"value", -1}});
  EXPECT_EQ(points_of(e, "A", AutoParam::volume()), (Points{{0, -3.0f}, {100, -1.0f}}));

  // Send letters map to zero-based slots, so a is 0. The send level stops at -144 dB.
  ok(e, "automation.set_point", {{"track", "A"}, {"param", "send_a_level"}, {"at", 5}, {"value", -200}});
  EXPECT_EQ(points_of(e, "A", AutoParam::send_level(0)), (Points{{5, -144.0f}}));
  // Outer blanks and letter case in the name don't matter, and slot b becomes index 1. The value
  // 1e6 is stored as given, with no clamp for this plugin parameter.
  ok(e, "automation.set_point", {{"track", "A"}, {"param", " PLUGIN:b:Gain "}, {"at", 5}, {"value", 1e6}});
  EXPECT_EQ(points_of(e, "A", AutoParam::plugin(1, "gain")), (Points{{5, 1e6f}}));
  // pan2 is one-based in the name and index 1 in the model. One second becomes 48000 samples, and
  // 2 is clamped to 1.
  ok(e, "automation.set_point", {{"track", "A"}, {"param", "pan2"}, {"at", {{"seconds", 1}}}, {"value", 2}});
  EXPECT_EQ(points_of(e, "A", AutoParam::pan(1)), (Points{{48000, 1.0f}}));

  EXPECT_EQ(error_of(e, "automation.set_point", {{"track", "A"}, {"param", "send_level"}, {"value", 0}}),
            "bad parameters for `automation.set_point`: unknown automation param `send_level`");
  EXPECT_EQ(error_of(e, "automation.set_point", {{"track", "A"}, {"at", 0}}),
            "bad parameters for `automation.set_point`: `value` required");
  EXPECT_EQ(error_of(e, "automation.set_point", {{"track", "A"}, {"at", true}, {"value", 0}}),
            "bad parameters for `automation.set_point`: `at` must be samples, {seconds}, or a time string");
}

TEST(AutomationPoints, StrokeFromReplacesWhatItCrosses) {
  Engine e = fresh();
  for (int at : {500, 1000, 1500, 2000, 2500})
    ok(e, "automation.set_point", {{"track", "A"}, {"at", at}, {"value", -1}});
  // The point at `from` survives with its old value, those strictly between go, and the one at
  // `at` takes the new value: 1500 disappears, 1000 stays at -1, 2000 becomes -7.
  ok(e, "automation.set_point", {{"track", "A"}, {"from", 1000}, {"at", 2000}, {"value", -7}});
  EXPECT_EQ(points_of(e, "A", AutoParam::volume()),
            (Points{{500, -1.0f}, {1000, -1.0f}, {2000, -7.0f}, {2500, -1.0f}}));
  // A backward stroke removes nothing.
  ok(e, "automation.set_point", {{"track", "A"}, {"from", 3000}, {"at", 600}, {"value", -2}});
  // Four points were left by the forward stroke, and the new one at 600 makes five.
  EXPECT_EQ(points_of(e, "A", AutoParam::volume()).size(), 5u);
}

TEST(AutomationRanges, WriteRangeSitsOnTheStripValue) {
  Engine e = fresh();
  // The fader has to move before the range is written, because the points just outside the range
  // take their value from it.
  ok(e, "mix.volume", {{"track", "A"}, {"db", -10}});
  EXPECT_EQ(ok(e, "automation.write_range", {{"track", "A"}, {"start", 1000}, {"end", 2000}, {"value", -6}}),
            Json::object());
  // The points at 999 and 2001 pin the fader's -10 one sample outside the range, so the -6 doesn't
  // ramp into the rest of the lane.
  EXPECT_EQ(points_of(e, "A", AutoParam::volume()),
            (Points{{999, -10.0f}, {1000, -6.0f}, {2000, -6.0f}, {2001, -10.0f}}));
  ok(e, "automation.write_range", {{"track", "B"}, {"param", "mute"}, {"start", 0}, {"end", 50}, {"value", 1}});
  // A range that starts at 0 has no sample before it, so there is just the closing point at 51,
  // back at the strip's unmuted 0.
  EXPECT_EQ(points_of(e, "B", AutoParam::mute()), (Points{{0, 1.0f}, {50, 1.0f}, {51, 0.0f}}));
  EXPECT_EQ(error_of(e, "automation.write_range", {{"track", "A"}, {"start", 0}, {"end", 5}}),
            "bad parameters for `automation.write_range`: `value` required");
}

TEST(AutomationRanges, ClearByRangeOrWhole) {
  Engine e = fresh();
  for (int at : {0, 100, 200}) {
    ok(e, "automation.set_point", {{"track", "A"}, {"at", at}, {"value", 0}});
    ok(e, "automation.set_point", {{"track", "A"}, {"param", "pan"}, {"at", at}, {"value", 0}});
  }
  EXPECT_EQ(ok(e, "automation.clear", {{"track", "A"}, {"param", "pan"}, {"start", 100}, {"end", 200}}),
            Json({{"removed", 1}}));
  // The end of the range is exclusive: 100 is removed and 200 stays.
  EXPECT_EQ(points_of(e, "A", AutoParam::pan(0)), (Points{{0, 0.0f}, {200, 0.0f}}));
  EXPECT_EQ(error_of(e, "automation.clear", {{"track", "A"}, {"param", "nope"}}),
            "bad parameters for `automation.clear`: unknown automation param `nope`");
  // An insertion point as the selection empties every lane; the lanes stay.
  e.session_mut().edit.selection = {150, 150};
  // Without `param` the command covers both lanes: three volume points and the two pan points left
  // from above make five.
  EXPECT_EQ(ok(e, "automation.clear", {{"track", "A"}}), Json({{"removed", 5}}));
  EXPECT_EQ(track_of(e, "A").automation.size(), 2u);
  EXPECT_TRUE(points_of(e, "A", AutoParam::volume()).empty());
}

TEST(AutomationThin, ToleranceAndStraightLines) {
  Engine e = fresh();
  // A straight line with one point 0.05 dB off it, and an exact line.
  const std::pair<int, double> bent[] = {{0, 0}, {100, -1}, {200, -2.05}, {300, -3}, {400, -4}};
  for (auto [at, v] : bent) {
    ok(e, "automation.set_point", {{"track", "A"}, {"at", at}, {"value", v}});
    ok(e, "automation.set_point", {{"track", "B"}, {"at", at}, {"value", v}});
    ok(e, "automation.set_point", {{"track", "Keys"}, {"at", at}, {"value", -at / 100}});
  }
  // A negative tolerance is accepted and removes nothing, which leaves A with all five points for
  // the later call.
  EXPECT_EQ(ok(e, "automation.thin", {{"track", "A"}, {"tolerance", -1}}), Json({{"removed", 0}}));
  // With tolerance 0 a point on the exact line is still redundant, so the three inner points go
  // and the two ends stay.
  EXPECT_EQ(ok(e, "automation.thin", {{"track", "Keys"}, {"tolerance", 0}}), Json({{"removed", 3}}));
  // The default tolerance is wide enough for the 0.05 dB bend: at 200 the line from 0 to -4 passes
  // through -2, and the point is at -2.05.
  EXPECT_EQ(ok(e, "automation.thin", {{"track", "B"}}), Json({{"removed", 3}}));
  EXPECT_EQ(points_of(e, "B", AutoParam::volume()), (Points{{0, 0.0f}, {400, -4.0f}}));
  // A tolerance that isn't a number raises no error and gives the same result here as leaving it
  // out.
  EXPECT_EQ(ok(e, "automation.thin", {{"track", "A"}, {"tolerance", "wide"}}), Json({{"removed", 3}}));
  // The three lanes are already down to their end points, so a second pass finds nothing to
  // remove.
  EXPECT_EQ(ok(e, "automation.thin_all", Json::object()), Json({{"removed", 0}}));

  Engine empty(model::default_session());
  EXPECT_EQ(error_of(empty, "automation.thin_all", Json::object()),
            "`automation.thin_all` is not available: the session has no tracks");
}

TEST(AutomationWrite, ToCurrentAndToAll) {
  model::Session s = mix_session();
  s.track_by_name("A")->view = "pan";
  s.track_by_name("A")->mixer.pan = {0.25f};
  s.track_by_name("B")->view = "waveform";
  s.track_by_name("B")->mixer.volume_db = -5;
  s.edit.selection = {100, 200};
  Engine e(s);
  // The track's view picks the lane: pan for A, and volume for B, whose waveform view shows no
  // parameter. The range comes from the session's selection, 100 to 200.
  EXPECT_EQ(ok(e, "automation.write_to_current", {{"tracks", {"A", "B"}}}), Json::object());
  EXPECT_EQ(points_of(e, "A", AutoParam::pan(0)), (Points{{99, 0.25f}, {100, 0.25f}, {200, 0.25f}, {201, 0.25f}}));
  EXPECT_EQ(points_of(e, "B", AutoParam::volume()).size(), 4u);
  EXPECT_EQ(track_of(e, "A").automation.size(), 1u);

  Engine all(s);
  // This lane exists before the write, so the points at 99 and 201 keep its own -20 instead of the
  // strip's value.
  ok(all, "automation.set_point", {{"track", "Keys"}, {"param", "send_c_level"}, {"at", 0}, {"value", -20}});
  ok(all, "automation.write_to_all", {{"track", "Keys"}});
  const auto& lanes = track_of(all, "Keys").automation;
  // The existing send lane keeps its place, and volume, pan and mute are added after it. Sends
  // without a lane don't get one.
  ASSERT_EQ(lanes.size(), 4u);
  EXPECT_EQ(lanes[0].param, AutoParam::send_level(2));
  EXPECT_EQ(lanes[1].param, AutoParam::volume());
  EXPECT_EQ(lanes[2].param, AutoParam::pan(0));
  EXPECT_EQ(lanes[3].param, AutoParam::mute());
  // A send slot without a send stands for -144 dB.
  EXPECT_EQ(lanes[0].points, (Points{{0, -20.0f}, {99, -20.0f}, {100, -144.0f}, {200, -144.0f}, {201, -20.0f}}));
}

TEST(AutomationWrite, CopyToSend) {
  Engine e = fresh();
  ok(e, "mix.volume", {{"track", "A"}, {"db", -7}});
  EXPECT_EQ(ok(e, "automation.copy_to_send", {{"track", "A"}, {"send", "c"}}), Json::object());
  // A has no volume lane, so the fader value is copied as a single point at 0.
  EXPECT_EQ(points_of(e, "A", AutoParam::send_level(2)), (Points{{0, -7.0f}}));

  ok(e, "automation.set_point", {{"track", "B"}, {"at", 10}, {"value", 6}});
  ok(e, "automation.set_point", {{"track", "B"}, {"param", "send_a_level"}, {"at", 500}, {"value", -1}});
  ok(e, "automation.copy_to_send", {{"track", "B"}});
  // `send` defaults to slot a. The volume point at 10 is merged in, and the send's own point at
  // 500 is kept.
  EXPECT_EQ(points_of(e, "B", AutoParam::send_level(0)), (Points{{10, 6.0f}, {500, -1.0f}}));
  EXPECT_EQ(error_of(e, "automation.copy_to_send", {{"track", "B"}, {"send", "k"}}),
            "bad parameters for `automation.copy_to_send`: `send` must be 0..9 or a..j");
}

TEST(AutomationClipGain, ClipGainToVolume) {
  Engine e(with_clip(1000, 500, -3.0f));
  EXPECT_EQ(ok(e, "automation.clip_gain_to_volume", {{"track", "A"}, {"start", 0}, {"end", 5000}}), Json::object());
  // The clip covers samples 1000 to 1499, so its -3 dB is written on those two, with the fader's 0
  // dB at 999 and 1500. The clip's own gain is then reset, or it would count twice.
  EXPECT_EQ(points_of(e, "A", AutoParam::volume()), (Points{{999, 0.0f}, {1000, -3.0f}, {1499, -3.0f}, {1500, 0.0f}}));
  const model::Clip& clip = track_of(e, "A").active()->clips[0];
  EXPECT_EQ(clip.gain_db, 0.0f);
  EXPECT_TRUE(clip.gain_env.empty());

  // The envelope's own points become volume points.
  model::Session s = with_clip(0, 1000, 1.0f);
  s.track_by_name("A")->active()->clips[0].gain_env = {{0, 0.0f}, {400, -6.0f}};
  Engine env(s);
  ok(env, "automation.clip_gain_to_volume", {{"track", "A"}, {"start", 0}, {"end", 1000}});
  // Clip gain and envelope add up: 0 + 1 = 1 dB at the start and -6 + 1 = -5 dB at 400. The last
  // level holds to sample 999, and 1000 returns to the fader.
  EXPECT_EQ(points_of(env, "A", AutoParam::volume()), (Points{{0, 1.0f}, {400, -5.0f}, {999, -5.0f}, {1000, 0.0f}}));
}

TEST(AutomationClipGain, VolumeToClipGain) {
  // No volume lane: nothing changes.
  Engine none(with_clip(1000, 500));
  ok(none, "automation.volume_to_clip_gain", {{"track", "A"}, {"start", 0}, {"end", 5000}});
  EXPECT_TRUE(track_of(none, "A").automation.empty());
  EXPECT_TRUE(track_of(none, "A").active()->clips[0].gain_env.empty());

  // A flat lane at the fader leaves the lane flat and envelopes at their old values.
  Engine flat(with_clip(1000, 500));
  ok(flat, "automation.set_point", {{"track", "A"}, {"at", 0}, {"value", 0}});
  ok(flat, "automation.set_point", {{"track", "A"}, {"at", 4000}, {"value", 0}});
  ok(flat, "automation.volume_to_clip_gain", {{"track", "A"}, {"start", 1100}, {"end", 1300}});
  for (const auto& g : track_of(flat, "A").active()->clips[0].gain_env) EXPECT_EQ(g.value, 0.0f);
  // Envelope times count from the clip's start, so 1100 becomes 100 and the last sample in range,
  // 1299, becomes 299. The points at 99 and 300 keep the old gain outside the range.
  EXPECT_EQ(track_of(flat, "A").active()->clips[0].gain_env,
            (std::vector<model::GainPoint>{{99, 0.0f}, {100, 0.0f}, {299, 0.0f}, {300, 0.0f}}));
  for (const auto& p : points_of(flat, "A", AutoParam::volume())) EXPECT_EQ(p.value, 0.0f);

  // A ramp moves into the clip; the lane holds the fader inside the range.
  Engine ramp(with_clip(10000, 10000));
  ok(ramp, "automation.set_point", {{"track", "A"}, {"at", 0}, {"value", -6}});
  ok(ramp, "automation.set_point", {{"track", "A"}, {"at", 48000}, {"value", 0}});
  ok(ramp, "automation.volume_to_clip_gain", {{"track", "A"}, {"start", 10000}, {"end", 20000}});
  const auto& env = track_of(ramp, "A").active()->clips[0].gain_env;
  // The range covers the whole clip, so no outer points are needed and the envelope has just the
  // first and last sample.
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].at, 0);
  // The clip takes the lane's interpolated value relative to the 0 dB fader: -6 + 6 x 10000 /
  // 48000 = -4.75 dB.
  EXPECT_NEAR(env[0].value, -6.0 + 6.0 * 10000 / 48000, 1e-5);
  EXPECT_EQ(env[1].at, 9999);
  EXPECT_NEAR(env[1].value, -6.0 + 6.0 * 19999 / 48000, 1e-5);
  const Points lane = points_of(ramp, "A", AutoParam::volume());
  // The two original ends, a pair at the fader value inside the range, and one point on either
  // side of it that keeps the old ramp in place outside.
  ASSERT_EQ(lane.size(), 6u);
  EXPECT_EQ(lane[1].at, 9999);
  EXPECT_NEAR(lane[1].value, -6.0 + 6.0 * 9999 / 48000, 1e-5);
  EXPECT_EQ(lane[2], (AutomationPoint{10000, 0.0f}));
  EXPECT_EQ(lane[3], (AutomationPoint{19999, 0.0f}));
  EXPECT_EQ(lane[4].at, 20000);
  EXPECT_EQ(lane[5], (AutomationPoint{48000, 0.0f}));
}
}  // namespace automation_commands_test
