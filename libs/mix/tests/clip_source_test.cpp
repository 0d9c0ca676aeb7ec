/*
 * Checks how clips turn into track audio: first mix_clip_audio() alone, for position, channels,
 * stretch and gain, then the settings parsed from session values, then the effect chains as the
 * engine runs them. Ramps and constants serve as sources, so an output sample shows directly which
 * source sample or gain produced it. The engine tests share ClipOnTrack, whose engine keeps chains
 * and faults from one rendered block to the next; the order of the render calls therefore matters.
 * Live cases must install prepared parts before they render.
 */
#include "ostrel/mix/clip_source.hpp"

#include <gtest/gtest.h>

#include "mix_test_util.hpp"
#include "ostrel/mix/offline_render.hpp"

namespace ostrel::mix {
namespace clip_source_test {
namespace {

using namespace test;
using model::TrackKind;

// mix_clip_audio into fresh buffers of `frames`.
std::vector<std::vector<float>> mix(const model::Session& s, const model::Clip& clip, std::int64_t at,
                                    std::size_t frames, std::size_t channels) {
  // The buffers start at zero, so whatever the clip doesn't cover reads as silence in the results.
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames, 0.0f));
  std::vector<std::span<float>> spans(out.begin(), out.end());
  mix_clip_audio(s.source_audio, clip, at, frames, spans);
  return out;
}

TEST(MixClipAudio, PositionsOffsetsAndChannels) {
  model::Session s = empty_session();
  put_audio(s, 1, {ramp(5000, 1.0f), ramp(5000, -10000.0f)});
  put_audio(s, 2, {ramp(100)});

  // The ramp starts at 1, so source sample 1000 holds 1001.
  auto out = mix(s, audio_clip(1, 1, 48000, 2000, 1000), 48000, 4, 1);
  EXPECT_EQ(out[0], (std::vector<float>{1001, 1002, 1003, 1004})) << "offset 1000: block sample 48000 reads 1000";

  // Starting and ending inside the block.
  out = mix(s, audio_clip(1, 2, 10, 3), 8, 8, 1);
  // The block covers 8 to 15 and the clip 10 to 12: two samples of silence, three of audio, three
  // of silence.
  EXPECT_EQ(out[0], (std::vector<float>{0, 0, 1, 2, 3, 0, 0, 0}));

  // A mono source feeds every channel; a stereo source on one channel plays
  // its left side; on four channels it alternates.
  out = mix(s, audio_clip(1, 2, 0, 100), 0, 2, 2);
  EXPECT_EQ(out[0], out[1]);
  out = mix(s, audio_clip(1, 1, 0, 100), 0, 2, 1);
  EXPECT_EQ(out[0], (std::vector<float>{1, 2}));
  out = mix(s, audio_clip(1, 1, 0, 100), 0, 1, 4);
  // Even channels take the left side, which starts at 1, and odd ones the right side, which starts
  // at -10000.
  EXPECT_EQ(out[2][0], 1.0f);
  EXPECT_EQ(out[3][0], -10000.0f);

  // Missing audio, a clip that is not audio: silence, no failure.
  auto missing = audio_clip(1, 99, 0, 10);
  EXPECT_EQ(mix(s, missing, 0, 4, 1)[0], std::vector<float>(4, 0.0f));
}

TEST(MixClipAudio, Stretch) {
  model::Session s = empty_session();
  put_audio(s, 1, {ramp(1000, 0.0f)});  // sample i holds i
  auto clip = audio_clip(1, 1, 0, 100, 10);
  // Stretch divides the step through the source: 0.5 reads every second sample from offset 10, and
  // 2.0 advances by half a sample, with 10.5 interpolated between 10 and 11.
  clip.stretch = 0.5;
  EXPECT_EQ(mix(s, clip, 0, 4, 1)[0], (std::vector<float>{10, 12, 14, 16}));
  clip.stretch = 2.0;
  EXPECT_EQ(mix(s, clip, 0, 4, 1)[0], (std::vector<float>{10, 10.5f, 11, 11.5f}));
  clip.stretch = 1.0000000001;
  EXPECT_EQ(mix(s, clip, 0, 4, 1)[0], (std::vector<float>{10, 11, 12, 13})) << "no interpolation within 1e-9";
  // A stretch that is zero, negative, NaN or infinite plays as if it were 1.
  for (double bad : {0.0, -1.0, std::nan(""), static_cast<double>(INFINITY)}) {
    clip.stretch = bad;
    EXPECT_EQ(mix(s, clip, 0, 2, 1)[0], (std::vector<float>{10, 11})) << bad;
  }
}

TEST(MixClipAudio, GainIsExactEvery32SamplesAndLinearBetween) {
  model::Session s = empty_session();
  // With a source of constant 1.0 the output is the gain itself.
  put_audio(s, 1, {constant(1000, 1.0f)});
  auto clip = audio_clip(1, 1, 0, 1000);
  clip.fade_in = model::Fade{100, model::FadeShape::EqualPower, 0.0f};
  const auto out = mix(s, clip, 0, 128, 1)[0];
  // Each stretch of 32 samples has the true gain at its first and last sample, 31 steps apart, so
  // sample 15 lies 15/31 of the way. The fade ends at 100, inside the last stretch of 96 to 127,
  // where the gain is still a straight line between both ends.
  for (std::int64_t p = 0; p < 128; p += 32) {
    const std::int64_t q = std::min<std::int64_t>(p + 32, 128);
    const float g0 = clip.gain_at(p, clip.fade_in, clip.fade_out);
    const float g1 = clip.gain_at(q - 1, clip.fade_in, clip.fade_out);
    EXPECT_EQ(out[static_cast<std::size_t>(p)], g0);
    EXPECT_EQ(out[static_cast<std::size_t>(q - 1)], g1);
    const float mid = g0 + (g1 - g0) * 15.0f / 31.0f;
    EXPECT_EQ(out[static_cast<std::size_t>(p + 15)], mid);
  }
}

TEST(ClipEffectSettings, KeysOfOneClipOnly) {
  model::Session s = empty_session();
  s.edit.values["clip_fx.1.eq.gain1"] = 3.0;
  s.edit.values["clip_fx.1.gain"] = -6.0;
  // Clip 12 shares its first digit with clip 1; only the dot after the number keeps their keys
  // apart.
  s.edit.values["clip_fx.12.comp.ratio"] = 4.0;
  s.edit.values["clip_fx.2.other"] = 1.0;
  auto one = clip_effect_settings(s, 1);
  ASSERT_TRUE(one);
  std::vector<std::pair<std::string, double>> names;
  for (auto [name, value] : *one) names.emplace_back(name, value);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, double>>{{"eq.gain1", 3.0}, {"gain", -6.0}}));
  // The eq key asks for an EQ, while a plain gain needs neither an EQ nor a compressor.
  EXPECT_EQ(clip_effect_needs(*one), (ClipEffectNeeds{true, false}));
  EXPECT_TRUE(clip_effect_settings(s, 2)) << "an unknown name still counts as a setting";
  EXPECT_FALSE(clip_effect_settings(s, 3));
  // The bypass flag makes the settings vanish as a whole, although the values of clip 1 are still
  // in the session.
  s.edit.flags.insert("clip_fx.bypass.1");
  EXPECT_FALSE(clip_effect_settings(s, 1));
}

