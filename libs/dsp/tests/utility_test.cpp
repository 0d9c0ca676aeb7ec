/*
 * Runs small effects, made by name, over known buffers and compares the samples written back in
 * place. Where a result must be exact the tests use == or compare bit patterns, since == cannot
 * tell 0.0 from -0.0 and NaN never equals itself. Order matters: a parameter changed between runs
 * glides from the old value, while a prepare after the change starts at the new one.
 */
#include <bit>

#include "dsp_test_util.hpp"

namespace ostrel::dsp {
namespace utility_test {
namespace {

using test::Channels;

TEST(Gain, SettledPathsAndGlide) {
  auto g = test::make("gain");
  g->prepare(48000, 512, 2);
  Channels data{test::noise(1024), test::noise(1024, 0.5f, 3)};
  const auto input = data;
  test::run(*g, data);
  EXPECT_EQ(data, input);  // unity leaves buffers bit for bit

  g->set_param("gain", -6);
  test::run(*g, data);
  const float target = std::pow(10.0f, -6.0f / 20.0f);
  // The glide's time constant is 20 ms, 960 samples at 48 kHz. The first sample already carries
  // one step of it from unity towards the target of about 0.501.
  const float c = one_pole_coefficient(48000.0f * 0.020000001f);
  EXPECT_FLOAT_EQ(data[0][0], input[0][0] * (1.0f + (target - 1.0f) * (1.0f - c)));

  // Right after prepare a new value applies at once; -96 dB is silence.
  g->set_param("gain", -96);
  g->prepare(48000, 512, 2);
  Channels again = input;
  test::run(*g, again);
  // 10^(-96/20) is about 0.000016, so a plain conversion would leave faint samples; exact zeros
  // need this setting to count as off.
  for (const auto& ch : again)
    for (float s : ch) ASSERT_EQ(s, 0.0f);
}

// After a change the glide ends on the value set, at every usual rate: half
// a second later each sample is multiplied by exactly the new gain.
TEST(Gain, GlideEndsOnTheGainSet) {
  for (const float rate : {44100.0f, 48000.0f, 96000.0f}) {
    for (const float db : {-1.5f, 4.0f, -20.0f}) {
      auto g = test::make("gain");
      g->prepare(rate, 512, 1);
      g->set_param("gain", db);
      const auto frames = static_cast<std::size_t>(rate);
      Channels data{std::vector<float>(frames, 0.5f)};
      test::run(*g, data);
      const float gain = std::pow(10.0f, db / 20.0f);
      // Half a second is 25 time constants of 20 ms, but a float glide can stall just short of its
      // target, so only exact equality shows that it lands.
      EXPECT_EQ(data[0][frames / 2], 0.5f * gain) << rate << " Hz, " << db << " dB";
      EXPECT_EQ(data[0].back(), 0.5f * gain) << rate << " Hz, " << db << " dB";
    }
  }
}

TEST(Trim, InvertGlidesThroughZero) {
  auto t = test::make("trim");
  t->prepare(48000, 512, 1);
  t->set_param("invert", 1);
  Channels ones{std::vector<float>(4800, 1.0f)};
  test::run(*t, ones);
  EXPECT_GT(ones[0][10], 0.0f);
  EXPECT_LT(ones[0][10], 1.0f);
  EXPECT_NEAR(ones[0].back(), -1.0f, 1e-4f);
  bool crossed = false;
  // A jump from 1 to -1 would skip this narrow band around zero.
  for (float s : ones[0]) crossed = crossed || std::fabs(s) < 0.01f;
  EXPECT_TRUE(crossed);
}

TEST(Invert, FlipsSignBitsOnlyOnTreatedChannels) {
  auto inv = test::make("invert");
  inv->prepare(48000, 512, 64);
  Channels data(65, std::vector<float>{0.0f, 1.5f, -2.0f, NAN});
  const auto input = data;
  std::vector<std::span<float>> spans;
  for (auto& ch : data) spans.emplace_back(ch);
  inv->process(spans, 4);
  EXPECT_TRUE(std::signbit(data[0][0]));
  EXPECT_EQ(data[0][1], -1.5f);
  // XOR with the top bit changes the sign alone, so the NaN keeps its payload.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(data[0][3]), std::bit_cast<std::uint32_t>(input[0][3]) ^ 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(data[64][0]), 0u);  // the 65th channel passes unchanged
  inv->process(spans, 4);
  for (std::size_t c = 0; c < 64; ++c)
    for (std::size_t i = 0; i < 4; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(data[c][i]), std::bit_cast<std::uint32_t>(input[c][i]));
}

TEST(DcOffsetRemoval, DecaysToExactZeros) {
  auto dc = test::make("dc_offset_removal");
  dc->prepare(48000, 512, 1);
  Channels data{std::vector<float>(480000, 0.5f)};
  data[0][5] = NAN;
  test::run(*dc, data);
  EXPECT_EQ(data[0][0], 0.5f);
  EXPECT_TRUE(std::isfinite(data[0][5]));
  // Ten seconds in, the tail must be true zero, not a tiny remainder that lingers.
  EXPECT_EQ(data[0].back(), 0.0f);
}

TEST(SignalGenerator, DefaultSineAndLimits) {
  auto gen = test::make("signal_generator");
  gen->prepare(48000, 512, 2);
  // The two inputs differ, so equal outputs show that the generator overwrites its buffers instead
  // of mixing into them.
  Channels data{test::noise(480), std::vector<float>(480, 3.0f)};
  test::run(*gen, data);
  EXPECT_EQ(data[0], data[1]);  // every channel gets the same samples
  EXPECT_EQ(data[0][0], 0.0f);
  for (std::size_t i = 0; i < 480; ++i)
    ASSERT_NEAR(data[0][i], 0.1f * std::sin(6.2831855f * 1000.0f * static_cast<float>(i) / 48000.0f), 1e-5f);

  // 20000 Hz at 32000 Hz runs at dt = 0.49; the square stays bounded.
  gen->set_param("waveform", 1);
  gen->set_param("freq", 20000);
  gen->set_param("level", 0);
  gen->prepare(32000, 512, 1);
  Channels sq{std::vector<float>(3200)};
  test::run(*gen, sq);
  for (float s : sq[0]) ASSERT_LE(std::fabs(s), 2.0f);
  // Frequency and level carry over from the square test: 20000 Hz at 48000 Hz is dt = 0.417, below
  // the 0.49 limit.
  for (int w : {2, 3, 4, 5}) {
    gen->set_param("waveform", static_cast<float>(w));
    gen->prepare(48000, 512, 1);
    Channels out{std::vector<float>(4800)};
    test::run(*gen, out);
    for (float s : out[0]) ASSERT_LE(std::fabs(s), 1.0f + 1e-6f) << w;
    // Silence would also pass the peak bound, so a minimum level is required.
    EXPECT_GT(test::rms(out[0]), 0.05) << w;
  }
}

TEST(Dither, SilenceFullScaleAndRepeatability) {
  auto a = test::make("dither");
  auto b = test::make("dither");
  a->prepare(48000, 512, 2);
  b->prepare(48000, 512, 2);
  Channels silence{std::vector<float>(512, 0.0f), std::vector<float>(512, -0.0f)};
  test::run(*a, silence);
  for (const auto& ch : silence)
    for (float s : ch) ASSERT_EQ(std::bit_cast<std::uint32_t>(s), 0u);

  Channels x{test::noise(4096), std::vector<float>(4096, 1.0f)};
  Channels y = x;
  test::run(*a, x);
  test::run(*b, y);
  const float q = 0x1p-15f;
  // Only the first instance has processed silence, so equality also shows that silence leaves the
  // later dither sequence unchanged.
  EXPECT_EQ(x, y);
  // Full scale would be step 32768, one beyond the top 16-bit code, so it is held at 32767 steps.
  EXPECT_EQ(x[1][0], 1.0f - q);
  for (float s : x[0]) ASSERT_EQ(s, std::round(s / q) * q);  // on the 16-bit grid
  a->set_param("bits", 2);
  a->set_param("noise_shaping", 1);
  Channels z{test::noise(1024)};
  test::run(*a, z);
  for (float s : z[0]) ASSERT_EQ(s, std::round(s / 0x1p-23f) * 0x1p-23f);
}

}  // namespace
}  // namespace utility_test
}  // namespace ostrel::dsp
