// Meter ballistics: peaks fall at 26 dB a second and reach zero below
// -100 dB, holds stay two seconds, the clip indicator latches at full scale
// only, a NaN reading does not poison a meter, and a bypass counter that
// changes is reported once.
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/playback/playback.hpp"
#include "ostrel/ui_shell/meters.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {
namespace meters_test {
namespace {

// One simulated frame. Adding it up in floats drifts a little, so the tests compare elapsed time
// with a tolerance, not exactly.
constexpr float kDt = 1.0f / 60.0f;

// Zero gives minus infinity here, so pass only a level that is still above zero.
float db(float linear) { return 20.0f * std::log10(linear); }

TEST(MeterBallistics, FullScalePeakFallsAt26DbPerSecondToZeroAfterAbout3_8Seconds) {
  MeterState m;
  apply_meter_reading(m, 1.0f, 1.0f, 0.0f, 0, kDt);
  ASSERT_EQ(m.peak_l, 1.0f);
  float t = 0.0f;
  // The ten second limit ends the loop if the peak never reaches zero; the check on t below then
  // fails instead of the test hanging.
  while (m.peak_l > 0.0f && t < 10.0f) {
    apply_meter_reading(m, 0.0f, 0.0f, 0.0f, 0, kDt);
    t += kDt;
    // The summed time may miss 1.0 exactly, so half a step either side picks the frame nearest one
    // second.
    if (std::fabs(t - 1.0f) < kDt / 2) {
      EXPECT_NEAR(db(m.peak_l), -26.0f, 0.05f);
    }
  }
  // -100 dB at 26 dB/s is 3.85 s.
  EXPECT_NEAR(t, 100.0f / 26.0f, 2 * kDt);
  EXPECT_EQ(m.peak_r, 0.0f);
}

TEST(MeterBallistics, HoldStaysTwoSecondsThenFollowsThePeak) {
  MeterState m;
  apply_meter_reading(m, 0.5f, 0.25f, 0.0f, 0, kDt);
  float t = 0.0f;
  // Stops just short of two seconds. The first reading has already put one step on the hold timer,
  // so about 118 steps, or 1.97 s, have run by the end.
  while (t < 1.95f) {
    apply_meter_reading(m, 0.0f, 0.0f, 0.0f, 0, kDt);
    t += kDt;
  }
  EXPECT_EQ(m.hold_l, 0.5f);
  EXPECT_EQ(m.hold_r, 0.25f);
  EXPECT_LT(m.peak_l, 0.5f);
  // Six more frames add 0.1 s and carry the timer past two seconds. The left peak is then near -59
  // dB, still above the cut to zero, so the equal values below are not just two zeros.
  for (int i = 0; i < 6; ++i) apply_meter_reading(m, 0.0f, 0.0f, 0.0f, 0, kDt);
  EXPECT_EQ(m.hold_l, m.peak_l);
  EXPECT_EQ(m.hold_r, m.peak_r);
  // A new, higher reading raises the hold and starts its two seconds again.
  apply_meter_reading(m, 0.7f, 0.0f, 0.0f, 0, kDt);
  EXPECT_EQ(m.hold_l, 0.7f);
  // The reading that raises the hold restarts the timer and also counts its own step, hence kDt
  // and not zero.
  EXPECT_NEAR(m.hold_time, kDt, 1e-6f);
}

TEST(MeterBallistics, ClipLatchesAtFullScaleAndNaNKeepsTheDecayedPeak) {
  struct Case {
    float left, right;
    bool clipped;
  };
  // One case just under full scale, then each channel alone reaching or passing it: either side is
  // enough to latch.
  for (const Case& c : {Case{0.999f, 0.5f, false}, Case{1.0f, 0.0f, true}, Case{0.0f, 1.2f, true}}) {
    MeterState m;
    for (int i = 0; i < 30; ++i) apply_meter_reading(m, c.left, c.right, 0.0f, 0, kDt);
    EXPECT_EQ(m.clipped, c.clipped) << c.left << " " << c.right;
    // Silence never unlatches it.
    for (int i = 0; i < 300; ++i) apply_meter_reading(m, 0.0f, 0.0f, 0.0f, 0, kDt);
    EXPECT_EQ(m.clipped, c.clipped);
  }

  MeterState m;
  apply_meter_reading(m, 0.5f, 0.5f, 0.3f, 0, kDt);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  apply_meter_reading(m, nan, nan, nan, 0, kDt);
  // NaN acts like silence: the old peak takes one frame of decay, 26/60 or about 0.43 dB, so 0.5
  // becomes roughly 0.476.
  EXPECT_FLOAT_EQ(m.peak_l, 0.5f * meter_decay(kDt));
  EXPECT_FLOAT_EQ(m.level3, 0.3f * meter_decay(kDt));
  EXPECT_EQ(m.hold_l, 0.5f);
  EXPECT_FALSE(m.clipped);
  EXPECT_FALSE(std::isnan(m.hold_time));
}

// The meter remembers the last count and returns true only when it differs. A fresh meter starts
// level with 0, so counts 0, 1, 1, 2 give false, true, false, true.
TEST(MeterBallistics, BypassCounterReportsOnceAndAgainOnANewBypass) {
  MeterState m;
  EXPECT_FALSE(apply_meter_reading(m, 0, 0, 0, 0, kDt));
  EXPECT_TRUE(apply_meter_reading(m, 0, 0, 0, 1, kDt));
  EXPECT_FALSE(apply_meter_reading(m, 0, 0, 0, 1, kDt));
  EXPECT_TRUE(apply_meter_reading(m, 0, 0, 0, 2, kDt));
}

// A clip whose effect chain puts out an infinity: the fault reaches the
// status line once, through the audio side's meters, and again only after a
// new start lets the chain fault again.
TEST(InvalidAudio, AFaultedClipEffectShowsOnceInTheStatusLine) {
  model::Session s = model::default_session();
  const std::uint64_t track = *s.add_track(model::TrackKind::Audio, model::ChannelFormat(), "Vox");
  model::Source source;
  source.id = *s.new_id();
  source.name = "tone";
  source.channels = 1;
  source.frames = 48000;
  source.sample_rate = 48000;
  std::vector<float> audio(48000, 0.5f);
  // Frame 100 falls in the first 256-frame block, so the first drive after each start from 0 meets
  // it.
  audio[100] = std::numeric_limits<float>::infinity();
  s.source_audio[source.id] = model::make_source_audio(audio_io::DecodedAudio{{audio}, 48000});
  s.sources.push_back(source);
  model::Clip clip;
  clip.id = *s.new_id();
  clip.length = 48000;
  clip.content = model::AudioContent{source.id, 0};
  s.track_by_id(track)->active()->clips.push_back(clip);
  // The key holds the clip's id, so the id must be assigned before this line.
  s.edit.values["clip_fx." + std::to_string(clip.id) + ".gain"] = -20.0;

  auto engine = std::make_unique<engine::Engine>(std::move(s));
  auto handle = playback::start_undriven(engine->snapshot(), 48000, playback::PlaybackOptions{0});
  // Taken before the handle moves into the app, so the test can go on driving the playback that
  // the app then holds.
  playback::Playback& audio_side = *handle;
  UiApp app(std::move(engine), std::move(handle), FileDialogs{});
  std::vector<float> block(2 * 256);
  double now = 0.0;
  // Drives the audio first and updates the meters after, so a fault in these blocks is there for
  // the app to pick up.
  auto blocks = [&](int n) {
    for (int i = 0; i < n; ++i) audio_side.drive(block, 2);
    now += 1.0;
    app.update_meters(now, kDt);
  };
  const std::string shown =
      "Clip effects on Vox put out invalid audio, so that clip is silent until playback stops or starts again.";
  audio_side.play(0);
  blocks(4);
  EXPECT_EQ(app.ui_state.status, shown);
  // Emptied so that the next check sees only text written by later updates.
  app.ui_state.status.clear();
  blocks(4);
  EXPECT_EQ(app.ui_state.status, "") << "shown once";
  audio_side.stop();
  audio_side.play(0);
  blocks(4);
  EXPECT_EQ(app.ui_state.status, shown) << "a new start lets the chain run and fault again";
}

TEST(MeterBallistics, IdleDecayBringsLeftoverMetersToZero) {
  MeterState m{0.8f, 0.6f, 0.9f, 0.7f, 0.0f, 0.5f, 0, true};
  // Five seconds allow 130 dB of fall, enough for the peaks to reach zero and for the holds to run
  // out and follow.
  for (int i = 0; i < 60 * 5; ++i) decay_meter(m, kDt);
  EXPECT_EQ(m.peak_l, 0.0f);
  EXPECT_EQ(m.peak_r, 0.0f);
  EXPECT_EQ(m.hold_l, 0.0f);
  EXPECT_EQ(m.hold_r, 0.0f);
  // Checked against -100 dB rather than exact zero, unlike the peaks and holds.
  EXPECT_LT(m.level3, 1e-5f);
  EXPECT_TRUE(m.clipped);  // only the user clears it

  MeterState master;
  // A negative leftover must go to zero in a single master reading, which passes only left and
  // right.
  master.level3 = -0.5f;
  apply_master_reading(master, 0.2f, 0.1f, kDt);
  EXPECT_EQ(master.level3, 0.0f);
}

// The app gets no playback here, and the command must still work.
TEST(MeterBallistics, ClearingClipIndicatorsClearsTheMasterToo) {
  UiApp app(std::make_unique<engine::Engine>(model::default_session()), nullptr, FileDialogs{});
  app.meters[7].clipped = true;
  app.master_meter.clipped = true;
  ASSERT_TRUE(app.run_command("track.clear_clip_indicators", nlohmann::json::object()).has_value());
  EXPECT_FALSE(app.meters[7].clipped);
  EXPECT_FALSE(app.master_meter.clipped);
}

// Frame times are kept within 0 to 0.25 s, with NaN taken as 0. A three second stall thus counts
// as a quarter second, about 6.5 dB of fall.
TEST(MeterBallistics, FrameTimeIsClamped) {
  EXPECT_EQ(clamp_frame_dt(-1.0), 0.0);
  EXPECT_EQ(clamp_frame_dt(std::numeric_limits<double>::quiet_NaN()), 0.0);
  EXPECT_EQ(clamp_frame_dt(0.1), 0.1);
  EXPECT_EQ(clamp_frame_dt(3.0), 0.25);
}

}  // namespace
}  // namespace meters_test
}  // namespace ostrel::ui_shell
