// One track up to its fader: sources, trim, inserts, solo and mute, fader.
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "mix_test_util.hpp"

namespace ostrel::mix {
namespace track_render_test {
namespace {

using namespace test;
using model::AutoParam;
using model::TrackKind;

// Amplitude for a level in dB: 20 dB is a factor of ten, so -6 dB gives about 0.501.
float gain_of(float db) { return std::pow(10.0f, db / 20.0f); }

// A stereo audio track playing a constant 0.5 from sample 0, and an engine.
struct OneTrack {
  model::Session s = empty_session();
  std::uint64_t id = 0;
  MixEngine engine{48000.0f, 64};

  explicit OneTrack(model::ChannelFormat format = Layout::Stereo) {
    // The audio and its clip last 100000 samples, well past any position rendered with this
    // fixture, so a zero in the output comes from the mixer and not from the clip's end.
    put_audio(s, 1, {constant(100000, 0.5f)});
    auto& t = add_track(s, TrackKind::Audio, format, "T");
    t.active()->clips.push_back(audio_clip(1, 1, 0, 100000));
    // The id is kept instead of the reference, and track() looks it up on each call, so the
    // fixture stays usable after a test adds more tracks to the session.
    id = t.id;
  }
  model::Track& track() { return *s.track_by_id(id); }
  TrackState& state() { return *engine.track_states.at(id); }
  // Renders one block starting at `at` and returns its first channel. The engine persists between
  // calls, so plug-in instances and track states carry over from block to block.
  std::vector<float> left(std::int64_t at, std::size_t frames = 64) {
    return render(engine, s, at, frames, 1)[0];
  }
};

// Peaks are the largest finite magnitude of each buffer's first n samples,
// wherever in the vector loop or its tail the extremes and poison sit.
TEST(Meter, PeaksSkipNonFiniteSamples) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    std::vector<float> samples;
    std::size_t n;
  };
  // Edge cases first: no samples and nothing but non-finite samples must both give a peak of 0,
  // and the smallest denormals must still count. The later rows move the extreme and the poison to
  // different places around a multiple of eight samples.
  std::vector<Case> cases = {
      {{}, 0},
      {{-0.0f, 0.0f}, 2},
      {{nan, inf, -inf, -nan}, 4},
      {{tiny, -tiny * 3.0f, 0.0f}, 3},
      {{0.1f, -0.7f, 0.2f, nan, 0.3f, 0.4f, -inf, 0.5f, 0.25f, -0.75f, 0.5f}, 11},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, -3.0e38f, inf}, 10},
      {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, -0.9f}, 8},
  };
  // Longer runs: the largest in the wide loop and in its tail, with poison
  // in both.
  for (const std::size_t n : {33u, 64u, 70u, 100u}) {
    // The filler stays below 0.05, so -0.875 is the peak wherever it is put: near the front at
    // index 5, or on the last frame, directly after the -inf at n - 2.
    for (const std::size_t top : {std::size_t{5}, n - 1}) {
      Case c{std::vector<float>(n + 1), n};
      for (std::size_t i = 0; i < n; ++i) c.samples[i] = (i % 2 == 0 ? 0.001f : -0.001f) * static_cast<float>(i % 50);
      c.samples[top] = -0.875f;
      c.samples[n / 2] = nan;
      c.samples[n - 2] = -inf;
      c.samples[n] = 2.0f;  // past the frames
      cases.push_back(c);
    }
  }
  for (const auto& c : cases) {
    // A plain scalar loop serves as the reference. Starting from 0 makes it the answer when no
    // sample is finite.
    float want = 0.0f;
    for (std::size_t i = 0; i < c.n; ++i)
      if (std::isfinite(c.samples[i])) want = std::max(want, std::fabs(c.samples[i]));
    const std::vector<std::vector<float>> buffers = {c.samples, c.samples};
    TrackMeter meter;
    meter.update(buffers, c.n, -2.0f);
    ASSERT_EQ(meter.peaks().size(), 2u);
    // Comparing bits also rejects a peak of -0.0, which an ordinary float comparison would accept
    // as equal to 0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(meter.peak_left), std::bit_cast<std::uint32_t>(want)) << c.samples.size();
    EXPECT_EQ(meter.peak_right, want);
    EXPECT_EQ(meter.gain_reduction_db, -2.0f);
  }
}