// A stereo audio track playing one clip of constant 0.5 through the engine.
struct ClipOnTrack {
  model::Session s = empty_session();
  std::uint64_t track = 0;
  MixEngine engine{48000.0f, 64};

  ClipOnTrack(float sample = 0.5f) {
    put_audio(s, 1, {constant(10000, sample)});
    auto& t = add_track(s, TrackKind::Audio, Layout::Stereo);
    t.active()->clips.push_back(audio_clip(7, 1, 0, 10000));
    track = t.id;
  }
  // Renders one block of 64 from `at` and returns sample 10 of its left channel. Each call
  // advances the engine's chain state.
  float left(std::int64_t at) { return render(engine, s, at, 64, 1)[0][10]; }
  // Gives null while the engine holds no chain for clip 7. It needs a block rendered or a graph
  // installed first, because at() throws for a track the engine doesn't know.
  ClipEffectChain* chain() {
    auto& fx = engine.track_states.at(track)->clip_effects;
    return fx.count(7) ? &fx.at(7) : nullptr;
  }
};

TEST(ClipEffects, GainOnlyBypassAndInstancesOnDemand) {
  ClipOnTrack t;
  t.s.edit.values["clip_fx.7.gain"] = -6.0;
  EXPECT_FLOAT_EQ(t.left(0), 0.5f * std::pow(10.0f, -6.0f / 20.0f));
  ASSERT_TRUE(t.chain());
  EXPECT_FALSE(t.chain()->eq);
  EXPECT_FALSE(t.chain()->comp);

  // Mere scaling by -200 dB would leave about 5e-11, so the exact zero means such a gain counts as
  // silence.
  t.s.edit.values["clip_fx.7.gain"] = -200.0;
  EXPECT_EQ(t.left(64), 0.0f);
  t.s.edit.flags.insert("clip_fx.bypass.7");
  EXPECT_EQ(t.left(128), 0.5f) << "bypassed: dry";
  t.s.edit.flags.erase("clip_fx.bypass.7");

  t.s.edit.values["clip_fx.7.gain"] = 0.0;
  // An EQ gain of 0 dB still creates the EQ: the presence of the key decides, not its value.
  t.s.edit.values["clip_fx.7.eq.mid_gain"] = 0.0;
  t.left(192);
  ASSERT_TRUE(t.chain()->eq);
  t.s.edit.values.erase("clip_fx.7.eq.mid_gain");
  t.left(256);
  EXPECT_FALSE(t.chain()->eq) << "dropped in the next block the clip plays";
  t.s.edit.values["clip_fx.7.eq.mid_gain"] = 0.0;
  t.left(320);
  ASSERT_TRUE(t.chain()->eq);
}

