/*
 * Checks raw PCM in both directions: bytes to float samples through decode_raw_pcm, and floats to
 * integer codes and packed bytes through the quantizer and encode_pcm_block. Expected codes and
 * bytes are written out by hand, so a change in scaling, rounding, clamping or byte order is an
 * exact mismatch. The encoder tests feed an in-memory sink, with one DitherState per output
 * channel and a scratch buffer reused from call to call.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>

#include "ostrel/audio_io/audio_sink.hpp"
#include "ostrel/audio_io/pcm.hpp"

namespace pcm_test {

using namespace ostrel::audio_io;

namespace {

// Gives the first sample of the bytes decoded as one channel. A refusal or an empty channel gives
// NaN, which equals no expected value, so the caller's check fails too instead of reading past the
// end.
float decode_one(std::vector<std::uint8_t> bytes, PcmLayout layout) {
  auto r = decode_raw_pcm(bytes, layout, 1, 1000);
  EXPECT_TRUE(r.has_value());
  if (!r || r->at(0).empty()) return std::nanf("");
  return r->at(0)[0];
}

}  // namespace

TEST(RawPcm, DecodesEveryLayout) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PcmLayout layout;
    float expect;
  };
  // Integer samples are divided by half their range: 0xFF unsigned is (255 - 128) / 128, and
  // little-endian 00 00 80 is -8388608 / 8388608. Float samples keep values above 1, such as 1.5,
  // but NaN and infinity come out as 0.
  const Case cases[] = {
      {{0x80}, {false, false, true, 1}, 0.0f},
      {{0x00}, {false, false, true, 1}, -1.0f},
      {{0xFF}, {false, false, true, 1}, 127.0f / 128.0f},
      {{0x00, 0x00, 0x80}, {false, false, false, 3}, -1.0f},
      {{0x7F, 0xFF}, {false, true, false, 2}, 32767.0f / 32768.0f},
      {{0x00, 0x00, 0x00, 0x40}, {false, false, false, 4}, 0.5f},
      {{0x00, 0x00, 0xC0, 0x3F}, {true, false, false, 4}, 1.5f},
      {{0x3F, 0xC0, 0x00, 0x00}, {true, true, false, 4}, 1.5f},
      {{0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, {true, false, false, 8}, 0.5f},
      {{0x00, 0x00, 0xC0, 0x7F}, {true, false, false, 4}, 0.0f},  // NaN
      {{0x00, 0x00, 0x80, 0x7F}, {true, false, false, 4}, 0.0f},  // +inf
  };
  for (const auto& c : cases) EXPECT_EQ(decode_one(c.bytes, c.layout), c.expect);
}

TEST(RawPcm, FramesLimitsAndErrors) {
  // Stereo 16-bit, 4001 bytes: 1000 whole frames, the partial one ignored.
  std::vector<std::uint8_t> bytes(4001, 0);
  auto r = decode_raw_pcm(bytes, {false, false, false, 2}, 2, UINT64_MAX);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(0).size(), 1000u);
  r = decode_raw_pcm(bytes, {false, false, false, 2}, 2, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(1).size(), 10u);

  // A file with no sample bytes at all (so no data pointer either) gives
  // empty channels in every width, the per-channel offsets never formed.
  for (PcmLayout layout : {PcmLayout{false, false, false, 2}, PcmLayout{false, false, false, 3},
                           PcmLayout{false, true, true, 1}, PcmLayout{true, false, false, 8}}) {
    auto none = decode_raw_pcm({}, layout, 3, UINT64_MAX);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 3u);
    EXPECT_TRUE(none->at(2).empty());
  }

  // With no channels a frame takes 0 bytes, so the frame count can't be found by division and the
  // call must refuse.
  auto zero = decode_raw_pcm(bytes, {false, false, false, 2}, 0, 10);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "malformed audio: zero-sized sample frame");

  // The limit is checked on the declared count before any allocation.
  const std::size_t len = 2400000000ull;
  // 2400000000 bytes at 4 per stereo frame are 600000000 frames, or 1200000000 samples, above
  // 2^30. The pages are mapped without reserve and not touched here, so an early refusal costs no
  // real memory.
  void* map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(map), len);
  auto big = decode_raw_pcm(huge, {false, false, false, 2}, 2, UINT64_MAX);
  // Unmapped before the assertions, since a failing ASSERT returns from the test at once.
  munmap(map, len);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "audio too large: 1200000000 samples exceeds the 1073741824-sample decode limit");
}

TEST(Quantize, RoundsClampsAndHandlesNaN) {
  struct Case {
    unsigned bits;
    float x;
    std::int32_t expect;
  };
  // Values are scaled by 2^(bits - 1), rounded and clamped: 1.0 at 24 bits would be 8388608 and
  // stops at 8388607. At 16 bits 0.000015 is 0.4915 of a step and goes to 0, while 0.0000153 is
  // 0.5013 and goes to 1.
  const Case cases[] = {
      {24, 1.0f, 8388607},   {24, -1.0f, -8388608}, {24, 0.5f, 4194304},
      {16, 1.5f, 32767},     {16, std::nanf(""), 0}, {16, 0.000015f, 0},
      {16, 0.0000153f, 1},   {16, -0.0000153f, -1},  {32, 1.0f, 2147483647},
      {32, -1.0f, INT32_MIN}, {8, -1.0f, -128},      {16, -std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) {
    DitherState st{1, c.bits, false};
    EXPECT_EQ(st.quantize(c.x), c.expect) << c.bits << " bits, x=" << c.x;
  }
}

TEST(Quantize, RunsGiveTheSameCodesAsOneAtATime) {
  // Edges of rounding and clamping, then a sweep; 32 bits takes the
  // one-at-a-time path, the others the vector one.
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f),
                           1.5f, -1.5f, std::nanf(""), -std::nanf(""), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(), 1e-30f, 0.49999997f};
  for (unsigned bits : {8u, 16u, 24u}) {
    // One step at this width, 2^-15 at 16 bits. The k values put samples exactly halfway between
    // two codes, where rounding rules differ, and nextafter adds the closest float on each side.
    const float lsb = std::ldexp(1.0f, -int(bits - 1));
    for (float k : {0.5f, 1.5f, 2.5f, 100.5f})
      for (float sign : {1.0f, -1.0f}) {
        xs.push_back(sign * k * lsb);
        xs.push_back(std::nextafter(sign * k * lsb, 0.0f));
        xs.push_back(std::nextafter(sign * k * lsb, sign * 2.0f));
      }
  }
  std::uint32_t seed = 7;
  for (int i = 0; i < 4000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sweep is repeatable. The upper 24 bits fit a
    // float without rounding and map to -1.2 up to 1.2, so some samples pass full scale and clamp.
    seed = seed * 1664525u + 1013904223u;
    xs.push_back((float(seed >> 8) / 8388608.0f - 1.0f) * 1.2f);
  }
  for (unsigned bits : {2u, 8u, 16u, 24u, 32u}) {
    // Every start offset and a tail shorter than one vector.
    for (std::size_t from : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
      // xs holds 16 + 72 + 4000 = 4088 samples, a multiple of 8. Starting at 1 or 3 leaves 4087 or
      // 4085, so a loop over 4 or 8 lanes has a tail.
      std::vector<std::int32_t> run(xs.size() - from);
      quantize_run(xs.data() + from, run.size(), bits, run.data());
      DitherState one{1, bits, false};
      for (std::size_t i = 0; i < run.size(); ++i)
        ASSERT_EQ(run[i], one.quantize(xs[from + i])) << bits << " bits, x=" << xs[from + i];
    }
  }
}

TEST(Quantize, DitherIsSeededPerChannelAndRepeatable) {
  EXPECT_EQ(dither_seed(0), 0x4F82338BAED89116ull);
  // Both sets are built alike, so channel 0 of each must give the same codes, while channel 1
  // starts from another state and gets different noise.
  auto a = new_dither_states(16, true, 2);
  auto b = new_dither_states(16, true, 2);
  EXPECT_EQ(a[0].state, 0x4F82338BAED89116ull);
  EXPECT_NE(a[0].state, a[1].state);
  std::vector<std::int32_t> s0, s1, t0;
  for (int i = 0; i < 64; ++i) {
    s0.push_back(a[0].quantize(0.25f));
    s1.push_back(a[1].quantize(0.25f));
    t0.push_back(b[0].quantize(0.25f));
  }
  EXPECT_EQ(s0, t0);
  EXPECT_NE(s0, s1);
  // Triangular dither of +-1 LSB around 8192.
  for (auto v : s0) EXPECT_LE(std::abs(v - 8192), 1);
  // The bit width is clamped to 2..32.
  EXPECT_EQ(new_dither_states(1, false, 1)[0].bits, 2u);
  EXPECT_EQ(new_dither_states(40, false, 1)[0].bits, 32u);
}

TEST(EncodePcm, ShapeCheck) {
  EXPECT_EQ(check_audio_buffer_shape(0, 48000).error().message(), "audio encode failed: buffer has no channels");
  EXPECT_EQ(check_audio_buffer_shape(65536, 48000).error().message(), "audio encode failed: too many channels");
  EXPECT_EQ(check_audio_buffer_shape(2, 0).error().message(), "audio encode failed: sample rate is 0");
  EXPECT_EQ(*check_audio_buffer_shape(65535, 1), 65535u);
}

TEST(EncodePcm, PacksBytesAndPadsMissingChannels) {
  // 24-bit little and big endian; float path keeps 2.0 and maps inf/NaN.
  std::vector<float> ch0 = {1.0f, -1.0f};
  std::vector<std::span<const float>> in = {ch0};
  std::vector<std::uint8_t> scratch;
  {
    auto sink = AudioSink::memory();
    auto st = new_dither_states(24, false, 2);  // second channel missing: silence
    // Two states for one input span make two output channels. 1.0 becomes 0x7FFFFF, stored as FF
    // FF 7F, and three zero bytes follow for the missing channel.
    ASSERT_TRUE(encode_pcm_block(sink, scratch, in, 2, st, 24, false, false));
    EXPECT_EQ(sink.bytes(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0x7F, 0, 0, 0, 0x00, 0x00, 0x80, 0, 0, 0}));
  }
  {
    auto sink = AudioSink::memory();
    auto st = new_dither_states(24, false, 1);
    ASSERT_TRUE(encode_pcm_block(sink, scratch, in, 3, st, 24, false, true));  // frame 3 beyond the input
    EXPECT_EQ(sink.bytes(), (std::vector<std::uint8_t>{0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0, 0, 0}));
  }
  {
    std::vector<float> f = {2.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
    std::vector<std::span<const float>> fin = {f};
    auto sink = AudioSink::memory();
    auto st = new_dither_states(32, false, 1);
    // The float format has no clamp to 1: 2.0 is 0x40000000, stored low byte first. Infinity
    // becomes 1.0 (0x3F800000) and NaN becomes 0.
    ASSERT_TRUE(encode_pcm_block(sink, scratch, fin, 3, st, 32, true, false));
    EXPECT_EQ(sink.bytes(), (std::vector<std::uint8_t>{0, 0, 0, 0x40, 0, 0, 0x80, 0x3F, 0, 0, 0, 0}));
  }
  {
    // 8-bit little-endian samples are unsigned (WAV), big-endian signed (AIFF).
    std::vector<float> e = {0.0f, -1.0f};
    std::vector<std::span<const float>> ein = {e};
    auto le = AudioSink::memory(), be = AudioSink::memory();
    auto s1 = new_dither_states(8, false, 1), s2 = new_dither_states(8, false, 1);
    ASSERT_TRUE(encode_pcm_block(le, scratch, ein, 2, s1, 8, false, false));
    ASSERT_TRUE(encode_pcm_block(be, scratch, ein, 2, s2, 8, false, true));
    EXPECT_EQ(le.bytes(), (std::vector<std::uint8_t>{0x80, 0x00}));
    EXPECT_EQ(be.bytes(), (std::vector<std::uint8_t>{0x00, 0x80}));
  }
}

TEST(EncodePcm, WritesOneBlockOf4096FramesAtATime) {
  // 10000 frames go out as 4096 + 4096 + 1808; the scratch holds the last.
  std::vector<float> ch(10000, 0.1f);
  std::vector<std::span<const float>> in = {ch, ch};
  std::vector<std::uint8_t> scratch;
  auto sink = AudioSink::memory();
  auto st = new_dither_states(16, false, 2);
  ASSERT_TRUE(encode_pcm_block(sink, scratch, in, 10000, st, 16, false, false));
  // 1808 frames of 2 channels at 2 bytes are 7232 bytes, so the scratch is resized for the short
  // last block and keeps no leftovers of the full one before.
  EXPECT_EQ(scratch.size(), 1808u * 2 * 2);
  EXPECT_EQ(sink.bytes().size(), 10000u * 4);
}
}  // namespace pcm_test