// Any infinity or NaN among the first `frames` samples of any buffer, at
// any place in the vector loop or its tail; the largest finite values and
// anything past `frames` pass.
TEST(Meter, AllFiniteFindsPoisonAnywhereInTheFrames) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  for (const std::size_t frames : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 64u, 65u, 100u}) {
    // Three spare samples leave room for poison past the frames. The writes below may overlap:
    // with one frame all three hit index 0 and the negative denormal remains, which must still
    // pass as finite.
    std::vector<float> clean(frames + 3, 0.25f);
    clean[0] = -big;
    clean[frames - 1] = big;
    clean[frames / 2] = -std::numeric_limits<float>::denorm_min();
    EXPECT_TRUE(all_finite({clean, clean}, frames)) << frames;
    for (const float poison : {inf, -inf, nan, -nan}) {
      auto past = clean;
      past[frames] = poison;
      EXPECT_TRUE(all_finite({clean, past}, frames)) << frames;
      // Trying each position, with the bad buffer both second and first, shows that neither a
      // vector lane, nor the tail, nor a later buffer is skipped.
      for (std::size_t at = 0; at < frames; ++at) {
        auto bad = clean;
        bad[at] = poison;
        EXPECT_FALSE(all_finite({clean, bad}, frames)) << frames << " at " << at;
        EXPECT_FALSE(all_finite({bad, clean}, frames)) << frames << " at " << at;
      }
    }
  }
}

TEST(Fader, RampsFromStartToEndGain) {
  OneTrack t;
  auto& lane = t.track().automation_lane_mut(AutoParam::volume());
  // The points lie one sample apart, so a two-frame block begins at 0 dB and ends at -6 dB: 0.5,
  // then about 0.2506.
  lane.set_point(0, 0.0f);
  lane.set_point(1, -6.0f);
  EXPECT_EQ(t.left(0, 1), std::vector<float>{0.5f}) << "one frame: the start gain only";
  const auto two = t.left(0, 2);
  EXPECT_EQ(two[0], 0.5f);
  EXPECT_EQ(two[1], 0.5f * gain_of(-6.0f)) << "the last sample gets exactly the end gain";
}

TEST(Fader, LevelsAreCappedAt12Db) {
  OneTrack t;
  t.track().mixer.volume_db = 20.0f;
  // 20 dB is held at 12 dB, a gain of about 3.98, so 0.5 comes out near 1.99.
  EXPECT_FLOAT_EQ(t.left(0)[5], 0.5f * gain_of(12.0f));

  // 0 dB + a trim lane at +6 + a VCA at +10 is capped after the sum.
  OneTrack u;
  auto& vca = add_track(u.s, TrackKind::Vca, Layout::Mono, "V");
  vca.mixer.volume_db = 10.0f;
  const auto vca_id = vca.id;
  u.track().mixer.vca = vca_id;
  // The sum is 0 + 6 + 10 = 16 dB. Neither part exceeds 12 dB by itself, so a cap on the separate
  // levels would let the total through.
  u.track().automation_lane_mut(AutoParam::trim()).points = {{0, 6.0f}};
  EXPECT_FLOAT_EQ(u.left(0)[5], 0.5f * gain_of(12.0f));
  // Now 0 + 6 - 10 = -4 dB, about 0.3155. The cap must leave this sum alone, and the new VCA level
  // must already hold at sample 5 of the next block.
  u.s.track_by_id(vca_id)->mixer.volume_db = -10.0f;
  EXPECT_FLOAT_EQ(u.left(64)[5], 0.5f * gain_of(-4.0f));
}

