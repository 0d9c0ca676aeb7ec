/*
 * Checks how audio bytes are recognised and decoded, from the first sniffed bytes to the exact
 * error text. Detection is tested on short handmade headers, with the content deciding first and
 * the file extension serving as a fallback. Decoding is tested on files made in memory by the WAV
 * and AIFF writers, then decoded as written, cut short, or with single header fields overwritten.
 * The patched offsets depend on the header layout those writers produce, so a change there must be
 * followed here.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrel/audio_io/aiff.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"

namespace decode_test {

using namespace ostrel::audio_io;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

namespace {

// Takes a std::string so that zero bytes survive: a plain literal converts only up to its first
// NUL, hence the s suffix or explicit length on the headers that contain zeros.
Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

}  // namespace

TEST(Detect, SniffingRules) {
  struct Case {
    Bytes bytes;
    std::optional<FileFormat> expect;
  };
  // The tag size is 2, so the FLAC marker sits at 10 + 2 = 12, just after the tag.
  const Bytes id3_flac = cat(b(std::string("ID3\x04\0\0\0\0\0\x02", 10)), cat(Bytes(2, 0), b("fLaC")));
  // ID3 sizes hold 7 bits a byte: 0x7F 0x7F is 127 * 128 + 127 = 16383, far past these 14 bytes.
  // What follows the tag cannot be seen, and MP3 is expected.
  const Bytes id3_long = b(std::string("ID3\x04\0\0\0\0\x7F\x7F", 10) + "xxxx");
  // The literal is split after \x20 because the f of ftyp is a hex digit and would join the
  // escape. The codec name comes 12 bytes after the stsd tag: 8 for version and entry count, 4 for
  // the entry's size.
  const Bytes mp4_alac = b(std::string("\0\0\0\x20" "ftypM4A ", 12) + "....stsd" + std::string(8, '\0') + "....alac");
  const Bytes mp4_aac = b(std::string("\0\0\0\x20" "ftypM4A ", 12) + "....stsd" + std::string(8, '\0') + "....mp4a");
  const Case cases[] = {
      {b("RIF"), std::nullopt},
      {b("RIFF\0\0\0\0WAVE"s), FileFormat::Wav},
      {b("BW64\0\0\0\0WAVE"s), FileFormat::Wav},
      {b("FORM\0\0\0\0AIFC"s), FileFormat::Aiff},
      {b("\x1A\x45\xDF\xA3"), FileFormat::Other},
      {b("OggS"), FileFormat::Ogg},
      {b("caff\0\x01\0\0"s), FileFormat::Caf},
      {b("fLaC"), FileFormat::Flac},
      {mp4_alac, FileFormat::Alac},
      {mp4_aac, FileFormat::Aac},
      {b(std::string("\0\0\0\x20" "ftypM4A ", 12)), FileFormat::Aac},
      {id3_flac, FileFormat::Flac},
      {id3_long, FileFormat::Mp3},
      {Bytes{0xFF, 0xFB, 0x90, 0x00}, FileFormat::Mp3},
      {Bytes{0xFF, 0xF1, 0x50, 0x80}, FileFormat::Aac},
      {Bytes{0xFF, 0xE0, 0x00, 0x00}, std::nullopt},
      {b("hello world"), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sniff_audio_format(cases[i].bytes), cases[i].expect) << "case " << i;
  // FORM with another type skips the magic rules.
  EXPECT_EQ(sniff_audio_format(b("FORM\0\0\0\0ILBMfLaC"s)), std::nullopt);
}

// Extensions match in any case and with leading dots dropped, so "..." counts as empty and gives
// Other. The last check pairs WAV bytes with "mp3" to show that content wins.
TEST(Detect, ExtensionsAfterContent) {
  const Bytes none = b("nothing known here");
  EXPECT_EQ(detect_audio_format(none, std::nullopt), FileFormat::Other);
  EXPECT_EQ(detect_audio_format(none, "WAV"), FileFormat::Wav);
  EXPECT_EQ(detect_audio_format(none, "..wav"), FileFormat::Wav);
  EXPECT_EQ(detect_audio_format(none, "..."), FileFormat::Other);
  EXPECT_EQ(detect_audio_format(none, ""), FileFormat::Other);
  EXPECT_EQ(detect_audio_format(none, "aifc"), FileFormat::Aiff);
  EXPECT_EQ(detect_audio_format(none, "m4b"), FileFormat::Aac);
  EXPECT_EQ(detect_audio_format(none, "oga"), FileFormat::Ogg);
  EXPECT_EQ(detect_audio_format(none, "mp2"), FileFormat::Mp3);
  EXPECT_EQ(detect_audio_format(none, "caf"), FileFormat::Caf);
  EXPECT_EQ(detect_audio_format(none, "rf64"), FileFormat::Wav);
  EXPECT_EQ(detect_audio_format(b("RIFF\0\0\0\0WAVE"s), "mp3"), FileFormat::Wav);
}

TEST(Decode, DispatchAndErrors) {
  quiet_decoder_library_logs();
  // Each sample is a multiple of 1/8 within -1 to 1, which both 16-bit and float coding can hold
  // exactly, so the round trips can be compared with plain equality.
  DecodedAudio a{{{0.5f, -0.25f, 0.0f}, {0.0f, 0.125f, -1.0f}}, 22050};
  auto wav = write_wav(a, SampleEncoding::Int16, false, std::nullopt);
  // The wrong extension is deliberate: the RIFF header must outweigh it.
  auto d = decode_audio_file(*wav, "mp3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->audio, a);
  EXPECT_EQ(d->info, (SourceInfo{3, 22050, 2, SampleFormat::Int16, FileFormat::Wav}));
  auto aiff = decode_audio_file(*write_aiff(a, SampleEncoding::Float32, false), std::nullopt);
  ASSERT_TRUE(aiff);
  EXPECT_EQ(aiff->audio, a);
  EXPECT_EQ(aiff->info.sample_format, SampleFormat::Float32);

  // Header errors come back as they are; unknown bytes go to the library.
  auto bad = decode_audio_file(b("RIFF\0\0\0\0WAVEfmt \x04\0\0\0abcd"s), std::nullopt);
  EXPECT_EQ(bad.error().message(), "malformed audio: fmt chunk too short");
  auto tiny = decode_audio_file(b("ab"), std::nullopt);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().kind, AudioErrorKind::Unsupported);
  // The extension alone does not make this a WAV: with no known header, the error is that of the
  // container search.
  auto text = decode_audio_file(b(std::string(300, 'z')), "WAV");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "unsupported audio: no container reader recognises the file");
  // A truncated WAV decodes the frames that are there.
  Bytes cut = *wav;
  // One frame is 2 channels of 2 bytes, so this drops the last of three frames while the header
  // still declares all of them.
  cut.resize(cut.size() - 4);
  auto partial = decode_audio_file(cut, std::nullopt);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->info.frames, 2u);
}

// A WAV or AIFF file declaring more channels or a higher rate than any reader
// here takes (the decoding library opens at most 512 channels, the AIFF reader
// no rate above 10 MHz) is refused in the same words, whatever its coding.
TEST(Decode, ChannelsAndRatesBeyondTheReadLimitsAreRefused) {
  quiet_decoder_library_logs();
  const DecodedAudio a{{{0.5f, -0.25f}, {0.0f, 0.125f}}, 48000};
  const Bytes wav = *write_wav(a, SampleEncoding::Int16, false, std::nullopt);
  const Bytes aiff = *write_aiff(a, SampleEncoding::Int16, false);
  // Writes the low n bytes of v at the given offset, lowest first. The file is taken by value, so
  // every case patches its own copy and wav stays as written.
  auto le = [](Bytes f, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    return f;
  };
  auto be16 = [](Bytes f, std::size_t at, std::uint16_t v) {
    f[at] = std::uint8_t(v >> 8);
    f[at + 1] = std::uint8_t(v);
    return f;
  };
  // The rate follows 12 bytes of FORM header, 8 of COMM header, and 2 + 4 + 2 bytes of channels,
  // frames and bits: offset 28. Channels are at 20 for the same reason.
  auto with_rate = [](Bytes f, std::uint32_t rate) {
    const auto bytes = aiff_rate_bytes(rate);
    std::copy(bytes.begin(), bytes.end(), f.begin() + 28);
    return f;
  };
  // The header of a stereo 16-bit WAV: format tag at 56, channels at 58, rate at 60.
  const Bytes alaw = le(le(wav, 56, 6, 2), 70, 8, 2);
  // Limits are tested in pairs, 512 with 513 channels and 10000000 with 10000001 Hz, so an
  // off-by-one in either direction shows. The passing cases ask only that decoding succeeds, not
  // what audio comes back.
  const struct {
    const char* name;
    Bytes file;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"WAV, 512 channels", le(wav, 58, 512, 2), nullptr},
      {"WAV, 513 channels", le(wav, 58, 513, 2),
       "unsupported audio: WAV declares 513 channels; at most 512 are supported"},
      {"WAV, 65535 channels", le(wav, 58, 65535, 2),
       "unsupported audio: WAV declares 65535 channels; at most 512 are supported"},
      {"A-law WAV, 600 channels", le(alaw, 58, 600, 2),
       "unsupported audio: WAV declares 600 channels; at most 512 are supported"},
      {"WAV at 10 MHz", le(wav, 60, 10000000, 4), nullptr},
      {"WAV above 10 MHz", le(wav, 60, 10000001, 4),
       "unsupported audio: WAV declares a sample rate of 10000001 Hz; at most 10000000 Hz is supported"},
      {"WAV at 4 GHz", le(wav, 60, 4000000000u, 4),
       "unsupported audio: WAV declares a sample rate of 4000000000 Hz; at most 10000000 Hz is supported"},
      {"A-law WAV at 3 GHz", le(alaw, 60, 3000000000u, 4),
       "unsupported audio: WAV declares a sample rate of 3000000000 Hz; at most 10000000 Hz is supported"},
      {"AIFF, 512 channels", be16(aiff, 20, 512), nullptr},
      {"AIFF, 513 channels", be16(aiff, 20, 513),
       "unsupported audio: AIFF declares 513 channels; at most 512 are supported"},
      {"AIFF, 32767 channels", be16(aiff, 20, 32767),
       "unsupported audio: AIFF declares 32767 channels; at most 512 are supported"},
      {"AIFF above 10 MHz", with_rate(aiff, 10000001), "malformed audio: AIFF sample rate 10000001 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode_audio_file(c.file, std::nullopt);
    if (c.error == nullptr) {
      EXPECT_TRUE(d) << d.error().message();
    } else {
      // An assertion, since error() may be read only when decoding failed; it ends the whole test,
      // leaving later cases unrun.
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}
}  // namespace decode_test
