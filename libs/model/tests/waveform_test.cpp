/*
 * Verifies the peak pyramid that build_waveform_overview makes from samples: its level sizes, its
 * extremes and sums of squares, and its handling of NaN and infinities. Level 0 covers 32 samples
 * per entry, and each coarser level merges groups of four. Sums are compared exactly, so the order
 * of the float additions is part of what is tested. The last test holds the result against the
 * audio layer's own pyramid.
 */
#include "ostrel/model/waveform.hpp"

#include "ostrel/audio_io/peaks.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace ostrel::model {
namespace waveform_test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<std::size_t> level_sizes(const WaveformOverview& o) {
  std::vector<std::size_t> sizes;
  for (const auto& l : o.levels) sizes.push_back(l.size());
  return sizes;
}

TEST(Waveform, LevelShapes) {
  // Counts round up at each level until one entry is left: 513 samples need 17 blocks, then 5, 2
  // and 1. No samples give no levels, while a single sample still gives one.
  const struct {
    std::size_t samples;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {0, {}},          {1, {1}},         {32, {1}},        {33, {2, 1}},        {128, {4, 1}},
      {129, {5, 2, 1}}, {512, {16, 4, 1}}, {513, {17, 5, 2, 1}}, {48000, {1500, 375, 94, 24, 6, 2, 1}},
  };
  for (const auto& c : cases) {
    const std::vector<float> samples(c.samples, 0.25f);
    const WaveformOverview o = build_waveform_overview(samples);
    EXPECT_EQ(o.frames, c.samples);
    EXPECT_EQ(level_sizes(o), c.sizes) << c.samples;
  }
}

TEST(Waveform, PeaksAndSums) {
  // Forty samples make one full block and a partial one of eight, so s[31] is the last sample of
  // the first entry and s[32] starts the second. The chosen values and their squares are exact in
  // binary, which allows exact comparison.
  std::vector<float> s(40, 0.0f);
  s[0] = 0.5f;
  s[3] = -0.75f;
  s[31] = 1.0f;
  s[32] = -0.25f;
  s[39] = 0.125f;
  const WaveformOverview o = build_waveform_overview(s);
  ASSERT_EQ(level_sizes(o), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(o.levels[0][0], (WaveformPeak{-0.75f, 1.0f, 0.25f + 0.5625f + 1.0f}));
  EXPECT_EQ(o.levels[0][1], (WaveformPeak{-0.25f, 0.125f, 0.0625f + 0.015625f}));
  EXPECT_EQ(o.levels[1][0], (WaveformPeak{-0.75f, 1.0f, 1.8125f + 0.078125f}));
}

TEST(Waveform, NanAndInfinities) {
  // The first block stays all NaN. The second has three other values, of which only 0.5 adds to
  // the sum, giving 0.25.
  std::vector<float> s(64, kNan);
  s[40] = kInf;
  s[41] = 0.5f;
  s[42] = -kInf;
  const WaveformOverview o = build_waveform_overview(s);
  // A block of NaN only has no extremes at all.
  EXPECT_EQ(o.levels[0][0], (WaveformPeak{kInf, -kInf, 0.0f}));
  // Infinities count for the extremes but not for the sum.
  EXPECT_EQ(o.levels[0][1], (WaveformPeak{-kInf, kInf, 0.25f}));
  EXPECT_EQ(o.levels[1][0], (WaveformPeak{-kInf, kInf, 0.25f}));
}

TEST(Waveform, SumsInFloatInSampleOrder) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> s(1000);
  for (auto& v : s) v = dist(rng);
  const WaveformOverview o = build_waveform_overview(s);
  for (std::size_t b = 0; b < o.levels[0].size(); ++b) {
    // Float addition depends on order, so this loop must add in sample order, in float, to match
    // exactly. It needs no NaN handling because the generated samples are finite.
    float sum = 0.0f, lo = kInf, hi = -kInf;
    for (std::size_t i = b * 32; i < std::min<std::size_t>(s.size(), b * 32 + 32); ++i) {
      sum += s[i] * s[i];
      lo = std::min(lo, s[i]);
      hi = std::max(hi, s[i]);
    }
    EXPECT_EQ(o.levels[0][b], (WaveformPeak{lo, hi, sum})) << b;
  }
  // Each coarser entry sums its group of four in order.
  for (std::size_t l = 1; l < o.levels.size(); ++l) {
    for (std::size_t e = 0; e < o.levels[l].size(); ++e) {
      // Starts again from the finer level's stored sums, not from the samples, whose different
      // grouping could round differently.
      float sum = 0.0f;
      for (std::size_t k = e * 4; k < std::min(o.levels[l - 1].size(), e * 4 + 4); ++k) {
        sum += o.levels[l - 1][k].sum_squares;
      }
      EXPECT_EQ(o.levels[l][e].sum_squares, sum);
    }
  }
}

TEST(Waveform, PeaksPerChannel) {
  EXPECT_TRUE(build_waveform_peaks(std::vector<std::vector<float>>{}).empty());
  audio_io::DecodedAudio audio;
  audio.sample_rate = 48000;
  // The empty middle channel must keep its place as an empty overview, so that peaks[i] still
  // belongs to channel i.
  audio.channels = {std::vector<float>(33, 0.5f), {}, std::vector<float>(512, -0.5f)};
  const auto peaks = build_waveform_peaks(audio);
  ASSERT_EQ(peaks.size(), 3u);
  EXPECT_EQ(level_sizes(peaks[0]), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(peaks[1], WaveformOverview{});
  EXPECT_EQ(level_sizes(peaks[2]), (std::vector<std::size_t>{16, 4, 1}));
  EXPECT_EQ(peaks[2].frames, 512u);
}

// The audio file layer keeps its own pyramid for drawing; both must describe
// a channel identically, NaN and infinities included.
TEST(Waveform, AgreesWithTheAudioLayersPyramid) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  // The lengths lie around the block and group edges: 32 samples fill one block and 33 need two;
  // 127 still fit one group of four blocks and 129 do not.
  for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 127u, 129u, 4097u, 70000u}) {
    std::vector<float> s(n);
    for (auto& v : s) v = dist(rng);
    for (std::size_t i = 7; i < n; i += 97) s[i] = kNan;
    // The step is odd, so the index alternates between odd and even and both signs occur: 13 gets
    // plus infinity, 1026 minus infinity.
    for (std::size_t i = 13; i < n; i += 1013) s[i] = (i % 2) ? kInf : -kInf;
    const WaveformOverview ours = build_waveform_overview(s);
    const audio_io::WaveformPeaks theirs = audio_io::build_peak_pyramid(s);
    EXPECT_EQ(ours.frames, theirs.sample_count);
    // An ASSERT is needed here because the loops below index both pyramids with the sizes of ours.
    ASSERT_EQ(ours.levels.size(), theirs.levels.size()) << n;
    for (std::size_t l = 0; l < ours.levels.size(); ++l) {
      ASSERT_EQ(ours.levels[l].size(), theirs.levels[l].size());
      for (std::size_t e = 0; e < ours.levels[l].size(); ++e) {
        const auto& a = ours.levels[l][e];
        const auto& b = theirs.levels[l][e];
        EXPECT_EQ(a, (WaveformPeak{b.min, b.max, b.sum})) << n << " level " << l << " entry " << e;
      }
    }
  }
}

}  // namespace
}  // namespace waveform_test
}  // namespace ostrel::model
