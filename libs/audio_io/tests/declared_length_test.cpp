// A file whose container declares more audio than one decode may hold is
// refused from its headers: the check reads a few pages of a file of
// hundreds of megabytes, wherever the headers lie.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "ostrel/audio_io/decode.hpp"

namespace ostrel::audio_io {
namespace declared_length_test {
namespace {

using detail::put_be16;
using detail::put_be32;
using detail::put_le16;
using detail::put_le32;
using detail::put_le64;
using detail::put_tag;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A file of `size` bytes that holds `parts` at their offsets and zeros
// elsewhere, without the zeros in memory; it counts the bytes read.
struct VirtualFile {
  std::uint64_t size = 0;
  // Ordered by offset, so the last entry marks the least size the file needs. Where parts overlap,
  // the one with the higher offset wins, being copied last.
  std::map<std::uint64_t, Bytes> parts;
  std::uint64_t bytes_read = 0;

  // r.size is a copy taken now, while read_at keeps a pointer to this object: set size first, and
  // keep the VirtualFile alive and in place while the reader is used.
  PositionalReader reader() {
    PositionalReader r;
    r.size = size;
    r.read_at = [this](std::uint64_t offset, std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
      // Testing offset first keeps size - offset from wrapping, and comparing lengths avoids the
      // sum offset + out.size(), which could overflow.
      if (offset > size || out.size() > size - offset) return tl::unexpected(std::string("past the end"));
      bytes_read += out.size();
      std::memset(out.data(), 0, out.size());
      for (const auto& [at, bytes] : parts) {
        const std::uint64_t from = std::max(at, offset), to = std::min(at + bytes.size(), offset + out.size());
        // Copies just the overlap. With a part of 42 bytes at 20 and a read of 32 bytes at 0, from
        // is 20 and to is 32, so 12 bytes land at out + 20. Without the test, a part outside the
        // request would make to - from wrap to a huge length.
        if (from < to) std::memcpy(out.data() + (from - offset), bytes.data() + (from - at), to - from);
      }
      return {};
    };
    return r;
  }
};

void put_be64(Bytes& v, std::uint64_t x) {
  put_be32(v, std::uint32_t(x >> 32));
  put_be32(v, std::uint32_t(x));
}

// "fLaC" and a last STREAMINFO block.
Bytes flac_head(std::uint32_t rate, std::uint32_t channels, std::uint64_t total) {
  Bytes b;
  put_tag(b, "fLaC");
  // The top bit marks the last metadata block, type 0 is STREAMINFO, and 34 is its length: 2 + 2 +
  // 6 + 8 + 16 bytes.
  put_be32(b, 0x80000000u | 34);
  put_be16(b, 4096);
  put_be16(b, 4096);
  b.insert(b.end(), 6, 0);
  // Packs 20 bits of rate, 3 of channels less one, 5 of bits per sample less one (15 for 16-bit)
  // and 36 of total frames. A value too wide for its field would spill into the next; a total of 0
  // means unknown.
  put_be64(b, (std::uint64_t(rate) << 44) | (std::uint64_t(channels - 1) << 41) | (std::uint64_t(15) << 36) | total);
  b.insert(b.end(), 16, 0);
  return b;
}

Bytes wav_fmt(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits) {
  Bytes b;
  put_tag(b, "fmt ");
  put_le32(b, 16);
  put_le16(b, tag);
  put_le16(b, channels);
  put_le32(b, 48000);
  // Two channels of 16 bits give 192000 bytes a second and, below, 4 bytes a frame; 8-bit A-law
  // gives 96000 and 2.
  put_le32(b, 48000u * channels * bits / 8);
  put_le16(b, std::uint16_t(channels * bits / 8));
  put_le16(b, bits);
  return b;
}

// RIFF WAVE with the given chunks before a data chunk of `data` bytes.
Bytes wav_head(const Bytes& chunks, std::uint32_t data) {
  Bytes b;
  put_tag(b, "RIFF");
  put_le32(b, 0xFFFFFFFFu);
  put_tag(b, "WAVE");
  b.insert(b.end(), chunks.begin(), chunks.end());
  put_tag(b, "data");
  put_le32(b, data);
  return b;
}

Bytes rf64_head(std::uint64_t data) {
  Bytes b;
  put_tag(b, "RF64");
  // All ones here and in the data chunk's size send a reader to the 64-bit sizes in ds64.
  put_le32(b, 0xFFFFFFFFu);
  put_tag(b, "WAVE");
  put_tag(b, "ds64");
  put_le32(b, 28);
  put_le64(b, data + 80);
  put_le64(b, data);
  put_le64(b, data / 4);
  put_le32(b, 0);
  const Bytes fmt = wav_fmt(1, 2, 16);
  b.insert(b.end(), fmt.begin(), fmt.end());
  put_tag(b, "data");
  put_le32(b, 0xFFFFFFFFu);
  return b;
}

Bytes aiff_head(const char* form, std::uint32_t frames) {
  Bytes b;
  put_tag(b, "FORM");
  put_be32(b, 0xFFFFFFF0u);
  put_tag(b, form);
  put_tag(b, "COMM");
  put_be32(b, 18);
  put_be16(b, 2);
  put_be32(b, frames);
  put_be16(b, 16);
  put_be16(b, 16383 + 15);  // 48000 = 0.732... x 2^16
  // The mantissa needs its top bit set: 48000 lies between 2^15 and 2^16, so a shift by 48 puts
  // its leading one at bit 63.
  put_be64(b, std::uint64_t{48000} << (63 - 15));
  put_tag(b, "SSND");
  put_be32(b, 0xFFFFFFE0u);
  put_be32(b, 0);
  put_be32(b, 0);
  return b;
}

// The size counts the 8 header bytes too, so an empty payload gives 8. Nested boxes are built from
// the inside out, as each size depends on a finished payload.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put_be32(b, std::uint32_t(8 + payload.size()));
  put_tag(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A movie of one sound track: `samples` packets of 1024 frames at 48 kHz.
Bytes mp4_moov(std::uint32_t samples) {
  Bytes mdhd(4, 0);
  put_be32(mdhd, 0);
  put_be32(mdhd, 0);
  put_be32(mdhd, 48000);
  put_be32(mdhd, 0);  // no duration here: the sample table says it
  put_be32(mdhd, 0);
  Bytes hdlr(8, 0);
  put_tag(hdlr, "soun");
  hdlr.insert(hdlr.end(), 13, 0);
  Bytes stsd(4, 0);
  put_be32(stsd, 1);
  Bytes entry(6, 0);
  put_be16(entry, 1);
  entry.insert(entry.end(), 8, 0);
  put_be16(entry, 2);
  put_be16(entry, 16);
  put_be32(entry, 0);
  put_be32(entry, 48000u << 16);
  const Bytes mp4a = box("mp4a", entry);
  stsd.insert(stsd.end(), mp4a.begin(), mp4a.end());
  Bytes stts(4, 0);
  put_be32(stts, 1);
  put_be32(stts, samples);
  // One run covers every packet: 1012500 packets of 1024 frames make 1036800000 frames, the same
  // six hours as the long FLAC cases.
  put_be32(stts, 1024);
  return box("moov", box("trak", box("mdia", join({box("mdhd", mdhd), box("hdlr", hdlr),
                                                   box("minf", box("stbl", join({box("stsd", stsd),
                                                                                 box("stts", stts)})))}))));
}

TEST(DeclaredLength, FilesDeclaringTooMuchAreRefusedFromTheirHeaders) {
  // These 1036800000 frames are fewer than 2^30, but their 2073600000 stereo samples are more, so
  // the budget is exceeded only when both channels are counted.
  constexpr std::uint64_t kSixHours = 48000ull * 3600 * 6;  // frames; twice that in samples
  const Bytes ftyp = box("ftyp", join({{'M', '4', 'A', ' '}, Bytes(4, 0), {'M', '4', 'A', ' '}}));
  Bytes mdat_header;
  // This size includes the box's own header, so the moov box starts exactly 360 MiB after the
  // start of mdat.
  put_be32(mdat_header, 360 * kMiB);
  put_tag(mdat_header, "mdat");
  struct Case {
    const char* what;
    VirtualFile file;
    std::uint64_t max_samples;  // of the budget
    bool refused;
  } cases[] = {
      {"FLAC of six hours", {360 * kMiB, {{0, flac_head(48000, 2, kSixHours)}}}, 1ull << 30, true},
      {"FLAC after an ID3 tag",
       {360 * kMiB, {{0, {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10}}, {20, flac_head(48000, 2, kSixHours)}}},
       1ull << 30,
       true},
      {"PCM WAV of 4 GB", {4100 * kMiB, {{0, wav_head(wav_fmt(1, 2, 16), 0xFFFFFFF0u)}}}, 1ull << 30, true},
      {"A-law WAV", {3000 * kMiB, {{0, wav_head(wav_fmt(6, 2, 8), 3000 * 1000 * 1000u)}}}, 1ull << 30, true},
      {"RF64 of 8 GB", {8200 * kMiB, {{0, rf64_head(8000ull * 1000 * 1000)}}}, 1ull << 30, true},
      {"AIFF", {4100 * kMiB, {{0, aiff_head("AIFF", 1200 * 1000 * 1000u)}}}, 1ull << 30, true},
      {"AIFF-C", {400 * kMiB, {{0, aiff_head("AIFC", 1200 * 1000 * 1000u)}}}, 1ull << 30, true},
      {"MP4 with its tables after the media",
       {0, {{0, ftyp}, {ftyp.size(), mdat_header}, {ftyp.size() + 360 * kMiB, mp4_moov(1012500)}}},
       1ull << 30,
       true},
      // Within the decode limit, the budget of the decode decides.
      {"FLAC of ten minutes, budget of five", {60 * kMiB, {{0, flac_head(48000, 2, 48000 * 600)}}}, 48000 * 600, true},
      {"FLAC of ten minutes", {60 * kMiB, {{0, flac_head(48000, 2, 48000 * 600)}}}, 1ull << 30, false},
      // A length not declared is the decoder's to judge.
      {"FLAC of unknown length", {360 * kMiB, {{0, flac_head(48000, 2, 0)}}}, 1ull << 30, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The MP4 case starts with size 0 and takes its size from the end of moov, its last part. This
    // must come before reader(), which copies the size.
    c.file.size = std::max<std::uint64_t>(c.file.size, c.file.parts.rbegin()->first + c.file.parts.rbegin()->second.size());
    DecodeBudget budget;
    budget.max_samples = c.max_samples;
    budget.target_rate = 48000;
    const auto r = check_declared_length(c.file.reader(), &budget);
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      // A header that merely failed to parse would also give an error, so the kind is checked as
      // well.
      EXPECT_EQ(r.error().kind, AudioErrorKind::TooLarge) << r.error().message();
    }
    EXPECT_LE(c.file.bytes_read, 256 * 1024u);
  }
}

}  // namespace
}  // namespace declared_length_test
}  // namespace ostrel::audio_io