TEST(Fader, MuteSoloAndVcaMute) {
  OneTrack t;
  const auto bus = add_bus(t.s, "B", Layout::Stereo);
  t.track().mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus), 0.0f, 0.0f, false, true};
  t.track().mixer.mute = true;
  EXPECT_EQ(t.left(0), std::vector<float>(64, 0.0f));
  EXPECT_EQ(t.state().prefader_buffers[0], std::vector<float>(64, 0.5f)) << "the pre-fader copy keeps the signal";

  // The track's own mute is cleared first, so the silence below can only come from the VCA.
  t.track().mixer.mute = false;
  auto& vca = add_track(t.s, TrackKind::Vca, Layout::Mono, "V");
  vca.mixer.mute = true;
  t.track().mixer.vca = vca.id;
  EXPECT_EQ(t.left(64), std::vector<float>(64, 0.0f)) << "muted by its VCA master";
}

TEST(Solo, MutesOthersButKeepsTheReturnsTheyFeed) {
  OneTrack t;
  const auto bus = add_bus(t.s, "FX", Layout::Stereo);
  auto& other = add_track(t.s, TrackKind::Audio, Layout::Stereo, "Other");
  const auto other_id = other.id;
  other.active()->clips.push_back(audio_clip(2, 1, 0, 100000));
  // This track is not soloed itself. It stays audible because its input bus is fed by the soloed
  // track's send; without that exemption, soloing a track would cut off its effects.
  auto& ret = add_track(t.s, TrackKind::Aux, Layout::Stereo, "Ret");
  const auto ret_id = ret.id;
  ret.mixer.input = model::Route::to_bus(bus);
  t.track().mixer.solo = true;
  t.track().mixer.sends[0] = model::SendSlot{model::Route::to_bus(bus)};
  render(t.engine, t.s, 0, 64, 1);
  EXPECT_TRUE(t.engine.track_states.at(other_id)->muted);
  EXPECT_FALSE(t.engine.track_states.at(ret_id)->muted);
  EXPECT_FALSE(t.state().muted);
  EXPECT_EQ(t.engine.meters.at(ret_id).peak_left, 0.5f) << "the soloed send reaches the return";
}

TEST(AudioSource, ArmedTrackPlaysItsInputOrItsClips) {
  struct Case {
    bool stopped, recording, monitor;
    float expected;  // input 0.25, clips 0.5
  };
  // An armed track plays its input when the transport is stopped, when recording, or when
  // monitoring is on. Only plain playback with all three false falls back to the clips.
  const Case cases[] = {
      {true, false, false, 0.25f}, {false, false, false, 0.5f}, {false, true, false, 0.25f},
      {false, false, true, 0.25f}, {true, false, true, 0.25f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stopped " << c.stopped << " recording " << c.recording << " monitor "
                                    << c.monitor);
    OneTrack t;
    t.track().mixer.record_arm = true;
    t.track().mixer.input_monitor = c.monitor;
    t.engine.input_buffers = {constant(64, 0.25f), constant(64, 0.25f)};
    t.engine.stopped = c.stopped;
    t.engine.recording = c.recording;
    EXPECT_EQ(t.left(0)[3], c.expected);
  }
}

