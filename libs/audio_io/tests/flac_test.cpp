#include <gtest/gtest.h>

#include "ostrel/audio_io/flac.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"

namespace flac_test {

using namespace ostrel::audio_io;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes frame_of(const std::vector<std::vector<std::int64_t>>& blocks, std::uint64_t number, std::uint32_t rate,
               unsigned bits) {
  std::vector<std::span<const std::int64_t>> spans(blocks.begin(), blocks.end());
  Bytes out;
  EXPECT_TRUE(encode_flac_frame(spans, number, rate, bits, out));
  return out;
}

}  // namespace

TEST(FlacParams, ChecksInOrder) {
  struct Case {
    std::size_t ch;
    std::uint32_t rate;
    SampleEncoding enc;
    std::string message;
  };
  const Case cases[] = {
      {0, 48000, SampleEncoding::Int16, "audio encode failed: buffer has no channels"},
      {9, 48000, SampleEncoding::Int16, "unsupported audio: FLAC supports at most 8 channels, got 9"},
      {2, 655351, SampleEncoding::Int16, "unsupported audio: FLAC sample rate 655351 exceeds 655350 Hz"},
      {2, 48000, SampleEncoding::Float32, "unsupported audio: FLAC cannot store 32-bit float samples"},
      {2, 48000, SampleEncoding::Int32,
       "unsupported audio: 32-bit FLAC is not written because it could not be decoded again; use 24 bits, or WAV "
       "for 32 bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_flac_params(c.ch, c.rate, c.enc).error().message(), c.message);
  EXPECT_EQ(*check_flac_params(8, 655350, SampleEncoding::Int24), 24u);
  EXPECT_EQ(*check_flac_params(1, 8000, SampleEncoding::Int8), 8u);
}

TEST(FlacStreaminfo, Fields) {
  auto si = build_streaminfo(2, 48000, 24, 1000000);
  const Bytes expect = {0x80, 0, 0, 34, 0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0,
                        // 48000 = 0x0BB80 (20 bits), channels-1 = 1, bits-1 = 23, total 1000000 = 0xF4240
                        0x0B, 0xB8, 0x03, 0x70, 0x00, 0x0F, 0x42, 0x40};
  EXPECT_EQ(Bytes(si.begin(), si.begin() + 22), expect);
  for (std::size_t i = 22; i < 38; ++i) EXPECT_EQ(si[i], 0);
}

TEST(FlacFrame, HeaderCodes) {
  std::vector<std::vector<std::int64_t>> one = {{5}};
  struct Case {
    std::uint32_t rate;
    Bytes extra;  // bytes after the 16-bit block size
    std::uint8_t code;
  };
  const Case cases[] = {
      {44100, {}, 9}, {11025, {0x2B, 0x11}, 13}, {100000, {100}, 12}, {655350, {0xFF, 0xFF}, 14}, {48000, {}, 10},
  };
  for (const auto& c : cases) {
    Bytes f = frame_of(one, 0, c.rate, 16);
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0xF8);
    EXPECT_EQ(f[2], 0x70 | c.code) << c.rate;
    EXPECT_EQ(f[3], 0x08);  // mono, 16 bits
    EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 7 + long(c.extra.size())), c.extra) << c.rate;
  }
  // Frame numbers: 127 one byte, 128 two bytes.
  Bytes f127 = frame_of(one, 127, 44100, 16), f128 = frame_of(one, 128, 44100, 16);
  EXPECT_EQ(f127[4], 127);
  EXPECT_EQ(f128[4], 0xC2);
  EXPECT_EQ(f128[5], 0x80);
}

