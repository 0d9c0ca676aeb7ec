/*
 * Checks the min, max and energy pyramid against plain loops over the samples. A pyramid is
 * queried together with the signal it was built from, first by sample range and then as columns of
 * a fixed width, and both must agree with the samples themselves. NaN samples, empty input, ranges
 * past the end and unusable column widths each have a defined result that is pinned here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ostrel/audio_io/peaks.hpp"

namespace peaks_test {

using namespace ostrel::audio_io;

namespace {

// Both comparisons are false for NaN, so such samples are passed over. Only min and max are
// filled; the sum stays at its neutral value, and brute_sum gives the energy.
PeakEntry brute(const std::vector<float>& s, std::uint64_t a, std::uint64_t b) {
  PeakEntry e = kNeutralPeak;
  for (std::uint64_t i = a; i < std::min<std::uint64_t>(b, s.size()); ++i) {
    float x = s[i];
    if (x < e.min) e.min = x;
    if (x > e.max) e.max = x;
  }
  return e;
}

double brute_sum(const std::vector<float>& s, std::uint64_t a, std::uint64_t b) {
  double t = 0;
  for (std::uint64_t i = a; i < std::min<std::uint64_t>(b, s.size()); ++i)
    if (std::isfinite(s[i])) t += double(s[i]) * s[i];
  return t;
}

}  // namespace

TEST(Peaks, LevelsAndEmpty) {
  auto empty = build_peak_pyramid({});
  EXPECT_TRUE(empty.levels.empty());
  EXPECT_EQ(peak_range_query(empty, {}, 0, 100), kNeutralPeak);
  auto cols = peak_columns_min_max(empty, {}, 0, 10, 0, 4);
  for (const auto& c : cols) EXPECT_FALSE(c.valid);

  std::vector<float> s(1000, 0.5f);
  auto p = build_peak_pyramid(s);
  // 1000 samples in groups of 32 round up to 32 entries, and each level above joins four: 32, 8,
  // 2, 1.
  ASSERT_EQ(p.levels.size(), 4u);
  EXPECT_EQ(p.levels[0].size(), 32u);
  EXPECT_EQ(p.levels[1].size(), 8u);
  EXPECT_EQ(p.levels[2].size(), 2u);
  EXPECT_EQ(p.levels[3].size(), 1u);
  EXPECT_EQ(p.sample_count, 1000u);
  EXPECT_EQ(build_peak_pyramid(std::vector<float>(32, 1.0f)).levels.size(), 1u);
}

TEST(Peaks, RangeQueriesMatchBruteForce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> s(100000);
  for (auto& x : s) x = dist(rng);
  s[5000] = std::nanf("");
  s[5001] = 1.5f;
  s[70000] = -2.0f;
  auto p = build_peak_pyramid(s);
  std::uniform_int_distribution<std::uint64_t> pos(0, 100100);
  for (int i = 0; i < 300; ++i) {
    std::uint64_t a = pos(rng), b = pos(rng);
    if (a > b) std::swap(a, b);
    auto q = peak_range_query(p, s, a, b);
    auto e = brute(s, a, b);
    EXPECT_EQ(q.min, e.min) << a << ".." << b;
    EXPECT_EQ(q.max, e.max) << a << ".." << b;
    // Min and max must match exactly, but the sum can round differently with the order of
    // addition, so it may be off by 0.1 percent, or by 0.001 for small sums.
    EXPECT_NEAR(q.sum, brute_sum(s, a, b), 1e-3 * std::max(1.0, brute_sum(s, a, b)));
  }
  auto whole = peak_range_query(p, s, 0, s.size());
  EXPECT_EQ(whole.max, 1.5f);
  EXPECT_EQ(whole.min, -2.0f);
  EXPECT_TRUE(std::isfinite(whole.sum));
}

TEST(Peaks, Columns) {
  std::vector<float> s = {0.0f, 1.0f, -1.0f, 0.5f, 0.25f};
  auto p = build_peak_pyramid(s);
  // A span between two samples takes the interpolated edges only.
  auto c = peak_columns_min_max(p, s, 0.25, 0.25, 0, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].valid);
  EXPECT_FLOAT_EQ(c[0].min, 0.25f);
  EXPECT_FLOAT_EQ(c[0].max, 0.5f);
  // Whole columns, then columns past the end repeat the last valid values.
  auto cols = peak_columns_min_max(p, s, 0, 2, 0, 4);
  EXPECT_TRUE(cols[0].valid);
  EXPECT_EQ(cols[0].max, 1.0f);
  EXPECT_EQ(cols[0].min, -1.0f);  // [0, 2] includes the interpolated edge at sample 2
  EXPECT_TRUE(cols[2].valid);
  EXPECT_FALSE(cols[3].valid);
  EXPECT_EQ(cols[3].min, cols[2].min);
  EXPECT_EQ(cols[3].max, cols[2].max);
  for (double spc : {0.0, -1.0}) {
    for (const auto& col : peak_columns_min_max(p, s, 0, spc, 0, 3)) EXPECT_FALSE(col.valid);
    for (const auto& col : peak_columns_rms(p, s, 0, spc, 0, 3)) EXPECT_FALSE(col.valid);
  }
  for (const auto& col : peak_columns_min_max(p, s, std::numeric_limits<double>::infinity(), 1, 0, 3))
    EXPECT_FALSE(col.valid);
  auto rms = peak_columns_rms(p, s, 0, 5, 0, 1);
  ASSERT_TRUE(rms[0].valid);
  EXPECT_FLOAT_EQ(rms[0].value, std::sqrt((0 + 1 + 1 + 0.25f + 0.0625f) / 5));
  EXPECT_EQ(peak_columns_min_max(p, s, 0, 1, 0, 5000000).size(), kMaxPeakColumns);
}
}  // namespace peaks_test
