/*
 * Checks that convert_rate, working in pieces, returns the very samples that dsp::resample_offline
 * gives for whole channels. Seeded noise feeds both, so runs repeat, and the comparison allows no
 * tolerance. Two last calls cover rates that need no conversion.
 */
#include "ostrel/engine/rate_conversion.hpp"

#include <gtest/gtest.h>

#include "ostrel/dsp/resample.hpp"

namespace ostrel::engine {
namespace rate_conversion_test {
namespace {

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::vector<float> v(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the cast stays non-negative and samples run from -0.8192 to
    // just under 0.8192.
    s = float(int(x >> 8) % 65536 - 32768) / 40000.0f;
  }
  return v;
}

// Converting in pieces gives exactly the samples of one call over the whole
// channel, for rising, falling and uneven ratios and pieces of any size.
TEST(RateConversion, PiecesGiveTheSamplesOfOneCall) {
  struct Case {
    std::uint32_t from, to;
    std::uint64_t piece;
  };
  for (const auto& c : std::vector<Case>{{44100, 48000, 1000}, {48000, 44100, 777}, {96000, 8000, 50},
                                         {22050, 96000, 5000}, {48000, 44100, 1}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    // Unequal channel lengths make sure one channel's size is not used for the other.
    AudioBuffers in = {noise(20011, 1), noise(15000, 2)};
    auto whole = dsp::resample_offline(in, c.from, c.to);
    auto pieces = convert_rate(in, c.from, c.to, c.piece);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(pieces) << pieces.error();
    ASSERT_EQ(pieces->size(), 2u);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      ASSERT_EQ((*pieces)[ch].size(), (*whole)[ch].size());
      // Stopping at the first mismatch makes a failure print one index instead of thousands of
      // samples.
      std::size_t first_difference = 0;
      while (first_difference < (*whole)[ch].size() && (*pieces)[ch][first_difference] == (*whole)[ch][first_difference])
        ++first_difference;
      EXPECT_EQ(first_difference, (*whole)[ch].size()) << "channel " << ch;
    }
  }
  AudioBuffers same = {noise(10, 3)};
  EXPECT_EQ(*convert_rate(same, 48000, 48000), same);
  // A source rate of 0 hands the input back unchanged, as equal rates do.
  EXPECT_EQ(*convert_rate(same, 0, 48000), same);
}

}  // namespace
}  // namespace rate_conversion_test
}  // namespace ostrel::engine
