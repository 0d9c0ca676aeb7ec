#include "dsp_test_util.hpp"
#include "ostrel/dsp/delay_line.hpp"

namespace ostrel::dsp {
namespace modulation_test {
namespace {

using test::Channels;

std::vector<float> impulse(std::size_t n, std::size_t at = 0) {
  std::vector<float> v(n, 0.0f);
  v[at] = 1.0f;
  return v;
}

std::size_t peak_index(const std::vector<float>& v, std::size_t from = 0) {
  std::size_t best = from;
  for (std::size_t i = from; i < v.size(); ++i)
    if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
  return best;
}

TEST(DelayLine, LengthsAndHermiteRead) {
  EXPECT_EQ(DelayLine(482).length(), 512u);
  EXPECT_EQ(DelayLine(131072 - 4).length(), 131072u);
  EXPECT_EQ(DelayLine(131072 - 3).length(), 262144u);
  EXPECT_EQ(DelayLine(std::size_t{1} << 30).length(), std::size_t{1} << 26);
  DelayLine line(100);
  EXPECT_EQ(line.max_delay(), 124.0f);
  for (int i = 0; i < 10; ++i) line.write(static_cast<float>(i));
  // Read-then-write: d samples behind the next input (10).
  EXPECT_EQ(line.read_hermite(3.0f), 7.0f);
  // A ramp is reproduced exactly between samples.
  EXPECT_FLOAT_EQ(line.read_hermite(3.25f), 6.75f);
  // Delays are limited to 2 .. max.
  EXPECT_EQ(line.read_hermite(0.5f), 8.0f);
  EXPECT_EQ(line.read_hermite(1e9f), line.read_hermite(124.0f));
}

// A run of samples written at once leaves the line as writing them one by
// one does, also when it wraps or is longer than the line; a run read at
// once is the samples read one by one.
TEST(DelayLine, WritingARunIsWritingEachSample) {
  for (const std::size_t run : {0u, 5u, 100u, 128u, 300u}) {
    DelayLine one(100), all(100);
    for (int i = 0; i < 77; ++i) one.write(static_cast<float>(-i)), all.write(static_cast<float>(-i));
    std::vector<float> samples(run);
    for (std::size_t i = 0; i < run; ++i) samples[i] = static_cast<float>(i) + 0.5f;
    for (const float v : samples) one.write(v);
    all.write(samples);
    for (std::size_t n = 1; n <= one.length(); ++n) ASSERT_EQ(one.at(n), all.at(n)) << run << " samples, at " << n;
    // A run read back, across the wrap: the samples at(back), at(back - 1), ...
    std::vector<float> back(40);
    all.read(90, back);
    for (std::size_t j = 0; j < back.size(); ++j) EXPECT_EQ(back[j], all.at(90 - j)) << j;
    one.write(9.0f), all.write(9.0f);
    EXPECT_EQ(all.at(1), 9.0f);
    EXPECT_EQ(one.at(2), all.at(2));
  }
}

TEST(DelayLine, EchoRepeatCount) {
  EXPECT_FLOAT_EQ(echo_repeat_count(0.3f), 6.7374682f);
  EXPECT_EQ(echo_repeat_count(0.0005f), 1.0f);
  EXPECT_FLOAT_EQ(echo_repeat_count(2.0f), echo_repeat_count(0.99f));
}

TEST(ModDelay, TailsAtTheWorkedNumbers) {
  auto d = test::make("mod_delay");
  d->prepare(48000, 512, 2);
  EXPECT_EQ(d->tail(), 80849u);
  d->set_param("feedback", 0);
  EXPECT_EQ(d->tail(), 12000u);
  d->set_param("feedback", -30);
  EXPECT_EQ(d->tail(), 80849u);
  EXPECT_EQ(d->latency(), 0u);
}

TEST(ModDelay, DelayTimeAndInvertedRepeats) {
  auto d = test::make("mod_delay");
  d->set_param("time", 1);
  d->set_param("mix", 100);
  d->set_param("feedback", 0);
  d->set_param("lpf", 20000);
  d->prepare(48000, 512, 1);
  Channels data{impulse(200)};
  test::run(*d, data);
  EXPECT_EQ(peak_index(data[0]), 48u);

  auto neg = test::make("mod_delay");
  neg->set_param("time", 10);
  neg->set_param("mix", 100);
  neg->set_param("feedback", -50);
  neg->prepare(48000, 512, 1);
  Channels echoes{impulse(2000)};
  test::run(*neg, echoes);
  const auto first = peak_index(echoes[0]);
  const auto second = peak_index(echoes[0], first + 200);
  EXPECT_EQ(first, 480u);
  EXPECT_EQ(second, 960u);
  EXPECT_GT(echoes[0][first], 0.0f);
  EXPECT_LT(echoes[0][second], 0.0f);
}

TEST(ModDelay, LongestModulatedDelayFitsTheLine) {
  for (float rate : {1000.0f, 48000.0f, 192000.0f}) {
    auto d = test::make("mod_delay");
    d->set_param("time", 2000);
    d->set_param("mod_depth", 100);
    d->set_param("mod_rate", 10);
    d->set_param("mix", 100);
    d->set_param("feedback", 0);
    d->set_param("lpf", 20000);
    d->prepare(rate, 512, 1);
    const auto n = static_cast<std::size_t>(rate * 2.1f);
    Channels data{impulse(n)};
    test::run(*d, data);
    const auto at = peak_index(data[0], 1);
    EXPECT_GE(static_cast<float>(at), rate * 1.999f) << rate;
    EXPECT_LE(static_cast<float>(at), rate * 2.0051f) << rate;
  }
}

TEST(Chorus, SpreadAndTail) {
  auto same = test::make("chorus");
  same->set_param("spread", 0);
  same->prepare(48000, 512, 2);
  Channels data{test::noise(4800), test::noise(4800)};
  test::run(*same, data);
  EXPECT_EQ(data[0], data[1]);

  auto spread = test::make("chorus");
  spread->prepare(48000, 512, 2);
  Channels wide{test::noise(4800), test::noise(4800)};
  test::run(*spread, wide);
  EXPECT_NE(wide[0], wide[1]);
  // At least 200 ms without feedback.
  EXPECT_EQ(spread->tail(), 9600u);
  spread->set_param("feedback", 90);
  spread->set_param("delay", 30);
  spread->set_param("depth", 100);
  // (6 + 30) ms x R(0.9)
  EXPECT_EQ(spread->tail(), static_cast<std::uint64_t>(36.0f * echo_repeat_count(0.9f) * 0.001f * 48000.0f));
}

TEST(Flanger, DelayNeverBelowOneSampleBehind) {
  auto fl = test::make("flanger");
  fl->set_param("delay", 0.1f);
  fl->set_param("depth", 100);
  fl->set_param("feedback", 0);
  fl->set_param("mix", 100);
  fl->set_param("rate", 5);
  fl->prepare(48000, 512, 1);
  // 0.05 ms is 2.4 samples (1.4 behind the input, which is written first):
  // the impulse never comes straight through.
  Channels data{impulse(9600)};
  test::run(*fl, data);
  EXPECT_LT(std::fabs(data[0][0]), 0.1f);
  EXPECT_GE(peak_index(data[0]), 1u);
  EXPECT_GT(fl->tail(), 0u);
  EXPECT_EQ(fl->tail(), 9600u);  // max(0.1 ms x R(0), 200 ms)
}

TEST(Modulation, NonFiniteInputCountsAsZero) {
  for (const char* id : {"mod_delay", "chorus", "flanger"}) {
    auto p = test::make(id);
    p->prepare(48000, 512, 1);
    Channels data{test::noise(2048)};
    data[0][10] = NAN;
    data[0][20] = INFINITY;
    test::run(*p, data);
    for (float s : data[0]) ASSERT_TRUE(std::isfinite(s)) << id;
  }
}

}  // namespace
}  // namespace modulation_test
}  // namespace ostrel::dsp
