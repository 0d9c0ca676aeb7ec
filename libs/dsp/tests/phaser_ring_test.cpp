/*
 * Checks the phaser and the ring modulator by what comes out of them. Each processor test makes
 * one by id, sets parameters, calls prepare, and passes whole signals through test::run, which
 * overwrites its input. The results are then judged by peak, RMS, zero crossings or exact
 * equality. Inputs are chosen so that the output shows the part under test: constant 1.0 exposes
 * the bare carrier, and silence exposes leftover state.
 */
#include "dsp_test_util.hpp"
#include "plugins/phaser_ring.hpp"

namespace ostrel::dsp {
namespace phaser_ring_test {
namespace {

using test::Channels;

// Returns 0 when `from` is at or past the end. A NaN sample is passed over, because std::max keeps
// p when the comparison with NaN is false.
double peak_after(const std::vector<float>& v, std::size_t from) {
  double p = 0.0;
  for (std::size_t i = from; i < v.size(); ++i) p = std::max(p, std::fabs(static_cast<double>(v[i])));
  return p;
}

TEST(Phaser, StagesAndTail) {
  EXPECT_EQ(phaser_stage_count(0), 2u);
  EXPECT_EQ(phaser_stage_count(1), 4u);
  EXPECT_EQ(phaser_stage_count(2), 6u);
  EXPECT_EQ(phaser_stage_count(3), 8u);
  EXPECT_EQ(phaser_stage_count(4), 12u);
  EXPECT_EQ(phaser_stage_count(-3), 2u);
  EXPECT_EQ(phaser_stage_count(NAN), 2u);
  for (const float rate : {48000.0f, 44100.0f}) {
    auto p = test::make("phaser");
    p->prepare(rate, 512, 2);
    // A tenth of a second, cut to whole samples: 4800 at 48 kHz and 4410 at 44.1 kHz.
    EXPECT_EQ(p->tail(), static_cast<std::uint64_t>(0.1f * rate));
    EXPECT_EQ(p->latency(), 0u);
  }
}

// Two first-order all-passes turn 180 degrees at the centre: mixed half and
// half with the dry signal that frequency cancels, low frequencies pass.
TEST(Phaser, UnsweptTwoStagesNotchTheCentre) {
  auto make = [] {
    auto p = test::make("phaser");
    p->set_param("stages", 0);
    p->set_param("depth", 0);
    p->set_param("feedback", 0);
    p->set_param("center", 800);
    p->prepare(48000, 512, 1);
    return p;
  };
  auto notch = make();
  Channels at_centre{test::sine(800.0f, 0.5f, 24000)};
  test::run(*notch, at_centre);
  // The first 4800 samples (0.1 s) are left out as settling time. The limit is 1% of the input
  // peak, 0.005.
  EXPECT_LT(peak_after(at_centre[0], 4800), 0.5 * 0.01);
  auto pass = make();
  Channels low{test::sine(30.0f, 0.5f, 24000)};
  test::run(*pass, low);
  EXPECT_GT(peak_after(low[0], 4800), 0.5 * 0.95);
  // At mix 100 the chain is all-pass: white noise keeps its level.
  auto wet = make();
  wet->set_param("mix", 100);
  wet->set_param("depth", 100);
  // Index 4 selects twelve stages. Feedback is still 0 from make(), which the flat level depends
  // on.
  wet->set_param("stages", 4);
  wet->reset();
  Channels n{test::noise(48000)};
  const double before = test::rms(n[0]);
  test::run(*wet, n);
  EXPECT_NEAR(test::rms(n[0], 4800) / before, 1.0, 0.05);
}

TEST(RingMod, RingIsAPureProductWithTheCarrier) {
  auto p = test::make("ring_mod");
  p->prepare(48000, 512, 2);
  Channels data{std::vector<float>(2000, 1.0f), std::vector<float>(2000, 0.0f)};
  test::run(*p, data);
  for (std::size_t i = 0; i < 2000; ++i) {
    // The phase advances before the first output, hence i + 1: sample 0 is already sin(2 pi x 440
    // / 48000), about 0.058.
    const double want = std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i + 1) / 48000.0);
    ASSERT_NEAR(data[0][i], want, 2e-3) << i;
    ASSERT_EQ(data[1][i], 0.0f);
  }
  EXPECT_EQ(p->tail(), 0u);
}

TEST(RingMod, TailsByEffect) {
  auto p = test::make("ring_mod");
  p->prepare(48000, 512, 2);
  p->set_param("effect", 1);
  EXPECT_EQ(p->tail(), 100u);
  p->set_param("effect", 2);
  EXPECT_EQ(p->tail(), 1196u);  // R(0.5) x 48000 / 440
  p->set_param("effect", 3);
  p->set_param("mod_depth", 100);
  // A quarter of the frequency rings about four times as long as the 1196 above.
  EXPECT_EQ(p->tail(), 4785u);  // the sweep reaches two octaves down
}

// Sample & hold at 1 Hz keeps each random carrier offset for one second.
TEST(RingMod, SampleAndHoldStepsOncePerPeriodAndRepeatsAfterReset) {
  auto p = test::make("ring_mod");
  p->set_param("mod_source", 2);
  p->set_param("mod_rate", 1);
  p->set_param("mod_depth", 100);
  p->prepare(48000, 512, 1);
  Channels data{std::vector<float>(48000 * 3, 1.0f)};
  test::run(*p, data);
  // Carrier frequency per quarter second from upward zero crossings.
  auto rate_in = [&](std::size_t from, std::size_t to) {
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) crossings += data[0][i - 1] < 0.0f && data[0][i] >= 0.0f;
    // Over 18000 samples one crossing is worth 48000 / 18000 = 2.7 Hz, so the 6 Hz floor below
    // allows for about two miscounted crossings.
    return static_cast<double>(crossings) * 48000.0 / static_cast<double>(to - from);
  };
  double second[3];
  for (std::size_t s = 0; s < 3; ++s) {
    // Skip the smoother's glide after each step.
    const double a = rate_in(s * 48000 + 12000, s * 48000 + 30000);
    const double b = rate_in(s * 48000 + 30000, s * 48000 + 48000);
    EXPECT_NEAR(a, b, std::max(a * 0.02, 6.0)) << "second " << s;
    second[s] = b;
  }
  // Two random offsets may happen to lie close together, so one clear step out of two is enough.
  EXPECT_TRUE(std::fabs(second[0] - second[1]) > 10.0 || std::fabs(second[1] - second[2]) > 10.0);
  p->reset();
  Channels again{std::vector<float>(48000 * 3, 1.0f)};
  test::run(*p, again);
  // `data` holds the first run's output, so reset must restart both the carrier phase and the
  // random sequence exactly.
  EXPECT_EQ(again, data);
}

