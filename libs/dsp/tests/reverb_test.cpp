/*
 * Checks the room and plate reverbs against worked buffer lengths, feedback gains and tails, and
 * by measuring what they do to impulses and noise. Most tests set parameters first and then call
 * prepare, so that the run starts at those values. Audio is processed in place, so a test that
 * needs the input afterwards keeps its own copy. The internal lengths and gains are read through a
 * cast to the concrete processor, the rest through the plugin interface.
 */
#include "dsp_test_util.hpp"
#include "plugins/reverb.hpp"

namespace ostrel::dsp {
namespace reverb_test {
namespace {

using test::Channels;

// The reference cast throws std::bad_cast if the plugin is of another type, so a wrong id fails
// the test at once.
ReverbProcessor& as_reverb(Plugin& p) { return dynamic_cast<ReverbProcessor&>(p); }

std::size_t first_nonzero(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) return i;
  // The size stands for an all-zero signal; callers must rule it out before using the result as a
  // position.
  return v.size();
}

TEST(Reverb, BuffersAndTailsAtTheWorkedNumbers) {
  struct Case {
    const char* id;
    std::size_t diffusers[8];
    std::size_t lines[8];
    std::uint64_t tail;
  };
  const Case cases[] = {
      {"room_reverb", {226, 172, 611, 446, 242, 184, 654, 478}, {2048, 4096, 4096, 4096, 4096, 4096, 4096, 8192}, 80160},
      {"plate_reverb", {150, 204, 380, 541, 160, 219, 407, 580}, {2048, 2048, 2048, 2048, 4096, 4096, 4096, 4096}, 161760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = test::make(c.id);
    EXPECT_EQ(p->tail(), c.tail);  // 48 kHz before prepare too
    p->prepare(48000, 512, 2);
    auto& r = as_reverb(*p);
    // Diffusers have exact lengths, while the line buffers are powers of two.
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(r.diffuser_length(i), c.diffusers[i]) << i;
      EXPECT_EQ(r.line_length(i), c.lines[i]) << i;
    }
    // A pre-delay of 250 ms is 12000 samples at 48 kHz, and 16384 is the next power of two.
    EXPECT_EQ(r.pre_delay_length(), 16384u);
    EXPECT_EQ(p->tail(), c.tail);
    EXPECT_EQ(p->latency(), 0u);
  }
  // Below 1000 Hz or not finite counts as 48 kHz.
  auto odd = test::make("room_reverb");
  odd->prepare(NAN, 512, 2);
  EXPECT_EQ(odd->tail(), 80160u);
  EXPECT_EQ(as_reverb(*odd).diffuser_length(0), 226u);
}

TEST(Reverb, FeedbackGainsLoseSixtyDecibelsPerDecay) {
  auto p = test::make("room_reverb");
  p->set_param("decay", 0.1f);
  p->set_param("size", 100);
  p->prepare(48000, 512, 2);
  auto& r = as_reverb(*p);
  // A pass through a line of t seconds must lose 60 dB x t / decay, a gain of 10^(-3t / decay).
  // Here t is 56.93 ms x 1.6 = 91.09 ms, so the exponent is -2.733 and the gain 0.00185.
  EXPECT_NEAR(r.feedback_gain(7), std::pow(10.0f, -3.0f * 56.93f * 1.6f * 0.001f / 0.1f), 1e-6f);
  EXPECT_NEAR(r.feedback_gain(7), 0.00185f, 0.00002f);
  p->set_param("decay", 20);
  p->set_param("size", 0);
  p->reset();
  // A long decay on short lines pushes the gains towards 1, where the loop would no longer lose
  // energy; they must stay below it.
  for (std::size_t l = 0; l < 8; ++l) EXPECT_LE(r.feedback_gain(l), 0.9999f);
}

// The impulse response's energy falls by 60 dB over about `decay` seconds.
TEST(Reverb, MeasuredDecayFollowsTheDecayParameter) {
  for (const char* id : {"room_reverb", "plate_reverb"}) {
    for (const float decay : {0.6f, 1.5f}) {
      auto p = test::make(id);
      p->set_param("mix", 100);
      p->set_param("decay", decay);
      p->set_param("pre_delay", 0);
      p->set_param("damping", 20000);  // broadband loss only from the line gains
      p->prepare(48000, 512, 2);
      const auto n = static_cast<std::size_t>(decay * 48000.0f);
      Channels data{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
      data[0][0] = data[1][0] = 1.0f;
      test::run(*p, data);
      // Energy in two 50 ms windows a third of the decay apart.
      auto energy_db = [&](std::size_t at) {
        double e = 0.0;
        for (std::size_t i = at; i < at + 2400; ++i) e += double(data[0][i]) * data[0][i] + double(data[1][i]) * data[1][i];
        return 10.0 * std::log10(e);
      };
      // For a decay of 0.6 s, n is 28800 and the windows start at 4800 and 14400, 0.2 s apart. An
      // ideal response drops 20 dB between them, a slope of -100 dB/s, which gives back 0.6 s.
      const std::size_t a = n / 6, b = n / 2;
      const double slope_db_per_s = (energy_db(b) - energy_db(a)) / (double(b - a) / 48000.0);
      const double t60 = -60.0 / slope_db_per_s;
      EXPECT_NEAR(t60, decay, decay * 0.15) << id << " decay " << decay;
    }
  }
}

TEST(Reverb, MixZeroIsTheInputAndSilenceDiesToExactZero) {
  auto p = test::make("plate_reverb");
  p->set_param("mix", 0);
  p->prepare(48000, 512, 2);
  Channels data{test::noise(8000), test::noise(8000, 0.5f, 5)};
  const auto input = data;
  test::run(*p, data);
  EXPECT_EQ(data, input);

  auto q = test::make("room_reverb");
  q->set_param("decay", 0.3f);
  q->set_param("mix", 100);
  q->prepare(48000, 512, 2);
  Channels tail{test::noise(4800), test::noise(4800, 0.5f, 6)};
  // 0.1 s of noise followed by 3.9 s of silence, 13 times the decay.
  tail[0].resize(48000 * 4, 0.0f);
  tail[1].resize(48000 * 4, 0.0f);
  test::run(*q, tail);
  for (std::size_t c = 0; c < 2; ++c) {
    // The tail must still sound just after the noise stops, or a reverb with no output would pass
    // the zero check below.
    EXPECT_GT(std::fabs(tail[c][4800 + 100]), 0.0f);
    // Exact zero, not a small threshold: a decaying loop could otherwise go on circulating
    // denormal values.
    for (std::size_t i = tail[c].size() - 4800; i < tail[c].size(); ++i) ASSERT_EQ(tail[c][i], 0.0f) << c << " " << i;
  }
}

TEST(Reverb, PreDelayShiftsTheWholeResponse) {
  std::size_t onset[2] = {};
  for (const int pre : {0, 1}) {
    auto p = test::make("room_reverb");
    // With any dry signal the impulse itself, at sample 0, would be the onset in both runs and
    // hide the shift.
    p->set_param("mix", 100);
    p->set_param("pre_delay", pre ? 250.0f : 0.0f);
    p->prepare(48000, 512, 1);
    Channels data{std::vector<float>(16000, 0.0f)};
    data[0][0] = 1.0f;
    test::run(*p, data);
    onset[pre] = first_nonzero(data[0]);
  }
  // Rules out a silent first run, whose onset would be the buffer size and make the unsigned
  // difference meaningless.
  ASSERT_LT(onset[0], 16000u);
  // 12000 samples back from the next write position: 11999 behind the input.
  EXPECT_EQ(onset[1] - onset[0], 11999u);
}

TEST(Reverb, ChannelLayoutsAndWidth) {
  const auto in = test::noise(6000);
  // Mono: the wet signal is the mid of a stereo run fed the same on both
  // sides, which at width 0 is what both stereo channels carry.
  auto mono = test::make("room_reverb");
  mono->prepare(48000, 512, 1);
  Channels m{in};
  test::run(*mono, m);
  auto stereo = test::make("room_reverb");
  stereo->set_param("width", 0);
  stereo->prepare(48000, 512, 2);
  Channels s{in, in};
  test::run(*stereo, s);
  EXPECT_EQ(s[0], s[1]);
  EXPECT_EQ(m[0], s[0]);

  // Channels 3 and 4 receive the left and right wet signals again.
  auto quad = test::make("plate_reverb");
  // Channels 3 and 4 have noise of their own, so they can equal channels 1 and 2 only when no dry
  // signal is mixed in.
  quad->set_param("mix", 100);
  quad->prepare(48000, 512, 4);
  Channels q{in, test::noise(6000, 0.5f, 3), test::noise(6000, 0.5f, 4), test::noise(6000, 0.5f, 8)};
  test::run(*quad, q);
  // Left and right must differ, or the next two checks could not tell which side each channel
  // received.
  EXPECT_NE(q[0], q[1]);
  EXPECT_EQ(q[2], q[0]);
  EXPECT_EQ(q[3], q[1]);
}

}  // namespace
}  // namespace reverb_test
}  // namespace ostrel::dsp
