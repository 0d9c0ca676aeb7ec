/*
 * Checks the WAV header builder and reader against files assembled byte by byte in memory, so no
 * file on disk is needed. The put, chunk, fmt and riff helpers build little-endian input, and the
 * le and tag helpers read fields back at fixed offsets. The header tests pin exact positions and
 * sizes; the read tests cover odd chunk orders, size fields that disagree with the bytes present,
 * sample codings and error texts. One test also reads the process-wide logger, which stays
 * installed once it has been set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/platform/log.hpp"
#include "ostrel/audio_io/wav.hpp"

namespace wav_test {

using namespace ostrel::audio_io;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The top byte is widened to unsigned before its shift, because a promoted int shifted by 24 would
// reach the sign bit. There is no bounds check, so callers first assert the size or use offsets
// the header is known to have.
std::uint32_t le32(const Bytes& b, std::size_t p) {
  return b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (std::uint32_t(b[p + 3]) << 24);
}
std::uint64_t le64(const Bytes& b, std::size_t p) { return le32(b, p) | (std::uint64_t(le32(b, p + 4)) << 32); }
std::uint16_t le16(const Bytes& b, std::size_t p) { return std::uint16_t(b[p] | (b[p + 1] << 8)); }
std::string tag(const Bytes& b, std::size_t p) { return std::string(b.begin() + long(p), b.begin() + long(p) + 4); }

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
// The optional size lets a test write a length that disagrees with the payload, such as 0xFFFFFFFF
// or 1000000 over a few hundred bytes. The pad byte follows the real payload length and is not
// counted in the size field: 4001 bytes are stored as 4002 with 4001 declared.
void chunk(Bytes& b, const std::string& id, const Bytes& payload, std::optional<std::uint32_t> size = {}) {
  b.insert(b.end(), id.begin(), id.end());
  put32(b, size.value_or(std::uint32_t(payload.size())));
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() % 2) b.push_back(0);
}
// Produces the 16-byte short form. The alignment is a parameter rather than computed from channels
// and bits, so a test can state a wrong one; the byte rate follows from whatever alignment is
// given.
Bytes fmt_pcm(std::uint16_t tag_, std::uint16_t ch, std::uint32_t rate, std::uint16_t align, std::uint16_t bits) {
  Bytes p;
  put16(p, tag_);
  put16(p, ch);
  put32(p, rate);
  put32(p, rate * align);
  put16(p, align);
  put16(p, bits);
  return p;
}
// The size field counts the four bytes of "WAVE" plus the body, but not the eight bytes before
// them. The form is free, so the same helper makes RF64 and BW64 files; their size field then
// holds the real size too.
Bytes riff(const std::string& form, const Bytes& body) {
  Bytes b(form.begin(), form.end());
  put32(b, std::uint32_t(body.size() + 4));
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// The result is a reference into r, so r must outlive its use. Passing a temporary works where the
// field is read within the same full expression. If the reader returned the NotHandled
// alternative, std::get throws and the test fails.
const PcmFile& pcm(const tl::expected<PcmReadResult, AudioError>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return std::get<PcmFile>(*r);
}

}  // namespace

TEST(WavHeader, StereoSixteenBitLayout) {
  auto h = build_wav_header(2, 48000, 16, false, std::nullopt, std::nullopt, 1000, false);
  ASSERT_TRUE(h);
  // 12 bytes of RIFF header, 36 of JUNK, 24 of short fmt and 8 of data header make 80. The RIFF
  // size leaves out its own first 8 bytes: 72 + 1000 frames * 4 bytes = 4072.
  ASSERT_EQ(h->size(), 80u);
  EXPECT_EQ(tag(*h, 0), "RIFF");
  EXPECT_EQ(le32(*h, 4), 4072u);
  EXPECT_EQ(tag(*h, 12), "JUNK");
  EXPECT_EQ(le32(*h, 16), 28u);
  // The 28 zero bytes hold the place of a ds64 payload, which is what lets an RF64 header have the
  // same length as a RIFF one.
  for (int i = 20; i < 48; ++i) EXPECT_EQ((*h)[i], 0);
  EXPECT_EQ(tag(*h, 48), "fmt ");
  EXPECT_EQ(le32(*h, 52), 16u);
  EXPECT_EQ(le16(*h, 56), 1);
  EXPECT_EQ(le16(*h, 58), 2);
  EXPECT_EQ(le32(*h, 60), 48000u);
  EXPECT_EQ(le32(*h, 64), 192000u);
  EXPECT_EQ(le16(*h, 68), 4);
  EXPECT_EQ(le16(*h, 70), 16);
  EXPECT_EQ(tag(*h, 72), "data");
  EXPECT_EQ(le32(*h, 76), 4000u);
}

TEST(WavHeader, FormAndMaskChoices) {
  struct Case {
    std::uint64_t ch;
    std::uint16_t bits;
    bool is_float;
    std::optional<std::uint32_t> mask;
    std::size_t size;
    std::uint32_t expect_mask;  // 0 = short fmt
  };
  // The 40-byte extensible fmt adds 24 bytes to the short form, giving 104, and float adds a
  // 12-byte fact chunk, giving 116. Mono 16-bit with mask 0x4 stays short, while mask 0x1 forces
  // the extensible form because the mask would otherwise be lost. Without a given mask, the
  // channel count picks one, as 8 channels give 0x63F.
  const Case cases[] = {
      {1, 16, false, 0x4, 80, 0},      {1, 16, false, 0x1, 104, 0x1}, {1, 24, false, {}, 104, 0x4},
      {2, 32, true, {}, 116, 0x3},     {6, 16, false, {}, 104, 0x3F}, {10, 16, false, {}, 104, 0x3FF},
      {12, 24, false, {}, 104, 0x2D63F}, {20, 16, false, {}, 104, 0},  {8, 16, false, {}, 104, 0x63F},
  };
  for (const auto& c : cases) {
    auto h = build_wav_header(c.ch, 44100, c.bits, c.is_float, std::nullopt, c.mask, 10, false);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), c.size) << c.ch;
    // Twenty channels use the extensible form yet carry mask 0, which the table also uses to mean
    // a short fmt, so that case is checked separately after the loop.
    if (h->size() > 80 && c.ch != 20) {
      EXPECT_EQ(le16(*h, 56), 0xFFFE);
      EXPECT_EQ(le16(*h, 80), c.is_float ? 3 : 1);
      EXPECT_EQ(le32(*h, 76), c.expect_mask) << c.ch;
    }
    if (c.is_float) {
      EXPECT_EQ(tag(*h, 96), "fact");
      EXPECT_EQ(le32(*h, 104), 10u);
    }
  }
  auto twenty = build_wav_header(20, 44100, 16, false, std::nullopt, std::nullopt, 1, false);
  EXPECT_EQ(le32(*twenty, 76), 0u);
}

TEST(WavHeader, Rf64ThresholdKeepsTheLength) {
  // Mono 8-bit: data size = frames; RIFF size = 48 + 24 + data + pad, always
  // even, so 0xFFFFFFFE is the largest RIFF size.
  const std::uint64_t riff_max_frames = 0xFFFFFFFEull - 72;
  auto riff = build_wav_header(1, 8000, 8, false, std::nullopt, std::nullopt, riff_max_frames, false);
  // One more frame makes the data size odd, so a pad byte comes with it: 72 + (0xFFFFFFFE - 72 +
  // 1) + 1 = 0x100000000, which no longer fits 32 bits. The 32-bit size fields then hold
  // 0xFFFFFFFF and the real values move to ds64.
  auto rf64 = build_wav_header(1, 8000, 8, false, std::nullopt, std::nullopt, riff_max_frames + 1, false);
  ASSERT_TRUE(riff && rf64);
  EXPECT_EQ(tag(*riff, 0), "RIFF");
  EXPECT_EQ(le32(*riff, 4), 0xFFFFFFFEu);
  EXPECT_EQ(rf64->size(), riff->size());
  EXPECT_EQ(tag(*rf64, 0), "RF64");
  EXPECT_EQ(le32(*rf64, 4), 0xFFFFFFFFu);
  EXPECT_EQ(tag(*rf64, 12), "ds64");
  EXPECT_EQ(le64(*rf64, 20), 0x100000000ull);  // includes the pad byte of the odd data size
  EXPECT_EQ(le64(*rf64, 28), riff_max_frames + 1);
  EXPECT_EQ(le64(*rf64, 36), riff_max_frames + 1);
  EXPECT_EQ(le32(*rf64, rf64->size() - 4), 0xFFFFFFFFu);
  // Odd data adds a pad byte to the RIFF size.
  auto odd = build_wav_header(1, 8000, 24, false, std::nullopt, std::nullopt, 3, false);
  // The first 48 is "WAVE", the JUNK chunk and the data header (4 + 36 + 8); the second is the
  // extensible fmt chunk that 24-bit samples need (8 + 40). Three frames of 3 bytes give the 9.
  EXPECT_EQ(le32(*odd, 4), 48u + 48 + 9 + 1);
}

// Each input sits at a limit. 32768 channels of 2 bytes make a 65536-byte block, one more than a
// 16-bit field holds. 2^62 channels or frames times 4 bytes wrap 64 bits. With 2^62 - 1 frames the
// data size, 2^64 - 4, still fits, and adding the header bytes is what overflows.
TEST(WavHeader, Errors) {
  EXPECT_EQ(build_wav_header(32768, 48000, 16, false, {}, {}, 1, false).error().message(),
            "audio encode failed: too many channels for WAV");
  EXPECT_EQ(build_wav_header(1ull << 62, 48000, 32, false, {}, {}, 1, false).error().message(),
            "audio too large: block size overflow");
  EXPECT_EQ(build_wav_header(2, 48000, 16, false, {}, {}, 1ull << 62, false).error().message(),
            "audio too large: data size overflow");
  EXPECT_EQ(build_wav_header(2, 48000, 16, false, {}, {}, (1ull << 62) - 1, false).error().message(),
            "audio too large: WAV size overflow");
}

TEST(WavHeader, BroadcastChunkRoundTrips) {
  BroadcastInfo bi;
  bi.description = std::string(300, 'd');
  bi.originator = "Ostrel";
  bi.originator_reference = "ref\xC3\xA9";
  bi.origination_date = "2026-12-14";
  bi.origination_time = "08:15:00";
  // Needs more than 32 bits, so the round trip proves that both halves of the 64-bit field are
  // written and read.
  bi.time_reference = 0x123456789ull;
  auto h = build_wav_header(2, 48000, 16, false, bi, std::nullopt, 0, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 80u + 610);
  EXPECT_EQ(tag(*h, 48), "bext");
  EXPECT_EQ(le32(*h, 52), 602u);
  EXPECT_EQ((*h)[56 + 255], 'd');        // 300 bytes cut to 256, no zero
  EXPECT_EQ((*h)[56 + 256], 'O');
  EXPECT_EQ((*h)[56 + 262], 0);          // "Ostrel" then zeros
  EXPECT_EQ(le16(*h, 56 + 346), 1);      // version
  auto r = read_wav(*h);
  ASSERT_TRUE(r);
  const auto& f = pcm(r);
  ASSERT_TRUE(f.broadcast);
  EXPECT_EQ(f.broadcast->description, std::string(256, 'd'));
  EXPECT_EQ(f.broadcast->originator_reference, "ref\xC3\xA9");
  EXPECT_EQ(f.broadcast->time_reference, 0x123456789ull);
  EXPECT_EQ(f.info.frames, 0u);
}

TEST(WavRead, ChunkWalkCases) {
  const Bytes fmt16 = fmt_pcm(1, 2, 44100, 4, 16);
  {  // data before fmt, two fmt chunks (the last counts), two data chunks (the first counts)
    Bytes body;
    chunk(body, "data", Bytes(8, 1));
    chunk(body, "fmt ", fmt_pcm(1, 1, 8000, 2, 16));
    chunk(body, "fmt ", fmt16);
    chunk(body, "data", Bytes(40, 2));
    auto r = read_wav(riff("RIFF", body));
    const auto& f = pcm(r);
    EXPECT_EQ(f.info.channels, 2);
    EXPECT_EQ(f.info.sample_rate, 44100u);
    // The first data payload starts after the 12-byte RIFF header and the 8-byte chunk header. Its
    // 8 bytes are counted with the later stereo fmt, so 8 / 4 = 2 frames; the mono fmt would give
    // 4.
    EXPECT_EQ(f.data_offset, 20u);
    EXPECT_EQ(f.info.frames, 2u);
  }
  {  // a take whose header was never rewritten: data size 0, samples to the end
    auto h = build_wav_header(2, 48000, 16, false, {}, {}, 0, false);
    Bytes file = *h;
    auto empty = read_wav(file);
    EXPECT_EQ(pcm(empty).info.frames, 0u);
    // The bytes are appended without touching the size fields, as when a recording stops before
    // its header is rewritten. 400 / 4 gives 100 frames.
    file.resize(file.size() + 400, 7);
    auto r = read_wav(file);
    EXPECT_EQ(pcm(r).info.frames, 100u);
  }
  {  // zero data size followed by whole chunks that end the file: empty
    Bytes body;
    chunk(body, "fmt ", fmt16);
    chunk(body, "data", {});
    chunk(body, "LIST", Bytes(10, 'a'));
    auto r = read_wav(riff("RIFF", body));
    EXPECT_EQ(pcm(r).info.frames, 0u);
  }
  {  // RF64 data size from ds64, cut to the file
    Bytes body, ds64(28, 0);
    // The ds64 payload opens with the 8-byte RIFF size, so byte 8 is the lowest byte of the data
    // size. 64 / 4 gives 16 frames although the chunk holds 100 bytes.
    ds64[8] = 0x40;  // data size 64
    chunk(body, "ds64", ds64);
    chunk(body, "fmt ", fmt16);
    chunk(body, "data", Bytes(100, 0), 0xFFFFFFFFu);
    auto r = read_wav(riff("RF64", body));
    EXPECT_EQ(pcm(r).info.frames, 16u);
    EXPECT_EQ(pcm(r).data_len, 64u);
    Bytes body2;
    ds64[8] = 0;
    // Byte 12 is the fifth byte of the data size, so the value is 2^32. The reader falls back to
    // the 100 bytes present, 25 frames.
    ds64[12] = 1;  // far more than the file
    chunk(body2, "ds64", ds64);
    chunk(body2, "fmt ", fmt16);
    chunk(body2, "data", Bytes(100, 0), 0xFFFFFFFFu);
    auto r2 = read_wav(riff("BW64", body2));
    EXPECT_EQ(pcm(r2).info.frames, 25u);
  }
  {  // 4001 data bytes; a data chunk claiming more than the file holds
    Bytes body;
    chunk(body, "fmt ", fmt16);
    chunk(body, "data", Bytes(4001, 0));
    // The odd last byte is not a whole frame and is dropped: 4001 / 4 = 1000.
    EXPECT_EQ(pcm(read_wav(riff("RIFF", body))).info.frames, 1000u);
    Bytes cut;
    chunk(cut, "fmt ", fmt16);
    chunk(cut, "data", Bytes(400, 0), 1000000);
    EXPECT_EQ(pcm(read_wav(riff("RIFF", cut))).info.frames, 100u);
  }
}

TEST(WavRead, SampleCodings) {
  // Extends the short fmt to 40 bytes: extension size 22, valid bits, channel mask, then a 16-byte
  // sub-format made of the 2-byte code and the fixed tail. The container width sets the reported
  // format, so 12 valid bits in 16 read as Int16, and 0 valid bits are accepted.
  auto ext = [](std::uint16_t bits, std::uint16_t valid, std::uint16_t code) {
    Bytes p = fmt_pcm(0xFFFE, 1, 48000, std::uint16_t(bits / 8), bits);
    put16(p, 22);
    put16(p, valid);
    put32(p, 4);
    put16(p, code);
    const std::uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    p.insert(p.end(), tail, tail + 14);
    return p;
  };
  struct Case {
    Bytes fmt;
    SampleFormat format;
    std::uint64_t bps;
    bool offset_binary;
    bool is_float;
  };
  const Case cases[] = {
      {fmt_pcm(1, 1, 8000, 1, 8), SampleFormat::Int8, 1, true, false},
      {ext(16, 12, 1), SampleFormat::Int16, 2, false, false},
      {ext(24, 20, 1), SampleFormat::Int24, 3, false, false},
      {ext(32, 0, 1), SampleFormat::Int32, 4, false, false},
      {ext(32, 32, 3), SampleFormat::Float32, 4, false, true},
      {fmt_pcm(3, 1, 8000, 8, 64), SampleFormat::Float64, 8, false, true},
  };
  for (const auto& c : cases) {
    Bytes body;
    chunk(body, "fmt ", c.fmt);
    chunk(body, "data", Bytes(48, 0));
    auto r = read_wav(riff("RIFF", body));
    const auto& f = pcm(r);
    EXPECT_EQ(f.info.sample_format, c.format);
    EXPECT_EQ(f.layout.bytes_per_sample, c.bps);
    EXPECT_EQ(f.layout.offset_binary, c.offset_binary);
    EXPECT_EQ(f.layout.is_float, c.is_float);
  }
  // IMA ADPCM and a foreign extensible sub-format: left to the library.
  for (const Bytes& f : {fmt_pcm(17, 1, 8000, 256, 4), [&] {
         Bytes p = ext(16, 16, 1);
         // The tail starts at byte 26, after the code at 24, so this alters one tail byte and
         // leaves the PCM code in place. The reader must compare the whole sub-format, not just
         // the code.
         p[26 + 4] = 0x11;  // not the standard GUID family
         return p;
       }()}) {
    Bytes body;
    chunk(body, "fmt ", f);
    chunk(body, "data", Bytes(16, 0));
    auto r = read_wav(riff("RIFF", body));
    ASSERT_TRUE(r);
    // NotHandled is a successful result, not an error, which is why r is asserted true first.
    EXPECT_TRUE(std::holds_alternative<NotHandled>(*r));
  }
}

TEST(WavRead, Errors) {
  struct Case {
    Bytes file;
    std::string message;
  };
  auto with = [](const Bytes& fmt, bool data = true) {
    Bytes body;
    chunk(body, "fmt ", fmt);
    if (data) chunk(body, "data", Bytes(4, 0));
    return riff("RIFF", body);
  };
  // The three extensible inputs each get one step further: 30 bytes is too short, 40 bytes with
  // extension size 21 fails the next test, and size 22 with 17 valid bits in a 16-bit container
  // fails the one after.
  Bytes ext_short = fmt_pcm(0xFFFE, 1, 8000, 2, 16);
  ext_short.resize(30, 0);
  Bytes ext_cb = fmt_pcm(0xFFFE, 1, 8000, 2, 16);
  ext_cb.resize(40, 0);
  ext_cb[16] = 21;
  Bytes ext_valid = ext_cb;
  ext_valid[16] = 22;
  ext_valid[18] = 17;
  const Case cases[] = {
      {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "malformed audio: not a RIFF/RF64 WAVE file"},
      {riff("RIFF", {}), "malformed audio: WAV has no fmt chunk"},
      {with(Bytes(13, 0)), "malformed audio: fmt chunk too short"},
      {with(ext_short), "malformed audio: WAVE_FORMAT_EXTENSIBLE fmt chunk too short"},
      {with(ext_cb), "malformed audio: WAVE_FORMAT_EXTENSIBLE cbSize is below 22"},
      {with(ext_valid), "malformed audio: WAVE_FORMAT_EXTENSIBLE valid bits exceed the container size"},
      {with(fmt_pcm(1, 0, 8000, 2, 16)), "malformed audio: WAV declares zero channels"},
      {with(fmt_pcm(1, 1, 0, 2, 16)), "malformed audio: WAV declares a zero sample rate"},
      {with(fmt_pcm(1, 1, 8000, 2, 33)), "unsupported audio: WAV format 1 with 33 bits per sample"},
      {with(fmt_pcm(3, 1, 8000, 2, 16)), "unsupported audio: WAV format 3 with 16 bits per sample"},
      {with(fmt_pcm(1, 1, 8000, 2, 16), false), "malformed audio: WAV has no data chunk"},
  };
  for (const auto& c : cases) {
    auto r = read_wav(c.file);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

namespace {

// Collects the records of the process logger while a test asks for them.
struct CaptureLogger : ostrel::platform::Logger {
  // Reported through enabled(); log() itself does not look at it, so quiet periods depend on
  // callers asking first.
  bool on = false;
  std::vector<std::string> lines;
  bool enabled(ostrel::platform::LogLevel, std::string_view) const override { return on; }
  void log(const ostrel::platform::LogRecord& r) override {
    lines.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
};

// Both statics are set up on the first call, so the logger is installed at most once and outlives
// the tests. The caller compares current_logger() with it, since another logger may hold the
// place.
CaptureLogger& capture() {
  static CaptureLogger logger;
  static bool installed = ostrel::platform::set_logger(&logger);
  (void)installed;
  return logger;
}

}  // namespace

TEST(WavRead, DisagreeingBlockAlignIsLoggedAndShortBextIgnored) {
  auto& log = capture();
  if (ostrel::platform::current_logger() != &log) GTEST_SKIP() << "another logger is installed";
  log.on = true;
  log.lines.clear();
  Bytes body;
  // 345 bytes is below the 602 of a full bext, and the odd length makes the reader step over a pad
  // byte to find fmt.
  chunk(body, "bext", Bytes(345, 'x'));
  chunk(body, "fmt ", fmt_pcm(1, 2, 44100, 5, 16));
  chunk(body, "data", Bytes(40, 0));
  auto r = read_wav(riff("RIFF", body));
  // Switched off before the checks, so a failed assertion that leaves the test early cannot leave
  // capture on for later tests.
  log.on = false;
  const auto& f = pcm(r);
  // Two 16-bit channels take 4 bytes, so 40 bytes are 10 frames; the declared alignment of 5 would
  // have given 8.
  EXPECT_EQ(f.info.frames, 10u);
  EXPECT_FALSE(f.broadcast);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "ostrel_audio_io::wav: WAV block_align 5 disagrees with computed 4; using computed");
}
}  // namespace wav_test
