#include <gtest/gtest.h>

#include <string>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"

using namespace ostrel::audio_io;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

namespace {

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
  const Bytes id3_flac = cat(b(std::string("ID3\x04\0\0\0\0\0\x02", 10)), cat(Bytes(2, 0), b("fLaC")));
  const Bytes id3_long = b(std::string("ID3\x04\0\0\0\0\x7F\x7F", 10) + "xxxx");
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
  DecodedAudio a{{{0.5f, -0.25f, 0.0f}, {0.0f, 0.125f, -1.0f}}, 22050};
  auto wav = write_wav(a, SampleEncoding::Int16, false, std::nullopt);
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
  auto text = decode_audio_file(b(std::string(300, 'z')), "WAV");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "unsupported audio: no container reader recognises the file");
  // A truncated WAV decodes the frames that are there.
  Bytes cut = *wav;
  cut.resize(cut.size() - 4);
  auto partial = decode_audio_file(cut, std::nullopt);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->info.frames, 2u);
}
