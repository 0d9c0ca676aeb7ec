/*
 * Checks the AIFF header writer byte by byte and the AIFF reader against files assembled in
 * memory. The helpers nest: comm and ssnd make payloads, chunk wraps them with id, size and
 * padding, and form adds the outer FORM header. Reader tests then look at the PcmFile, at
 * NotHandled, or at the exact error text. No sample files are needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/audio_io/aiff.hpp"

namespace aiff_test {

using namespace ostrel::audio_io;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::uint32_t be32(const Bytes& b, std::size_t p) {
  return (std::uint32_t(b[p]) << 24) | (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3];
}
std::string tag(const Bytes& b, std::size_t p) { return std::string(b.begin() + long(p), b.begin() + long(p) + 4); }
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
// Stores the unpadded size and then pads odd payloads to an even length, as IFF requires.
void chunk(Bytes& b, const std::string& id, const Bytes& payload) {
  b.insert(b.end(), id.begin(), id.end());
  put32(b, std::uint32_t(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() % 2) b.push_back(0);
}
// The plain form is 18 bytes: channels (2), frames (4), bits (2) and the 80-bit rate (10). A
// compression type makes it the longer AIFC form.
Bytes comm(std::int16_t ch, std::uint32_t frames, std::uint16_t bits, std::array<std::uint8_t, 10> rate,
           const std::string& compression = "") {
  Bytes p;
  put16(p, std::uint16_t(ch));
  put32(p, frames);
  put16(p, bits);
  p.insert(p.end(), rate.begin(), rate.end());
  if (!compression.empty()) {
    p.insert(p.end(), compression.begin(), compression.end());
    // An empty Pascal string: the zero length byte and one byte to keep the size even.
    p.push_back(0);
    p.push_back(0);
  }
  return p;
}
Bytes form(const std::string& type, const Bytes& body) {
  Bytes b{'F', 'O', 'R', 'M'};
  // The FORM size counts the 4-byte type but not its own 8-byte header.
  put32(b, std::uint32_t(body.size() + 4));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// `offset` is only declared here; a caller who passes one must put that many filler bytes at the
// front of `data`.
Bytes ssnd(const Bytes& data, std::uint32_t offset = 0) {
  Bytes p;
  put32(p, offset);
  put32(p, 0);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

}  // namespace

TEST(AiffHeader, Layouts) {
  auto h = build_aiff_header(2, 44100, SampleEncoding::Int16, 1000);
  ASSERT_TRUE(h);
  // FORM header 12, COMM chunk 26, SSND header 16. The FORM size is then 54 - 8 + 1000 frames * 4
  // bytes = 4046.
  ASSERT_EQ(h->size(), 54u);
  EXPECT_EQ(tag(*h, 0), "FORM");
  EXPECT_EQ(be32(*h, 4), 4046u);
  EXPECT_EQ(tag(*h, 8), "AIFF");
  EXPECT_EQ(be32(*h, 16), 18u);
  EXPECT_EQ(Bytes(h->begin() + 20, h->begin() + 38),
            (Bytes{0, 2, 0, 0, 0x03, 0xE8, 0, 16, 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tag(*h, 38), "SSND");
  // 4000 sample bytes plus the offset and block size fields, 4 bytes each.
  EXPECT_EQ(be32(*h, 42), 4008u);

  // 96000 is twice 48000, so the mantissa is the same and the exponent is one higher.
  auto rate48 = aiff_rate_bytes(48000), rate96 = aiff_rate_bytes(96000);
  EXPECT_EQ(Bytes(rate48.begin(), rate48.end()), (Bytes{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(rate96.begin(), rate96.end()), (Bytes{0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));

  auto odd = build_aiff_header(1, 48000, SampleEncoding::Int24, 3);
  // Three 24-bit mono frames make 9 bytes, and the pad byte is counted too.
  EXPECT_EQ(be32(*odd, 4), 46u + 9 + 1);

  auto f = build_aiff_header(2, 48000, SampleEncoding::Float32, 10);
  ASSERT_EQ(f->size(), 84u);
  EXPECT_EQ(tag(*f, 8), "AIFC");
  EXPECT_EQ(tag(*f, 12), "FVER");
  EXPECT_EQ(be32(*f, 20), 0xA2805140u);
  EXPECT_EQ(tag(*f, 50), "fl32");
  // The name is a Pascal string: length byte 12 and 12 characters make 13 bytes, so a pad byte at
  // 67 puts SSND at 68.
  EXPECT_EQ((*f)[54], 12);
  EXPECT_EQ(std::string(f->begin() + 55, f->begin() + 67), "32-bit float");
  EXPECT_EQ(tag(*f, 68), "SSND");
  EXPECT_EQ(be32(*f, 4), 76u + 80);

  EXPECT_EQ(build_aiff_header(32768, 48000, SampleEncoding::Int16, 1).error().message(),
            "audio encode failed: too many channels for AIFF");
  EXPECT_EQ(build_aiff_header(1, 48000, SampleEncoding::Int16, 1ull << 32).error().message(),
            "audio too large: too many frames for AIFF");
  // The frame count fits its 32-bit field, but at 8 bytes a frame the data does not.
  EXPECT_EQ(build_aiff_header(2, 48000, SampleEncoding::Int32, 0x3FFFFFFF).error().message(),
            "audio too large: AIFF data exceeds 4 GiB");
  // The data is 0xFFFFFFF6 bytes, and even the SSND size, 8 more, still fits. Adding the 46 header
  // bytes is what overflows the FORM size.
  EXPECT_EQ(build_aiff_header(1, 48000, SampleEncoding::Int16, 0x7FFFFFFB).error().message(),
            "audio too large: AIFF file exceeds 4 GiB");
}

TEST(AiffRead, CodingsAndStructure) {
  const auto r44 = aiff_rate_bytes(44100);
  {  // AIFC sowt: little-endian integers
    Bytes body;
    chunk(body, "COMM", comm(1, 2, 16, r44, "sowt"));
    chunk(body, "SSND", ssnd({1, 2, 3, 4}));
    auto r = read_aiff(form("AIFC", body));
    ASSERT_TRUE(r);
    const auto& f = std::get<PcmFile>(*r);
    EXPECT_FALSE(f.layout.big_endian);
    EXPECT_EQ(f.info.frames, 2u);
    EXPECT_EQ(f.info.sample_format, SampleFormat::Int16);
  }
  {  // µ-law: left to the library
    Bytes body;
    chunk(body, "COMM", comm(1, 2, 16, r44, "ulaw"));
    auto r = read_aiff(form("AIFC", body));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<NotHandled>(*r));
  }
  {  // SSND offset 4; frame count larger than the data; rate 44099.6 rounds
    std::array<std::uint8_t, 10> odd_rate{};
    // 44099.6 = mantissa * 2^(e - 16446); build it through a double.
    long double v = 44099.6L;
    // 2^15 is the largest power of two not above 44099.6. Scaling by 2^(63 - 15) puts the leading
    // one in bit 63, where the 80-bit format stores it explicitly.
    int e = 15;
    std::uint64_t mant = std::uint64_t(v * (1ull << (63 - e)));
    odd_rate[0] = std::uint8_t((16383 + e) >> 8);
    odd_rate[1] = std::uint8_t(16383 + e);
    for (int i = 0; i < 8; ++i) odd_rate[2 + i] = std::uint8_t(mant >> (56 - 8 * i));
    Bytes body;
    chunk(body, "COMM", comm(1, 100, 16, odd_rate));
    // The four 9s are the filler skipped by offset 4. The 4 bytes left are two 16-bit frames,
    // which wins over the 100 declared in COMM.
    chunk(body, "SSND", ssnd({9, 9, 9, 9, 0, 1, 0, 2}, 4));
    auto r = read_aiff(form("AIFF", body));
    ASSERT_TRUE(r);
    const auto& f = std::get<PcmFile>(*r);
    EXPECT_EQ(f.info.sample_rate, 44100u);
    EXPECT_EQ(f.info.frames, 2u);
    // FORM header, COMM header and payload, SSND header, its two fields, then the offset: 58.
    EXPECT_EQ(f.data_offset, 12u + 8 + 18 + 8 + 8 + 4);
    EXPECT_EQ(f.data_len, 4u);
  }
  {  // no SSND: empty
    Bytes body;
    chunk(body, "COMM", comm(2, 100, 24, r44));
    auto r = read_aiff(form("AIFF", body));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<PcmFile>(*r).info.frames, 0u);
  }
}

TEST(AiffRead, Errors) {
  const auto r44 = aiff_rate_bytes(44100);
  auto one = [](const Bytes& c, const std::string& type = "AIFF") {
    Bytes body;
    chunk(body, "COMM", c);
    return form(type, body);
  };
  // An exponent of all ones is infinity, which has no integer rate.
  std::array<std::uint8_t, 10> inf_rate{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    Bytes file;
    std::string message;
  };
  Bytes comm17 = comm(1, 1, 16, r44);
  // One byte short of the plain 18-byte COMM. The AIFC case below uses the full 18 bytes, which is
  // too short there because the compression type is absent.
  comm17.resize(17);
  const Case cases[] = {
      {Bytes{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}, "malformed audio: not an AIFF/AIFF-C file"},
      {form("AIFF", {}), "malformed audio: AIFF has no COMM chunk"},
      {one(comm17), "malformed audio: COMM chunk too short"},
      {one(comm(1, 1, 16, r44), "AIFC"), "malformed audio: COMM chunk too short"},
      {one(comm(1, 1, 16, inf_rate)), "malformed audio: invalid sample rate"},
      {one(comm(0, 1, 16, r44)), "malformed audio: AIFF declares zero or negative channels"},
      {one(comm(1, 1, 16, aiff_rate_bytes(0))), "malformed audio: AIFF sample rate 0 out of range"},
      {one(comm(1, 1, 40, r44)), "unsupported audio: AIFF sample size 40"},
  };
  for (const auto& c : cases) {
    auto r = read_aiff(c.file);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}
}  // namespace aiff_test