TEST(FlacFrame, SubframeChoices) {
  auto type_byte = [](const Bytes& f) { return f[8]; };  // 44100 Hz, frame 0: 8 header bytes
  {  // silence: CONSTANT, 8 + 16 bits per channel
    std::vector<std::vector<std::int64_t>> z(2, std::vector<std::int64_t>(4096, 0));
    Bytes f = frame_of(z, 0, 44100, 16);
    EXPECT_EQ(type_byte(f), 0x00);
    EXPECT_EQ(f.size(), 8u + 2 * 3 + 2);
  }
  {  // a ramp: FIXED order 2
    std::vector<std::vector<std::int64_t>> r(1, std::vector<std::int64_t>(4096));
    for (int i = 0; i < 4096; ++i) r[0][std::size_t(i)] = i - 2000;
    EXPECT_EQ(type_byte(frame_of(r, 0, 44100, 16)), (8 + 2) << 1);
  }
  {  // full-scale alternation: every fixed order costs more than 16 bits a sample
    std::vector<std::vector<std::int64_t>> a(1, std::vector<std::int64_t>(4096));
    for (int i = 0; i < 4096; ++i) a[0][std::size_t(i)] = i % 2 ? -32768 : 32767;
    Bytes f = frame_of(a, 0, 44100, 16);
    EXPECT_EQ(type_byte(f), 1 << 1);
    EXPECT_EQ(f.size(), 8u + 1 + 4096 * 2 + 2);
  }
  {  // full-scale white noise: VERBATIM
    std::vector<std::vector<std::int64_t>> a(1, std::vector<std::int64_t>(4096));
    std::uint32_t seed = 99;
    for (auto& v : a[0]) {
      seed = seed * 1664525u + 1013904223u;
      v = std::int64_t(seed >> 16) - 32768;
    }
    EXPECT_EQ(type_byte(frame_of(a, 0, 44100, 16)), 1 << 1);
  }
  {  // a single sample: CONSTANT
    std::vector<std::vector<std::int64_t>> s = {{1234}};
    EXPECT_EQ(type_byte(frame_of(s, 0, 44100, 16)), 0);
  }
  {  // 16-bit material in a 24-bit stream: no wasted-bits shift
    std::vector<std::vector<std::int64_t>> w(1, std::vector<std::int64_t>(4096));
    std::uint32_t seed = 1;
    for (auto& v : w[0]) {
      seed = seed * 1664525u + 1013904223u;
      v = (std::int64_t(seed >> 20) - 2048) * 256;
    }
    Bytes f = frame_of(w, 0, 44100, 24);
    EXPECT_EQ(f[8] & 1, 0);
    EXPECT_EQ(f[8] >> 1, 8) << "fixed order 0";
  }
  {  // identical stereo channels are still coded independently
    std::vector<std::vector<std::int64_t>> st(2, std::vector<std::int64_t>(4096));
    std::uint32_t seed = 5;
    for (std::size_t i = 0; i < 4096; ++i) {
      seed = seed * 1664525u + 1013904223u;
      st[0][i] = st[1][i] = std::int64_t(seed >> 22) - 512;
    }
    Bytes f = frame_of(st, 0, 44100, 16);
    EXPECT_EQ(f[3] >> 4, 1) << "channel assignment: two independent channels";
  }
}

// The partition order of a FIXED subframe in a mono 16-bit frame at 44100 Hz
// with frame number 0 (8 header bytes).
unsigned partition_order_of(const Bytes& f) {
  const unsigned type = f[8] >> 1;
  EXPECT_GE(type, 8u);
  EXPECT_LE(type, 12u);
  // After the 8 type bits: the warm-up samples, 2 bits of coding method and
  // 4 bits of partition order.
  const std::size_t at = 8 * 8 + 8 + 16 * (type - 8) + 2;
  unsigned v = 0;
  for (std::size_t b = at; b < at + 4; ++b) v = v << 1 | ((f[b / 8] >> (7 - b % 8)) & 1);
  return v;
}

TEST(FlacFrame, PartitionOrdersFollowTheBlockLength) {
  // Noise whose loudness changes every 125 samples: eight partitions pay
  // for their parameters wherever the length allows them.
  auto block = [](std::size_t n) {
    std::vector<std::vector<std::int64_t>> b(1, std::vector<std::int64_t>(n));
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const int bits = (i / 125) % 2 ? 14 : 2;
      b[0][i] = std::int64_t(seed >> (32 - bits)) - (std::int64_t(1) << (bits - 1));
    }
    return b;
  };
  // 1000 = 8 x 125: orders 0 to 3 are tried and 3 wins.
  EXPECT_EQ(partition_order_of(frame_of(block(1000), 0, 44100, 16)), 3u);
  // 1001 is odd: only order 0.
  EXPECT_EQ(partition_order_of(frame_of(block(1001), 0, 44100, 16)), 0u);
  // 4096 samples allow up to order 6; 125-sample runs do not line up with
  // those partitions, but more than one partition still pays.
  EXPECT_GT(partition_order_of(frame_of(block(4096), 0, 44100, 16)), 0u);
}

TEST(FlacFrame, RejectsUnequalBlocks) {
  std::vector<std::int64_t> a(10), b(9);
  std::vector<std::span<const std::int64_t>> spans = {a, b};
  Bytes out;
  EXPECT_FALSE(encode_flac_frame(spans, 0, 44100, 16, out));
  std::vector<std::span<const std::int64_t>> empty = {std::span<const std::int64_t>()};
  EXPECT_TRUE(encode_flac_frame(empty, 0, 44100, 16, out));
  EXPECT_TRUE(out.empty());
}
}  // namespace flac_test
