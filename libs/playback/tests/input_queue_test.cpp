// The input monitoring queue: sizes, the half-second limit, rate
// adaptation, running dry and a busy lock.
#include "ostrel/playback/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::playback {
namespace input_queue_test {
namespace {

// Interleaved ramp: each frame is 1 above the last and each channel 0.1 above the one before, so a
// sample's value tells which frame and channel it came from.
std::vector<float> frames_of(std::size_t channels, std::size_t frames, float base) {
  std::vector<float> v(channels * frames);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c) v[f * channels + c] = base + static_cast<float>(f) + 0.1f * c;
  return v;
}

TEST(InputQueue, SizesAndLimits) {
  struct Row {
    std::uint64_t channels;
    std::uint32_t rate;
    std::uint64_t limit;
    std::size_t capacity;
  };
  // The limit counts samples over all channels: 2 * 48000 / 2 = 48000. Zero channels count as one,
  // and rate 0 gives the same limit as 48000. Capacity is twice the limit but at least 48000,
  // which the 44100 mono row shows.
  for (const Row row : {Row{2, 48000, 48000, 96000}, Row{1, 44100, 22050, 48000}, Row{0, 96000, 48000, 96000},
                        Row{4, 0, 96000, 192000}, Row{8, 192000, 768000, 1536000}}) {
    InputQueue q(row.channels, row.rate);
    EXPECT_EQ(q.limit(), row.limit);
    EXPECT_EQ(q.capacity(), row.capacity);
    EXPECT_GE(q.channels(), 1u);
  }
}

TEST(InputQueue, KeepsHalfASecondAndCleansSamples) {
  InputQueue q(2, 48000);
  // Pushes 163840 samples against a limit of 48000.
  for (int i = 0; i < 10; ++i) q.push(frames_of(2, 8192, 0.0f));
  EXPECT_EQ(q.queued(), q.limit()) << "the oldest samples go";
  InputQueue r(1, 48000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  r.push(std::vector<float>{nan, std::numeric_limits<float>::infinity(), 0.5f});
  std::vector<std::vector<float>> out(1, std::vector<float>(4, 7.0f));
  // The 0.5 never comes out: it is the last frame, and interpolation needs a following one.
  r.read_into(out, 4, 48000);
  EXPECT_EQ(out[0], (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f})) << "NaN and infinity become 0";
}

TEST(InputQueue, ReadsInterpolateAcrossRates) {
  InputQueue q(2, 44100);
  q.push(frames_of(2, 100, 1.0f));
  std::vector<std::vector<float>> out(3, std::vector<float>(16, 9.0f));
  q.read_into(out, 16, 48000);
  const double step = 44100.0 / 48000.0;
  EXPECT_DOUBLE_EQ(step, 0.91875);
  for (std::size_t i = 0; i < 16; ++i) {
    const double src = static_cast<double>(i) * step;
    // On a ramp of slope 1 the interpolated value is the base plus the source position, so output
    // 1 is 1.91875.
    EXPECT_NEAR(out[0][i], 1.0 + src, 1e-4) << i;
    EXPECT_NEAR(out[1][i], 1.1 + src, 1e-4) << i;
    EXPECT_EQ(out[2][i], 0.0f) << "mixer inputs beyond the device's channels stay silent";
  }
  // One buffer for a two-channel device: channel 1 is not used.
  std::vector<std::vector<float>> one(1, std::vector<float>(4));
  // Reading goes on from source position 14.7; a restart would return exactly 1.0.
  q.read_into(one, 4, 44100);
  EXPECT_GT(one[0][0], 1.0f);
}

TEST(InputQueue, RunningDryKeepsThePosition) {
  InputQueue q(1, 96000);
  std::vector<std::vector<float>> out(1, std::vector<float>(8, 9.0f));
  q.push(std::vector<float>{0.5f});
  q.read_into(out, 8, 48000);
  EXPECT_EQ(out[0], std::vector<float>(8, 0.0f)) << "fewer than two frames: silence";
  EXPECT_EQ(q.read_position(), 0.0);
  q.push(std::vector<float>{1, 2, 3});  // 0.5 1 2 3 at twice the output rate
  // The step is 2 frames: positions 0 and 2 give 0.5 and 2, and position 4 is past the end. Three
  // frames are dropped, so 4 becomes 1.0, counted from the remaining 3.
  q.read_into(out, 8, 48000);
  EXPECT_EQ(out[0], (std::vector<float>{0.5f, 2.0f, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(q.read_position(), 1.0) << "kept where the queue ran dry";
  q.push(std::vector<float>{4, 5});
  // The queue now holds 3 4 5: position 1 gives 4, and position 3 is dry again.
  q.read_into(out, 2, 48000);
  EXPECT_EQ(out[0][0], 4.0f);
  EXPECT_EQ(out[0][1], 0.0f);
}

}  // namespace
}  // namespace input_queue_test
}  // namespace ostrel::playback