TEST(AudioSource, HardwareInputRoutes) {
  struct Case {
    std::string route;
    float left, right;  // input channel i holds i + 1
  };
  // The first number picks the left channel and the right takes the next one, wrapping after the
  // last: "In 4" of four inputs gives 4 and 1. Text without a usable number, zero included, falls
  // back to channels 1 and 2.
  const Case cases[] = {
      {"In 3-4", 3, 4}, {"In 4", 4, 1}, {"Mic", 1, 2}, {"In 0", 1, 2}, {"In +2", 2, 3}, {"In -", 1, 2},
      {"In 99999999999999999999999", 1, 2},  // too large for 64 bits: no number
      {"In In 2", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    OneTrack t;
    t.track().mixer.input = model::Route::to_hardware(c.route);
    // Monitoring is enough without arming the track. The clip's 0.5 must not be mixed in, or the
    // whole-number expectations below would fail.
    t.track().mixer.input_monitor = true;
    t.engine.input_buffers = {constant(64, 1), constant(64, 2), constant(64, 3), constant(64, 4)};
    const auto out = render(t.engine, t.s, 0, 64, 1);
    EXPECT_EQ(out[0][0], c.left);
    EXPECT_EQ(out[1][0], c.right);
  }
}

TEST(AuxSource, BusConversion) {
  model::Session s = empty_session();
  const auto mono_bus = add_bus(s, "Mono", Layout::Mono);
  const auto stereo_bus = add_bus(s, "Stereo", Layout::Stereo);
  put_audio(s, 1, {constant(1000, 0.5f), constant(1000, -0.25f)});
  auto& src = add_track(s, TrackKind::Audio, Layout::Stereo, "Src");
  src.active()->clips.push_back(audio_clip(1, 1, 0, 1000));
  // With no main output, the two sends are the only way out of the source, so what A and B receive
  // comes from the buses alone.
  src.mixer.output = model::Route::none();
  src.mixer.sends[0] = model::SendSlot{model::Route::to_bus(mono_bus)};
  src.mixer.sends[1] = model::SendSlot{model::Route::to_bus(stereo_bus)};
  auto& a = add_track(s, TrackKind::Aux, Layout::Stereo, "A");
  const auto a_id = a.id;
  a.mixer.input = model::Route::to_bus(mono_bus);
  a.mixer.output = model::Route::none();
  auto& b = add_track(s, TrackKind::Aux, Layout::Stereo, "B");
  const auto b_id = b.id;
  b.mixer.input = model::Route::to_bus(stereo_bus);
  b.mixer.output = model::Route::none();
  MixEngine engine(48000.0f, 64);
  render(engine, s, 0, 64, 1);
  // The stereo source reaches the mono bus as (L + R) / 2 ...
  const float mono = (0.5f * 0.5f + -0.25f * 0.5f);
  EXPECT_FLOAT_EQ(engine.track_states.at(a_id)->buffers[0][0], mono);
  EXPECT_FLOAT_EQ(engine.track_states.at(a_id)->buffers[1][0], mono) << "a mono bus reaches both sides in full";
  EXPECT_EQ(engine.track_states.at(b_id)->buffers[0][0], 0.5f) << "a bus in the track's layout is copied";
  EXPECT_EQ(engine.track_states.at(b_id)->buffers[1][0], -0.25f);
}

TEST(Inserts, FaultsGainReductionAndLatency) {
  OneTrack t;
  auto& m = t.track().mixer;
  m.inserts[0] = model::Insert{"clap:test.recorder"};
  m.inserts[1] = model::Insert{"clap:test.recorder"};
  m.inserts[2] = model::Insert{"clap:test.delay.7"};
  m.inserts[3] = model::Insert{"clap:test.delay.5"};
  // Only the 7 of the active delay may count; adding the bypassed 5 would report 12.
  m.inserts[3]->bypass = true;
  render(t.engine, t.s, 0, 64, 1);
  EXPECT_EQ(t.state().latency, 7u) << "bypassed inserts add no latency";
  m.inserts[2].reset();
  m.inserts[3].reset();
  // This render lets the engine take in the removed delays before the instances are fetched. The
  // casts to a reference throw if a slot holds another class.
  render(t.engine, t.s, 0, 64, 1);
  auto& first = dynamic_cast<Recorder&>(*t.state().slots[0].instance);
  auto& second = dynamic_cast<Recorder&>(*t.state().slots[1].instance);

  // The first insert that reports a reduction is metered.
  first.reduction = 3.0f;
  second.reduction = 5.0f;
  render(t.engine, t.s, 64, 64, 1);
  EXPECT_EQ(t.engine.meters.at(t.id).gain_reduction_db, 3.0f);
  first.reduction = 0.0f;
  render(t.engine, t.s, 128, 64, 1);
  EXPECT_EQ(t.engine.meters.at(t.id).gain_reduction_db, 5.0f);

  // A NaN silences the rest of the block; the inserts after it still run,
  // the faulted one is skipped from then on.
  first.poison = true;
  const auto second_before = second.processed;
  EXPECT_EQ(t.left(192), std::vector<float>(64, 0.0f));
  EXPECT_EQ(second.processed, second_before + 64);
  EXPECT_EQ(t.state().last_fault_slot, 0);
  // An unchanged frame count proves the faulted insert is no longer called at all, rather than
  // called with its output thrown away.
  const auto first_before = first.processed;
  t.left(256);
  EXPECT_EQ(first.processed, first_before);
}

TEST(Inserts, TrimPolarityAndParameterAutomation) {
  OneTrack t;
  t.track().mixer.trim_db = -6.0f;
  t.track().mixer.phase_invert = true;
  EXPECT_EQ(t.left(0)[0], 0.5f * -gain_of(-6.0f));
  // A NaN trim must give silence; passed on as a gain, it would turn every sample into NaN.
  t.track().mixer.trim_db = std::nanf("");
  EXPECT_EQ(t.left(64)[0], 0.0f);
  t.track().mixer.trim_db = 0.0f;
  t.track().mixer.phase_invert = false;

  t.track().mixer.inserts[0] = model::Insert{"clap:test.recorder"};
  t.track().mixer.inserts[0]->params["gain"] = 1.0f;
  // The lane rises by 0.01 per sample and is read at the block's start: a block at 25 sends 0.25,
  // and the following one at 25 + 64 = 89 sends 0.89. The stored 1.0 must not be sent first, since
  // the log holds a single entry.
  t.track().automation_lane_mut(AutoParam::plugin(0, "gain")).points = {{0, 0.0f}, {100, 1.0f}};
  render(t.engine, t.s, 25, 64, 1);
  auto& rec = dynamic_cast<Recorder&>(*t.state().slots[0].instance);
  EXPECT_EQ(rec.params_set, (std::vector<std::pair<std::string, float>>{{"gain", 0.25f}}));
  render(t.engine, t.s, 25, 64, 1);
  EXPECT_EQ(rec.params_set.size(), 1u) << "an unchanged value is not sent again";
  render(t.engine, t.s, 89, 64, 1);
  EXPECT_EQ(rec.params_set.back(), (std::pair<std::string, float>{"gain", 0.89f}));
  t.track().mixer.automation_mode = model::AutomationMode::Off;
  render(t.engine, t.s, 153, 64, 1);
  EXPECT_EQ(rec.params_set.back(), (std::pair<std::string, float>{"gain", 1.0f})) << "automation off: stored value";
}

TEST(MuteAutomation, SilencesSampleBySample) {
  OneTrack t;
  t.track().automation_lane_mut(AutoParam::mute()).points = {{1000, 0.0f}, {1010, 1.0f}, {1020, 0.0f}};
  const auto out = t.left(1000, 32);
  // out[k] is sample 1000 + k, so the mute between points 1010 and 1020 covers k = 10 to 19. The
  // exact comparison allows no fade at either edge and shows that mute changes inside a block.
  for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(out[k], k >= 10 && k < 20 ? 0.0f : 0.5f) << k;
}

TEST(TransportInfo, TempoMeterAndBars) {
  model::Session s = empty_session();
  // With the tempo list emptied, the result has to fall back to 120 bpm in 4/4. At 48000 samples a
  // second, sample 48000 is one second, hence two beats.
  s.tempo = {};
  auto ti = transport_info_at(s, 48000, true, false);
  EXPECT_EQ(ti.tempo_bpm, 120.0);
  EXPECT_EQ(ti.time_sig_numerator, 4u);
  EXPECT_EQ(ti.time_sig_denominator, 4u);
  EXPECT_EQ(ti.beats, 2.0) << "sample 48000 at 120 bpm is tick 1920";
  EXPECT_EQ(ti.seconds, 1.0);
  EXPECT_TRUE(ti.playing);
  s = empty_session();
  ti = transport_info_at(s, 48000, false, true);
  EXPECT_EQ(ti.bar_index, 0);
  EXPECT_EQ(ti.bar_start_beats, 0.0);
  // A 4/4 bar at 120 bpm lasts 2 seconds, or 96000 samples. Ten samples into bar 5, the bar start
  // must still be 5 * 4 = 20 beats and not the current position.
  ti = transport_info_at(s, 5 * 96000 + 10, false, false);
  EXPECT_EQ(ti.bar_index, 5);
  EXPECT_EQ(ti.bar_start_beats, 20.0);
}

}  // namespace
}  // namespace track_render_test
}  // namespace ostrel::mix
