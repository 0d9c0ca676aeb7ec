/*
 * Checks compressor, gate, de-esser, maximizer and channel strip against levels worked out by
 * hand. Most tests set parameters, prepare, run a constant, sine or noise through the plug-in,
 * then compare its gain reduction meter and the output. Settled levels are compared within a
 * tolerance, while paths that should only pass or delay audio are compared for exact equality.
 * Constant signals are used where a level must settle, since their peak level is the same at each
 * sample.
 */
#include "dsp_test_util.hpp"
#include "plugins/channel_strip.hpp"
#include "plugins/dynamics.hpp"

namespace ostrel::dsp {
namespace dynamics_test {
namespace {

using test::Channels;

std::vector<float> constant(float v, std::size_t n) { return std::vector<float>(n, v); }
// Turns decibels into a linear factor: -20 gives 0.1 and 6 gives about 1.995.
float db(float level) { return std::pow(10.0f, level / 20.0f); }

TEST(Compressor, GainComputerWorkedNumbers) {
  struct Case {
    float level, reduction;
  };
  // threshold -20 dB, knee 6 dB, ratio 4
  const Case cases[] = {{-20, 0.5625f}, {-26, 0}, {-40, 0}, {-17, 2.25f}, {-10, 7.5f}, {0, 15}};
  for (const auto& c : cases)
    EXPECT_NEAR(compressor_gain_computer(c.level, -20, 4, 6), c.reduction, 1e-5f) << c.level;
  // At ratio 1 the slope 1 - 1/1 is zero, so a level over the threshold is not reduced.
  EXPECT_NEAR(compressor_gain_computer(-10, -20, 1, 6), 0.0f, 1e-6f);
}

TEST(Compressor, SteadyLevelsSettleOnTheCurve) {
  const std::pair<float, float> cases[] = {{-20, 0.5625f}, {-10, 7.5f}, {-26, 0}};
  for (const auto& [level, reduction] : cases) {
    auto comp = test::make("compressor");
    comp->prepare(48000, 512, 2);
    // One second gives the envelope time to settle. The second channel is the first negated, so a
    // detector that added signed samples would see silence and fail.
    Channels data{constant(db(level), 48000), constant(-db(level), 48000)};
    test::run(*comp, data);
    EXPECT_NEAR(comp->gain_reduction_db(), reduction, 1e-3f) << level;
    EXPECT_NEAR(data[0].back(), db(level) * db(-reduction), 1e-5f) << level;
  }
}

TEST(Compressor, LimiterRatioOneAndMix) {
  // Limiter on: ratio 1000 whatever `ratio` says.
  auto comp = test::make("compressor");
  comp->set_param("limiter", 1);
  comp->set_param("ratio", 1);
  comp->set_param("knee", 0);
  comp->prepare(48000, 512, 1);
  Channels data{constant(db(-10), 48000)};
  test::run(*comp, data);
  // The input is 10 dB over the default threshold of -20 dB and the knee is off, so the reduction
  // is 10 x 0.999 = 9.99 dB; the ratio of 1 set above would have given none.
  EXPECT_NEAR(comp->gain_reduction_db(), 10.0f * (1.0f - 1.0f / 1000.0f), 1e-3f);

  // Ratio 1 leaves the signal alone apart from makeup.
  auto unity = test::make("compressor");
  unity->set_param("ratio", 1);
  unity->set_param("makeup", 6);
  // Puts the noise far above the threshold, so that the ratio, and not a quiet input, is what
  // leaves it unchanged.
  unity->set_param("threshold", -60);
  unity->prepare(48000, 512, 1);
  Channels noise{test::noise(4096)};
  const auto input = noise[0];
  test::run(*unity, noise);
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(noise[0][i], input[i] * db(6), 1e-6f);
}

TEST(Compressor, LookaheadLatencyAndDryMix) {
  auto comp = test::make("compressor");
  comp->set_param("lookahead", 10);
  EXPECT_EQ(comp->latency(), 0u);  // no delay lines before prepare
  comp->prepare(48000, 512, 1);
  // 10 ms at 48000 Hz is 480 frames. Once prepared, the latency follows the parameter without
  // another prepare().
  EXPECT_EQ(comp->latency(), 480u);
  comp->set_param("lookahead", 5);
  EXPECT_EQ(comp->latency(), 240u);
  comp->set_param("mix", 0);
  comp->reset();
  Channels data{test::noise(2048)};
  const auto input = data[0];
  // Mix 0 gives the dry signal, which must still be delayed by the reported latency to stay
  // aligned with the wet one. Blocks of 100 do not divide 240, so the delay line has to carry over
  // block borders.
  test::run(*comp, data, 100);
  for (std::size_t i = 0; i < 240; ++i) ASSERT_EQ(data[0][i], 0.0f);
  for (std::size_t i = 240; i < input.size(); ++i) ASSERT_EQ(data[0][i], input[i - 240]);
  // Other rates: 10 ms at 44100 Hz.
  comp->set_param("lookahead", 10);
  comp->prepare(44100, 512, 1);
  EXPECT_EQ(comp->latency(), 441u);
}

TEST(Compressor, SidechainHighPassIgnoresLowFrequencies) {
  auto comp = test::make("compressor");
  comp->set_param("sc_hpf_on", 1);
  comp->set_param("sc_hpf_freq", 500);
  comp->set_param("threshold", -30);
  comp->prepare(48000, 512, 1);
  Channels data{test::sine(30, 0.5f, 48000)};
  test::run(*comp, data);
  // The sine peaks at about -6 dB, 24 dB over the threshold. At the default ratio an unfiltered
  // detector would ask for about 18 dB, so under 1 dB shows that the detector hears the filtered
  // signal.
  EXPECT_LT(comp->gain_reduction_db(), 1.0f);
}

TEST(ExpanderGate, RangeZeroNeverChangesTheSignal) {
  auto gate = test::make("expander_gate");
  gate->set_param("range", 0);
  gate->prepare(48000, 512, 2);
  // At no more than -60 dB the noise lies under the default -40 dB threshold, so the gate wants to
  // close; a range of 0 must still give a gain of exactly 1.
  Channels data{test::noise(4096, 0.001f), test::noise(4096, 0.001f, 5)};
  const auto input = data;
  test::run(*gate, data);
  EXPECT_EQ(data, input);
}

TEST(ExpanderGate, HoldsThenCloses) {
  auto gate = test::make("expander_gate");
  gate->prepare(48000, 512, 1);
  // threshold -40, ratio 100, range 80, hold 50 ms, release 100 ms
  Channels data{constant(0.5f, 4800)};
  // Taken before the quiet part is appended, as it marks the first quiet sample.
  const std::size_t loud = data[0].size();
  const auto quiet = constant(db(-50), 96000);
  data[0].insert(data[0].end(), quiet.begin(), quiet.end());
  test::run(*gate, data, 480);
  // The detector decays (5 ms) from 0.5 under the -40 dB threshold after
  // 5 ms x ln 50 = 19.6 ms (941 samples); the hold then keeps the gate open
  // for 50 ms (2400 samples) before it starts to close.
  const std::size_t below = loud + 941;
  EXPECT_EQ(data[0][below], db(-50));
  // Ten samples before the hold runs out the output must still equal the input exactly; the next
  // check, 100 samples after it, needs only a first sign of closing.
  EXPECT_EQ(data[0][below + 2390], db(-50));
  EXPECT_LT(data[0][below + 2500], db(-50));
  // After many release times the signal is 80 dB down (the single-precision
  // envelope stalls within 0.02 dB of its target).
  EXPECT_NEAR(gate->gain_reduction_db(), 80.0f, 0.05f);
  EXPECT_NEAR(20.0f * std::log10(data[0].back() / db(-50)), -80.0f, 0.05f);
}

TEST(DeEsser, ListenOutputsTheDetectorSignal) {
  auto de = test::make("de_esser");
  de->set_param("listen", 1);
  de->prepare(48000, 512, 1);
  Channels data{test::noise(4096)};
  const auto input = data[0];
  test::run(*de, data);
  // A separate filter with the same design serves as reference. Equality is exact, so the plug-in
  // must start from cleared state, use the same arithmetic and carry its filter over the 512-frame
  // blocks.
  Biquad hp{design_biquad(BiquadKind::HighPass, 6000, 0.70710677f, 0, 48000)};
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(data[0][i], hp.process(input[i]));
}

TEST(DeEsser, ReducesSibilanceByAtMostTheRange) {
  auto de = test::make("de_esser");
  de->prepare(48000, 512, 1);
  Channels data{test::sine(8000, 0.5f, 24000)};
  test::run(*de, data);
  EXPECT_NEAR(de->gain_reduction_db(), 10.0f, 1e-4f);  // range 10 dB
  // Skips the first half, where the reduction is still building up, and compares with the RMS of
  // the input sine, amplitude over the square root of 2.
  const double out_db = 20.0 * std::log10(test::rms(data[0], 12000) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(out_db, -6.0);
  EXPECT_GT(out_db, -10.5);
  // A low tone is left alone.
  de->reset();
  Channels low{test::sine(200, 0.5f, 24000)};
  const auto input = low[0];
  test::run(*de, low);
  EXPECT_EQ(de->gain_reduction_db(), 0.0f);
  EXPECT_EQ(low, (Channels{input}));
}

TEST(Maximizer, LatencyCeilingAndTransparency) {
  auto max = test::make("maximizer");
  EXPECT_EQ(max->latency(), 0u);
  max->prepare(48000, 512, 2);
  // 1.5 ms at 48000 Hz is 72 frames, less one.
  EXPECT_EQ(max->latency(), 71u);
  max->prepare(44100, 512, 2);
  EXPECT_EQ(max->latency(), 65u);  // round(66.15) - 1
  // Back to 48000 Hz, because the checks below count on a delay of 71 frames.
  max->prepare(48000, 512, 2);

  Channels loud{test::noise(48000, 1.0f), test::sine(100, 1.0f, 48000)};
  test::run(*max, loud);
  const float ceiling = db(-0.3f);
  for (const auto& ch : loud)
    for (float s : ch) ASSERT_LE(std::fabs(s), ceiling);
  EXPECT_GT(max->gain_reduction_db(), 0.0f);

  max->reset();
  Channels quiet{test::noise(4096, 0.5f), test::noise(4096, 0.5f, 3)};
  const auto input = quiet;
  test::run(*max, quiet, 100);
  EXPECT_EQ(max->gain_reduction_db(), 0.0f);
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < 71; ++i) ASSERT_EQ(quiet[c][i], 0.0f);
    // Below the ceiling the limiter must act as a plain delay, bit for bit.
    for (std::size_t i = 71; i < 4096; ++i) ASSERT_EQ(quiet[c][i], input[c][i - 71]);
  }
}

TEST(Maximizer, DrivesByThreshold) {
  auto max = test::make("maximizer");
  max->set_param("threshold", -6);
  max->set_param("ceiling", 0);
  max->prepare(48000, 512, 1);
  Channels data{constant(0.25f, 1000)};
  test::run(*max, data);
  // Lowering the threshold by 6 dB raises the signal by 6 dB: 0.25 becomes about 0.499, well under
  // the 0 dB ceiling, so no limiting mixes into the result.
  EXPECT_NEAR(data[0].back(), 0.25f * db(6), 1e-5f);
  // 200 frames exceed the 71-frame delay, so the last output stems from NaN input and not from the
  // earlier audio.
  Channels nan{constant(NAN, 200)};
  test::run(*max, nan);
  EXPECT_TRUE(std::isfinite(nan[0].back()));
}

TEST(DynamicsPrepare, ChannelLimitsAndRates) {
  for (const char* id : {"compressor", "expander_gate", "de_esser", "maximizer", "eq_7band", "channel_strip"}) {
    SCOPED_TRACE(id);
    auto p = test::make(id);
    // The return value is ignored, as plug-ins without this parameter refuse it.
    p->set_param("range", 0);  // the gate would otherwise act on silence
    // Zero channels is allowed and makes the plug-in pass audio through untouched.
    p->prepare(48000, 512, 0);
    Channels one{test::noise(256)};
    const auto input = one;
    test::run(*p, one);
    EXPECT_EQ(one, input);

    p->prepare(48000, 512, 80);
    Channels many(80, test::noise(1024, 1.0f));
    std::vector<std::span<float>> spans;
    for (auto& ch : many) spans.emplace_back(ch);
    p->set_param("gain", 12);  // de-esser ignores it
    // The call passes 1024 frames after preparing for 512, so blocks above the announced maximum
    // have to work too.
    p->process(spans, 1024);
    // Processing stops at 64 channels: index 64 is the first beyond it and must come out
    // unchanged. The generator's fixed seed recreates the input for the comparison.
    EXPECT_EQ(many[64], test::noise(1024, 1.0f));
    EXPECT_EQ(many[79], test::noise(1024, 1.0f));
  }
  // Bad rates run at 48000 Hz, huge ones at 1536000 Hz.
  auto max = test::make("maximizer");
  for (float bad : {500.0f, 0.0f, NAN, INFINITY}) {
    max->prepare(bad, 512, 1);
    EXPECT_EQ(max->latency(), 71u);
  }
  max->prepare(3000000.0f, 512, 1);
  // The rate is capped at 1536000 Hz, where 1.5 ms is 2304 frames, less one.
  EXPECT_EQ(max->latency(), 2303u);
}

TEST(ChannelStrip, DefaultsChangeNothing) {
  auto strip = test::make("channel_strip");
  strip->prepare(48000, 512, 2);
  Channels data{test::noise(4096), test::noise(4096, 0.3f, 9)};
  const auto input = data;
  test::run(*strip, data);
  EXPECT_EQ(data, input);
  EXPECT_EQ(strip->latency(), 0u);
  EXPECT_EQ(strip->gain_reduction_db(), 0.0f);
}

TEST(ChannelStrip, ForwardsToItsStages) {
  // Uses the concrete class, since the stages are not reachable through the Plugin interface.
  ChannelStripPlugin strip;
  EXPECT_EQ(strip.compressor().param("knee"), 6.0f);
  // The strip gives its stages its own starting values: the compressor on its own starts at -20
  // dB.
  EXPECT_EQ(strip.compressor().param("threshold"), -18.0f);
  EXPECT_EQ(strip.compressor().param("ratio"), 3.0f);
  EXPECT_EQ(strip.gate().param("range"), 40.0f);
  EXPECT_EQ(strip.gate().param("release"), 150.0f);
  EXPECT_EQ(strip.equaliser().param("hpf_on"), 0.0f);
  EXPECT_TRUE(strip.set_param("comp_ratio", 8));
  EXPECT_EQ(strip.param("comp_ratio"), 8.0f);
  EXPECT_EQ(strip.compressor().param("ratio"), 8.0f);
  // The strip knows its parameters by their own ids only; the bare id of a stage is refused.
  EXPECT_FALSE(strip.set_param("ratio", 2));
  // A value out of range is accepted and clamped, so the call succeeds and the stage holds 20000.
  EXPECT_TRUE(strip.set_param("high_freq", 50000));
  EXPECT_EQ(strip.equaliser().param("high_shelf_freq"), 20000.0f);
}

TEST(ChannelStrip, GainReductionAddsGateAndCompressor) {
  auto strip = test::make("channel_strip");
  strip->set_param("gate_on", 1);
  strip->set_param("comp_on", 1);
  strip->set_param("gate_threshold", -6);
  strip->set_param("gate_range", 10);
  strip->set_param("comp_threshold", -30);
  strip->set_param("comp_ratio", 2);
  strip->prepare(48000, 512, 1);
  // -12 dB in: the gate (ratio 100) reduces by its full 10 dB range; the
  // compressor then sees -22 dB, 8 dB over its threshold at ratio 2, with a
  // 6 dB knee: 4 dB.
  Channels data{constant(db(-12), 96000)};
  test::run(*strip, data);
  EXPECT_NEAR(strip->gain_reduction_db(), 14.0f, 0.01f);
  EXPECT_NEAR(data[0].back(), db(-26), 1e-4f);
  strip->set_param("gate_on", 0);
  // No audio runs in between, so the meter must drop the gate's 10 dB as soon as that stage is off
  // and keep the compressor's last 4 dB.
  EXPECT_NEAR(strip->gain_reduction_db(), 4.0f, 0.01f);
}

}  // namespace
}  // namespace dynamics_test
}  // namespace ostrel::dsp
