#include <cfloat>
#include <cmath>
#include <limits>

#include "dsp_test_util.hpp"
#include "ostrel/dsp/loudness.hpp"

#ifdef OSTREL_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace ostrel::dsp {
namespace loudness_test {
namespace {

using test::Channels;

constexpr double kTwoPi = 6.283185307179586;
const std::vector<float> kMono{1.0f};
const std::vector<float> kStereo{1.0f, 1.0f};

std::vector<float> tone(double freq, double db, double seconds, double rate = 48000.0, double phase_deg = 0.0) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  const double amp = std::pow(10.0, db / 20.0);
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = static_cast<float>(amp * std::sin(kTwoPi * freq * static_cast<double>(i) / rate + phase_deg * M_PI / 180));
  return out;
}

// Segments of a 1 kHz tone at levels in dBFS, one after another.
std::vector<float> sequence(std::initializer_list<std::pair<double, double>> segments) {
  std::vector<float> out;
  for (const auto& [db, seconds] : segments) {
    const auto t = tone(1000.0, db, seconds);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

// Pink-ish noise (a sum of one-pole filtered white noises), scaled to `peak`.
std::vector<float> pink(std::size_t frames, std::uint32_t seed, float peak) {
  std::vector<float> out(frames);
  std::uint32_t x = seed;
  double b[6] = {};
  for (auto& s : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const double w = static_cast<double>(x >> 8) * 0x1p-23 - 1.0;
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    s = static_cast<float>(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + w * 0.5362);
  }
  float m = 0.0f;
  for (float v : out) m = std::max(m, std::fabs(v));
  for (float& v : out) v *= peak / m;
  return out;
}

// Feeds the meter in uneven blocks so block boundaries never line up.
LoudnessMeter measure(const Channels& ch, std::span<const float> weights, float rate = 48000.0f) {
  LoudnessMeter meter(rate, weights);
  const std::size_t frames = ch.front().size();
  std::vector<std::span<const float>> spans(ch.size());
  std::size_t block = 700;
  for (std::size_t start = 0; start < frames;) {
    const std::size_t n = std::min(block, frames - start);
    for (std::size_t c = 0; c < ch.size(); ++c) spans[c] = std::span<const float>(ch[c].data() + start, n);
    meter.process(spans, n);
    start += n;
    block = block == 700 ? 513 : 700;
  }
  return meter;
}

#ifdef OSTREL_HAVE_EBUR128
struct Oracle {
  double integrated = 0.0;
  double true_peak = 0.0;  // linear, largest over channels
};

Oracle ebur128_measure(const Channels& ch, std::span<const float> weights, bool true_peak, unsigned rate = 48000) {
  const auto channels = static_cast<unsigned>(ch.size());
  ebur128_state* st = ebur128_init(channels, rate, EBUR128_MODE_I | (true_peak ? EBUR128_MODE_TRUE_PEAK : 0));
  for (unsigned c = 0; c < channels; ++c) {
    const float w = weights[c];
    ebur128_set_channel(st, c, w == 0.0f ? EBUR128_UNUSED : w > 1.2f ? EBUR128_LEFT_SURROUND : EBUR128_LEFT);
  }
  const std::size_t frames = ch.front().size();
  std::vector<float> interleaved(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < channels; ++c) interleaved[i * channels + c] = ch[c][i];
  ebur128_add_frames_float(st, interleaved.data(), frames);
  Oracle o;
  ebur128_loudness_global(st, &o.integrated);
  if (true_peak)
    for (unsigned c = 0; c < channels; ++c) {
      double p = 0.0;
      ebur128_true_peak(st, c, &p);
      o.true_peak = std::max(o.true_peak, p);
    }
  ebur128_destroy(&st);
  return o;
}
#endif

TEST(LoudnessMeter, IntegratedMatchesLibebur128AndReferenceLevels) {
#ifndef OSTREL_HAVE_EBUR128
  OSTREL_SKIP_WITHOUT_ORACLE("libebur128 is not available");
#else
  const auto stereo = loudness_weights_for_format(1);
  const auto five_one = loudness_weights_for_format(6);
  struct Case {
    const char* name;
    Channels channels;
    std::vector<float> weights;
    double expected;  // reference level, NaN when there is none
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases;
  // Reference cases after EBU Tech 3341 (levels in dBFS of a 1 kHz tone;
  // the gated sequences at half their durations, which keeps the result).
  cases.push_back({"stereo -23", {tone(1000, -23, 20), tone(1000, -23, 20)}, stereo, -23.0});
  cases.push_back({"stereo -33", {tone(1000, -33, 20), tone(1000, -33, 20)}, stereo, -33.0});
  {
    const auto s = sequence({{-36, 5}, {-23, 30}, {-36, 5}});
    cases.push_back({"relative gate", {s, s}, stereo, -23.0});
  }
  {
    const auto s = sequence({{-72, 10}, {-36, 5}, {-23, 30}, {-36, 5}, {-72, 10}});
    cases.push_back({"absolute gate", {s, s}, stereo, -23.0});
  }
  {
    const auto s = sequence({{-26, 10}, {-20, 10.05}, {-26, 10}});
    cases.push_back({"gated steps", {s, s}, stereo, -23.0});
  }
  // 5.1: the LFE carries a loud tone that must not count.
  cases.push_back({"5.1",
                   {tone(1000, -28, 20), tone(1000, -28, 20), tone(1000, -24, 20), tone(60, -10, 20),
                    tone(1000, -30, 20), tone(1000, -30, 20)},
                   five_one,
                   -23.0});
  cases.push_back({"5.1 sines",
                   {tone(440, -20, 10), tone(550, -22, 10), tone(660, -18, 10), tone(50, -6, 10),
                    tone(3000, -25, 10), tone(5000, -27, 10)},
                   five_one,
                   none});
  cases.push_back({"stereo pink", {pink(480000, 17, 0.5f), pink(480000, 99, 0.7f)}, stereo, none});
  cases.push_back({"5.1 pink",
                   {pink(480000, 1, 0.5f), pink(480000, 2, 0.5f), pink(480000, 3, 0.4f), pink(480000, 4, 0.9f),
                    pink(480000, 5, 0.3f), pink(480000, 6, 0.3f)},
                   five_one,
                   none});
  {
    // 7.1: side surrounds weigh 1.41, rear surrounds 1.
    const auto w = loudness_weights_for_format(12);
    Channels ch;
    for (std::size_t c = 0; c < 8; ++c) ch.push_back(pink(240000, static_cast<std::uint32_t>(40 + c), 0.4f));
    cases.push_back({"7.1 pink", ch, w, none});
  }

  for (const auto& c : cases) {
    const auto meter = measure(c.channels, c.weights);
    const auto oracle = ebur128_measure(c.channels, c.weights, false);
    EXPECT_NEAR(meter.integrated(), oracle.integrated, 0.01) << c.name;
    if (!std::isnan(c.expected)) {
      EXPECT_NEAR(meter.integrated(), c.expected, 0.1) << c.name;
    }
  }
  // The K-weighting is designed for the rate: pink noise and a high tone at
  // other rates.
  for (const unsigned rate : {44100u, 96000u, 32000u}) {
    const auto r = static_cast<float>(rate);
    const Channels ch{pink(rate * 5, 7, 0.5f), tone(6000, -20, 5, rate)};
    const auto meter = measure(ch, stereo, r);
    EXPECT_NEAR(meter.integrated(), ebur128_measure(ch, stereo, false, rate).integrated, 0.01) << rate;
  }
#endif
}

Channels scaled(Channels ch, double db) {
  const auto gain = static_cast<float>(std::pow(10.0, db / 20.0));
  for (auto& c : ch)
    for (float& v : c) v *= gain;
  return ch;
}

// Mend (issue 87): blocks above +20 LUFS keep their level for the relative gate, so a float programme
// louder than +20 LUFS reads its loudness instead of -144.
TEST(LoudnessMeter, LevelsFromMinus60ToPlus40LufsMatchLibebur128) {
#ifndef OSTREL_HAVE_EBUR128
  OSTREL_SKIP_WITHOUT_ORACLE("libebur128 is not available");
#else
  const Channels pink_noise{pink(240000, 5, 0.5f), pink(240000, 6, 0.5f)};
  const double reference = ebur128_measure(pink_noise, kStereo, false).integrated;
  for (int level = -60; level <= 40; level += 5) {
    const Channels ch = scaled(pink_noise, level - reference);
    const double oracle = ebur128_measure(ch, kStereo, false).integrated;
    ASSERT_NEAR(oracle, level, 0.01) << level;
    EXPECT_NEAR(measure(ch, kStereo).integrated(), oracle, 0.01) << level << " LUFS";
  }
  // Pink noise raised by 58 dB as a float bounce carries it (three gain
  // inserts of the mixer): far above full scale, and it reads its level.
  const Channels raised = scaled(pink_noise, 58.0);
  const double oracle = ebur128_measure(raised, kStereo, false).integrated;
  EXPECT_GT(oracle, 40.0);
  EXPECT_NEAR(measure(raised, kStereo).integrated(), oracle, 0.01);
  // Above the range the relative gate still works block by block: a passage
  // 15 LU under a +40 LUFS programme is left out, one 5 LU under counts.
  for (const double under : {15.0, 5.0}) {
    const auto loud = scaled(pink_noise, 40.0 - reference), quiet = scaled(pink_noise, 40.0 - under - reference);
    Channels ch(2);
    for (std::size_t c = 0; c < 2; ++c) {
      ch[c] = loud[c];
      ch[c].insert(ch[c].end(), quiet[c].begin(), quiet[c].end());
      ch[c].insert(ch[c].end(), loud[c].begin(), loud[c].end());
    }
    const double want = ebur128_measure(ch, kStereo, false).integrated;
    EXPECT_NEAR(measure(ch, kStereo).integrated(), want, 0.01) << under << " LU under";
    if (under > 10.0) {
      EXPECT_NEAR(want, 40.0, 0.2);  // counting the passage would give about 38.3
    }
  }
#endif
}

TEST(LoudnessMeter, TruePeakMatchesAnalyticValuesAndLibebur128) {
  // Tones whose peaks fall between samples: (frequency, phase, dBFS).
  struct Case {
    double freq, phase, db;
  };
  for (const Case c : {Case{12000, 45, -6.0}, Case{8000, 0, -6.0}, Case{4800, 0, -3.0}, Case{9600, 18, -1.0},
                       Case{1000, 0, -0.5}, Case{15000, 30, -6.0}}) {
    // 20 ms raised-cosine fades keep the interpolator's ringing at the
    // tone's edges out of the measurement.
    auto t = tone(c.freq, c.db, 1.0, 48000.0, c.phase);
    for (std::size_t i = 0; i < 960; ++i) {
      const auto g = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / 960.0));
      t[i] *= g;
      t[t.size() - 1 - i] *= g;
    }
    const Channels ch{t, std::vector<float>(48000, 0.0f)};
    const auto weights = loudness_weights_for_format(1);
    const auto meter = measure(ch, weights);
    float sample_peak = 0.0f;
    for (float v : ch[0]) sample_peak = std::max(sample_peak, std::fabs(v));
    EXPECT_GE(meter.true_peak(), sample_peak);
    EXPECT_NEAR(meter.true_peak_db(), c.db, 0.2) << c.freq << " Hz";
#ifdef OSTREL_HAVE_EBUR128
    const auto oracle = ebur128_measure(ch, weights, true);
    EXPECT_NEAR(meter.true_peak_db(), 20.0 * std::log10(oracle.true_peak), 0.2) << c.freq << " Hz";
#endif
  }
}

// Mend (issue 16): channel weights follow ITU-R BS.1770-4 (LFE left out, surrounds 1.41) for every layout.
TEST(LoudnessMeter, WeightsFollowSpeakerPositions) {
  EXPECT_EQ(loudness_weights_for_format(6), (std::vector<float>{1, 1, 1, 0, 1.41f, 1.41f}));
  EXPECT_EQ(loudness_weights_for_format(5), (std::vector<float>{1, 1, 1, 1.41f, 1.41f}));
  EXPECT_EQ(loudness_weights_for_format(3), (std::vector<float>{1, 1, 1.41f, 1.41f}));
  // 7.1: rear surrounds at 150 degrees weigh 1, side surrounds 1.41.
  EXPECT_EQ(loudness_weights_for_format(12), (std::vector<float>{1, 1, 1, 0, 1, 1, 1.41f, 1.41f}));
  // 7.1.4: height speakers weigh 1.
  const auto w714 = loudness_weights_for_format(20);
  ASSERT_EQ(w714.size(), 12u);
  for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(w714[i], 1.0f);
  EXPECT_TRUE(loudness_weights_for_format(27).empty());  // ambisonics
  // LCRS: the centre surround sits behind, so it weighs 1; SDDS 7.0: the
  // surrounds weigh 1.41, the inner fronts Lc and Rc 1.
  EXPECT_EQ(loudness_weights_for_format(4), (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(loudness_weights_for_format(9), (std::vector<float>{1, 1, 1, 1.41f, 1.41f, 1, 1}));

  LoudnessMeter m(48000.0f, std::vector<float>{1.0f, NAN, -2.0f});
  EXPECT_EQ(std::vector<float>(m.weights().begin(), m.weights().end()), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(LoudnessMeter(48000.0f, std::vector<float>(200, 1.0f)).channels(), 64u);
  EXPECT_EQ(LoudnessMeter(48000.0f, std::vector<float>{}).channels(), 1u);
}

TEST(LoudnessMeter, EdgeCases) {
  {  // nothing fed, silence, and less than 400 ms
    LoudnessMeter m(48000.0f, kStereo);
    EXPECT_EQ(m.integrated(), -144.0f);
    EXPECT_EQ(m.true_peak(), 0.0f);
    EXPECT_EQ(m.true_peak_db(), -144.0f);
    const Channels silence(2, std::vector<float>(96000, 0.0f));
    const auto s = measure(silence, kStereo);
    EXPECT_EQ(s.integrated(), -144.0f);
    EXPECT_EQ(s.true_peak(), 0.0f);
    const Channels short_tone{tone(1000, -10, 0.39), tone(1000, -10, 0.39)};
    EXPECT_EQ(measure(short_tone, kStereo).integrated(), -144.0f);
  }
  {  // a full-scale 997 Hz sine on one channel of a stereo meter
    const Channels ch{tone(997, 0, 3), std::vector<float>(144000, 0.0f)};
    EXPECT_NEAR(measure(ch, kStereo).integrated(), -3.01, 0.02);
  }
  {  // rates and block lengths
    EXPECT_EQ(LoudnessMeter(500.0f, kMono).sample_rate(), 48000.0f);
    EXPECT_EQ(LoudnessMeter(NAN, kMono).sample_rate(), 48000.0f);
    EXPECT_EQ(LoudnessMeter(2e6f, kMono).sample_rate(), 1536000.0f);
    EXPECT_EQ(LoudnessMeter(48000.0f, kMono).block_length(), 4800u);
    EXPECT_EQ(LoudnessMeter(44100.0f, kMono).block_length(), 4410u);
  }
  {  // poison: NaN and infinities count as 0 and leave the filters working
    auto a = tone(1000, -20, 2);
    auto b = a;
    b[100] = NAN;
    b[5000] = INFINITY;
    b[9000] = -INFINITY;
    a[100] = a[5000] = a[9000] = 0.0f;
    const auto clean = measure({a}, kMono), poisoned = measure({b}, kMono);
    EXPECT_EQ(clean.integrated(), poisoned.integrated());
    EXPECT_EQ(clean.true_peak(), poisoned.true_peak());
    EXPECT_TRUE(std::isfinite(poisoned.true_peak()));
  }
  {  // 5.1 ignores the LFE; a 5.0 surround weighs 1.41
    const auto t = tone(1000, -20, 2);
    const std::vector<float> z(t.size(), 0.0f);
    const auto w6 = loudness_weights_for_format(6);
    EXPECT_EQ(measure({z, z, z, t, z, z}, w6).integrated(), -144.0f);
    const auto w5 = loudness_weights_for_format(5);
    const float front = measure({t, z, z, z, z}, w5).integrated();
    const float surround = measure({z, z, z, t, z}, w5).integrated();
    EXPECT_NEAR(surround - front, 10.0 * std::log10(1.41), 0.001);
  }
  {  // fewer buffers than channels: the missing ones contribute nothing
    LoudnessMeter m(48000.0f, kStereo);
    const auto t = tone(1000, -20, 2);
    const std::span<const float> one[] = {t};
    m.process(one, t.size());
    EXPECT_NEAR(m.integrated(), measure({t, std::vector<float>(t.size(), 0.0f)}, kStereo).integrated(), 1e-6);
  }
  {  // reporting an infinite peak
    LoudnessMeter m(48000.0f, kMono);
    const std::vector<float> big{FLT_MAX, -FLT_MAX, FLT_MAX};
    const std::span<const float> one[] = {big};
    m.process(one, big.size());
    EXPECT_LE(m.true_peak_db(), 20.0f * std::log10(FLT_MAX) + 1e-3f);
  }
}

}  // namespace
}  // namespace loudness_test
}  // namespace ostrel::dsp