// Mend (issue 26): a new channel count hands the track's chains back rather than overfeeding them.
TEST(ClipEffects, AFormatChangeHandsTheChainsBack) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "offline");
    ClipOnTrack t;
    t.engine.realtime = live;
    LiveGraphBuilder builder(48000.0f, 64);
    t.s.edit.values["clip_fx.7.eq.mid_gain"] = 3.0;
    // A live engine doesn't build chains while it renders, so the parts go in before the first
    // block.
    if (live) t.engine.install_graph(*builder.prepare(t.s));
    t.left(0);
    ASSERT_TRUE(t.chain() && t.chain()->eq);
    EXPECT_EQ(t.chain()->channels, 2u);
    t.s.track_by_id(t.track)->format = Layout::Mono;
    std::size_t handed_back = 0;
    if (live) {
      auto parts = builder.prepare(t.s);
      t.engine.install_graph(*parts);
      // After the install the parts hold what the engine gave up, here the stereo chain with its
      // EQ. The offline engine swaps its chain during the next render.
      handed_back = parts->plugin_count();
    }
    t.left(64);
    ASSERT_TRUE(t.chain() && t.chain()->eq);
    EXPECT_EQ(t.chain()->channels, 1u) << "a fresh chain for one channel";
    if (live) {
      EXPECT_EQ(handed_back, 1u);
    }
  }
}

// Mend (issues 26 and 62): non-finite chain output never reaches the track; the clip stays silent until the reset.
TEST(ClipEffects, NonFiniteOutputSilencesTheClipAndFaultsItsChain) {
  ClipOnTrack t(1e30f);
  // 200 dB is a factor of 1e10, and 1e30 times that exceeds the float range of about 3.4e38.
  t.s.edit.values["clip_fx.7.gain"] = 200.0;  // overflows to infinity
  const auto out = render(t.engine, t.s, 0, 64, 1);
  EXPECT_EQ(out[0], std::vector<float>(64, 0.0f)) << "silent for that block, nothing poisons the mix";
  EXPECT_TRUE(t.chain()->faulted);
  const TrackState& state = *t.engine.track_states.at(t.track);
  EXPECT_EQ(state.fault_count, 1u);
  EXPECT_EQ(state.last_fault_slot, CLIP_EFFECT_SLOT);
  EXPECT_EQ(t.engine.meters.at(t.track).fault_count, 1u);
  EXPECT_EQ(t.left(64), 0.0f) << "then the clip stays silent";
  // A second silent block adds no fault, because the count rises when a chain fails and not for
  // each block it stays off.
  EXPECT_EQ(state.fault_count, 1u) << "counted once";
  t.engine.reset_plugins();
  EXPECT_FALSE(t.chain()->faulted);
}

// The clip-effect fault mend: the faulted chain silences its clip until the
// engine's reset rather than playing it dry, which would drop the chain's
// gain. A clip at 0.5 through -20 dB with one infinite sample, live and
// offline.
TEST(ClipEffects, AFaultedChainKeepsItsClipSilentUntilTheReset) {
  const float quiet = 0.5f * std::pow(10.0f, -20.0f / 20.0f);
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "offline engine");
    ClipOnTrack t;
    std::vector<float> audio = constant(10000, 0.5f);
    // The infinite sample lies in the first block of 64 only. The three blocks after it have
    // finite input, so their silence comes from the chain's fault flag.
    audio[20] = INFINITY;
    put_audio(t.s, 1, {audio});
    t.s.edit.values["clip_fx.7.gain"] = -20.0;
    t.engine.realtime = live;
    LiveGraphBuilder builder(48000.0f, 64);
    if (live) t.engine.install_graph(*builder.prepare(t.s));
    const auto out = render(t.engine, t.s, 0, 64, 4);
    EXPECT_EQ(out[0], std::vector<float>(256, 0.0f)) << "silent from the faulted block on";
    EXPECT_EQ(t.engine.track_states.at(t.track)->fault_count, 1u);
    t.engine.reset_plugins();
    EXPECT_FLOAT_EQ(t.left(64), quiet) << "the effect's level after the reset";
    EXPECT_FLOAT_EQ(t.left(9000), quiet);
  }

  // The track render of offline work: the effect's level up to the block
  // that faults, silence from there to the clip's end.
  ClipOnTrack t;
  std::vector<float> audio = constant(10000, 0.5f);
  audio[5000] = INFINITY;
  put_audio(t.s, 1, {audio});
  t.s.edit.values["clip_fx.7.gain"] = -20.0;
  const auto offline = render_track_offline(t.s, t.track, 0, 10000);
  ASSERT_EQ(offline.size(), 2u);
  EXPECT_FLOAT_EQ(offline[0][0], quiet);
  EXPECT_FLOAT_EQ(offline[0][4095], quiet);
  // The level holds through sample 4095 and is gone at 4096, so the fault at 5000 silences its
  // whole block of 4096 samples. Sample 8192 shows that the next block stays silent too.
  for (std::size_t i : {4096u, 5000u, 8192u, 9999u}) EXPECT_EQ(offline[0][i], 0.0f) << i;
}

}  // namespace
}  // namespace clip_source_test
}  // namespace ostrel::mix