TEST(RingMod, SwitchingEffectsStartsTheResonatorFromSilence) {
  auto p = test::make("ring_mod");
  p->set_param("effect", 2);
  p->set_param("resonance", 95);
  p->prepare(48000, 512, 1);
  Channels burst{test::noise(4800)};
  test::run(*p, burst);
  Channels ringing{std::vector<float>(512, 0.0f)};
  test::run(*p, ringing);
  EXPECT_GT(peak_after(ringing[0], 0), 1e-3);  // the resonator rings on

  p->set_param("effect", 0);
  Channels ring_block{std::vector<float>(512, 0.0f)};
  test::run(*p, ring_block);
  p->set_param("effect", 2);
  Channels after{std::vector<float>(4800, 0.0f)};
  test::run(*p, after);
  // Exact zero is required: with silent input, any state kept from the burst would show.
  EXPECT_EQ(peak_after(after[0], 0), 0.0);
}

TEST(RingMod, FrequencyModulationIsAShortVibrato) {
  auto p = test::make("ring_mod");
  p->set_param("effect", 1);
  p->prepare(48000, 512, 1);
  Channels data{test::sine(100.0f, 0.5f, 9600)};
  const auto input = data;
  test::run(*p, data);
  // Delayed by 1..97 samples: close to the input at 100 Hz, never louder.
  double diff = 0.0;
  for (std::size_t i = 200; i < 9600; ++i) diff = std::max(diff, std::fabs(double(data[0][i]) - input[0][i]));
  // The steepest slope of the sine times the longest delay: about 0.00655 per sample x 97 = 0.635.
  // The comparison starts at frame 200, when the delay line holds only signal.
  EXPECT_LT(diff, 0.5 * 2.0 * M_PI * 100.0 * 97.0 / 48000.0 + 1e-3);
  EXPECT_GT(diff, 1e-3);
  EXPECT_LT(peak_after(data[0], 200), 0.51);
}

}  // namespace
}  // namespace phaser_ring_test
}  // namespace ostrel::dsp
