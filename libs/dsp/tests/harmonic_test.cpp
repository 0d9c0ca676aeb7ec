/*
 * Renders short mono signals through the saturator, lo-fi and rectifier processors and compares
 * them with values worked out by hand. Parameters are set first, then prepare or reset brings them
 * in, then a helper runs the signal. Processor state carries over from one helper call to the
 * next, so a test that reuses an instance resets it in between where old state would matter.
 */
#include "dsp_test_util.hpp"
#include "plugins/harmonic.hpp"

namespace ostrel::dsp {
namespace harmonic_test {
namespace {

using test::Channels;

// The processor works in place on the vector moved in here. Its state is not reset, so a second
// call continues where the first one ended.
std::vector<float> process_mono(Plugin& p, std::vector<float> v) {
  Channels d{std::move(v)};
  test::run(p, d);
  return d[0];
}

TEST(Saturator, SymmetricCurveKeepsFullScaleAndDc) {
  auto p = test::make("saturator");
  p->prepare(48000, 512, 1);
  const auto out = process_mono(*p, {1.0f, -1.0f, 0.0f, 0.3f, 0.3f, 0.3f});
  EXPECT_NEAR(out[0], 1.0f, 1e-6f);
  EXPECT_NEAR(out[1], -1.0f, 1e-6f);
  EXPECT_EQ(out[2], 0.0f);
  // tanh(2 * 0.3) / tanh(2): raised, and steady (no blocker while symmetric).
  const float want = std::tanh(1.9952624f * 0.3f) / std::tanh(1.9952624f);
  // 1.9952624 is 10^(6/20), a drive of 6 dB. The curve is divided by its value at full scale, so
  // 0.3 rises to about 0.536 / 0.964 = 0.556 while 1.0 stays 1.0.
  EXPECT_NEAR(out[3], want, 1e-5f);
  EXPECT_EQ(out[5], out[3]);
  EXPECT_GT(out[3], 0.3f);
}

TEST(Saturator, AsymmetryRunsTheDcBlockerAndToneSetsTheLowPass) {
  auto p = test::make("saturator");
  p->set_param("bias", 100);
  p->prepare(48000, 512, 1);
  // The normaliser fits the positive side: a negative peak leaves larger.
  const auto peaks = process_mono(*p, {1.0f, -1.0f});
  EXPECT_NEAR(peaks[0], 1.0f, 1e-5f);
  EXPECT_LT(peaks[1], -1.0f);
  // Removes what the two peaks left in the DC blocker before its decay is measured.
  p->reset();
  const auto dc = process_mono(*p, std::vector<float>(48000, 0.3f));
  EXPECT_LT(std::fabs(dc.back()), 1e-3f);  // 10 Hz blocker: ~16 ms time constant

  auto* sat = dynamic_cast<SaturatorPlugin*>(p.get());
  ASSERT_NE(sat, nullptr);
  EXPECT_EQ(sat->tone_coefficient(), 0.0f);  // 20 kHz: filter off
  p->set_param("tone", 19999);
  // The formula would give about 0.073 at 19999 Hz, so the exact zero shows that the filter is
  // also off just below the top of the range.
  EXPECT_EQ(sat->tone_coefficient(), 0.0f);
  p->set_param("tone", 1000);
  EXPECT_FLOAT_EQ(sat->tone_coefficient(), std::exp(-6.2831855f * 1000.0f / 48000.0f));
}

TEST(Lofi, QuantisesHalfAwayFromZeroWithoutLimiting) {
  struct Case {
    float bits;
    float in;
    float out;
  };
  // The scale is 2^(bits - 1). At 1.5 bits it is 1.414: 0.9 becomes 1.27, rounds to 1 and returns
  // as 0.707. At 8 bits 0.3 * 128 = 38.4 rounds to 38. The last row shows that values beyond full
  // scale are kept.
  const Case cases[] = {{1, 0.6f, 1.0f}, {1, -0.5f, -1.0f}, {1.5f, 0.9f, 0.70710677f}, {8, 0.3f, 38.0f / 128.0f},
                        {24, 0.123456789f, std::round(0.123456789f * 8388608.0f) / 8388608.0f}, {1, 1.7f, 2.0f}};
  for (const auto& c : cases) {
    auto p = test::make("lofi");
    p->set_param("bits", c.bits);
    // Matching the processing rate takes a new sample on each frame, so quantising is tested
    // alone.
    p->set_param("sample_rate", 48000);
    p->prepare(48000, 512, 1);
    EXPECT_FLOAT_EQ(process_mono(*p, {c.in})[0], c.out) << c.bits << " bits, " << c.in;
  }
}

TEST(Lofi, HoldsSamplesAtTheReducedRateAndAddsBoundedNoise) {
  auto p = test::make("lofi");
  p->set_param("bits", 24);
  p->set_param("sample_rate", 12000);
  p->prepare(48000, 512, 1);
  std::vector<float> ramp(12);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 16.0f;
  const auto out = process_mono(*p, ramp);
  // The accumulator starts full: new samples at frames 0, 3, 7, 11.
  const std::size_t taken[] = {0, 0, 0, 3, 3, 3, 3, 7, 7, 7, 7, 11};
  // The accumulator gains 12000 / 48000 = 0.25 per frame and gives up 1 when a sample is taken.
  // From 1 it reaches 1.25 at frame 0, leaving 0.25, so 1 is reached again at frame 3 and from
  // then on every fourth frame.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], ramp[taken[i]]) << i;

  auto noisy = test::make("lofi");
  noisy->set_param("bits", 24);
  noisy->set_param("sample_rate", 48000);
  noisy->set_param("noise", 100);
  noisy->prepare(48000, 512, 1);
  const auto n = process_mono(*noisy, std::vector<float>(20000, 1.0f));
  float lo = 2.0f, hi = 0.0f;
  for (float v : n) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_GE(lo, 0.9f);
  EXPECT_LE(hi, 1.1f + 1e-6f);
  EXPECT_GT(hi, 1.09f);  // held values are not limited to full scale
  // The generator starts from the same state in every new instance.
  auto again = test::make("lofi");
  again->set_param("bits", 24);
  again->set_param("sample_rate", 48000);
  again->set_param("noise", 100);
  again->prepare(48000, 512, 1);
  EXPECT_EQ(process_mono(*again, std::vector<float>(20000, 1.0f)), n);
}

TEST(Rectifier, FullWaveSettlesToZeroMeanAndHalfWaveDropsNegatives) {
  auto full = test::make("rectifier");
  full->prepare(48000, 512, 1);
  const auto out = process_mono(*full, test::sine(100.0f, 0.5f, 48000));
  double mean = 0.0, peak = 0.0;
  // The last 4800 samples hold ten whole periods of the 100 Hz tone, so the ripple cancels and the
  // mean shows the remaining offset alone.
  for (std::size_t i = 48000 - 4800; i < 48000; ++i) mean += out[i], peak = std::max(peak, std::fabs(double(out[i])));
  mean /= 4800.0;
  EXPECT_LT(std::fabs(mean), 0.005);
  EXPECT_GT(peak, 0.2);

  auto half = test::make("rectifier");
  half->set_param("mode", 0);
  half->prepare(48000, 512, 1);
  for (float v : process_mono(*half, std::vector<float>(1000, -0.4f))) ASSERT_EQ(v, 0.0f);
  // Output level and mix: -6 dB of the dry signal at mix 0.
  half->set_param("mix", 0);
  half->set_param("output", -6);
  // The very first sample is checked below, so the new mix and level must be in force at once and
  // not glide in.
  half->reset();
  EXPECT_FLOAT_EQ(process_mono(*half, {0.8f})[0], 0.8f * std::pow(10.0f, -6.0f / 20.0f));
}

}  // namespace
}  // namespace harmonic_test
}  // namespace ostrel::dsp
