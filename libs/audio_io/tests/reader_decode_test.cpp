// Decoding through a positional reader must agree with decoding the same
// bytes held in memory: the same audio, and the same refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::audio_io {
namespace reader_decode_test {
namespace {

using ostrel::test::TempDir;

struct Reads {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

PositionalReader reader_of(const std::vector<std::uint8_t>& bytes, Reads* reads = nullptr,
                           std::uint64_t fail_from = ~std::uint64_t{0}) {
  PositionalReader r;
  r.size = bytes.size();
  r.read_at = [&bytes, reads, fail_from](std::uint64_t offset,
                                         std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return tl::unexpected(std::string("past the end"));
    if (offset + out.size() > fail_from) return tl::unexpected(std::string("Input/output error"));
    if (reads) {
      ++reads->calls;
      reads->bytes += out.size();
    }
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return {};
  };
  return r;
}

std::string outcome(const tl::expected<DecodedFile, AudioError>& d) {
  if (!d) return d.error().message();
  return std::to_string(d->audio.channels.size()) + "x" + std::to_string(d->audio.frames()) + "@" +
         std::to_string(d->audio.sample_rate);
}

TEST(ReaderDecode, AgreesWithTheWholeFileDecode) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const std::string src = "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=1 -ac 2 ";
  struct Case {
    const char* file;
    std::string codec;
  };
  const std::vector<Case> cases = {
      {"a.m4a", "-c:a aac"},       {"b.m4a", "-c:a alac"},      {"c.caf", "-c:a pcm_s16be"}, {"d.flac", "-c:a flac"},
      {"e.wav", "-c:a pcm_s24le"}, {"f.mkv", "-c:a pcm_s16le"}, {"g.mp3", "-c:a libmp3lame"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(
        test::run("ffmpeg -nostdin -y -v error " + src + c.codec + " " + test::shell_quote((dir / c.file).string()))
            .ok());
    const auto bytes = test::read_bytes(dir / c.file);
    auto whole = decode_audio_file(bytes, std::nullopt);
    auto paged = decode_audio_reader(reader_of(bytes), std::nullopt);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE(paged) << paged.error().message();
    EXPECT_EQ(paged->audio, whole->audio);
    EXPECT_EQ(paged->info.channels, whole->info.channels);
    EXPECT_EQ(paged->info.sample_rate, whole->info.sample_rate);

    // WAV in memory goes to our own reader, not to the library.
    if (std::string(c.file) == "e.wav") continue;
    // Damaged forms are refused alike: a cut file, and one declared size
    // raised past the end (an MP4 sample count, a CAF chunk size).
    auto cut = bytes;
    cut.resize(cut.size() * 2 / 3);
    EXPECT_EQ(outcome(decode_audio_reader(reader_of(cut), std::nullopt)),
              outcome(decode_audio_file(cut, std::nullopt)));
    const std::string text(bytes.begin(), bytes.end());
    for (const char* tag : {"stsz", "data"}) {
      auto at = text.find(tag);
      if (at == std::string::npos || at + 16 > bytes.size()) continue;
      auto bad = bytes;
      const std::size_t field = std::string(tag) == "stsz" ? at + 12 : at + 4;
      for (int k = 0; k < 4; ++k) bad[field + k] = 0x7F;
      EXPECT_EQ(outcome(decode_audio_reader(reader_of(bad), std::nullopt)),
                outcome(decode_audio_file(bad, std::nullopt)))
          << tag;
    }
  }
}

// PCM WAV and AIFF go from the file into the channels a block at a time:
// the samples, also of a file cut short, come out as the whole-file decode
// gives them.
TEST(ReaderDecode, PcmFilesReadByPositionAgreeWithTheWholeFile) {
  OSTREL_REQUIRE_TOOL("sox");
  TempDir dir;
  for (const char* file : {"a.wav", "b.aiff", "c.wav"}) {
    SCOPED_TRACE(file);
    const std::string encoding = std::string(file) == "c.wav" ? "-e floating-point -b 32" : "-b 24";
    ASSERT_TRUE(test::run("sox -n -r 44100 -c 3 " + encoding + " " + test::shell_quote((dir / file).string()) +
                          " synth 1.5 sine 300 sine 500 noise")
                    .ok());
    const auto bytes = test::read_bytes(dir / file);
    for (const std::size_t keep : {bytes.size(), bytes.size() * 2 / 3 + 1}) {
      const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      auto whole = decode_audio_file(cut, std::nullopt);
      auto paged = decode_audio_reader(reader_of(cut), std::nullopt);
      ASSERT_TRUE(whole) << whole.error().message();
      ASSERT_TRUE(paged) << paged.error().message();
      EXPECT_EQ(paged->audio, whole->audio) << keep << " bytes";
      EXPECT_EQ(paged->info.frames, whole->info.frames);
      EXPECT_EQ(paged->audio.sample_rate, 44100u);
    }
  }
}

TEST(ReaderDecode, MovieSoundReadsLittleOfThePictures) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const auto file = dir / "movie.mov";
  // Noisy pictures, so that each is larger than the library reads past
  // instead of seeking over.
  ASSERT_TRUE(test::run("ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=1280x720:rate=10:duration=4 "
                        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -vf noise=alls=60:allf=t "
                        "-c:v mjpeg -q:v 2 -c:a pcm_s16le -shortest " +
                        test::shell_quote(file.string()))
                  .ok());
  const auto bytes = test::read_bytes(file);
  Reads reads;
  auto paged = decode_audio_reader(reader_of(bytes, &reads), "mov");
  ASSERT_TRUE(paged) << paged.error().message();
  EXPECT_EQ(paged->audio, decode_audio_file(bytes, "mov")->audio);
  // The pictures are most of the file; the sound is 384 KB of it.
  EXPECT_LT(reads.bytes, bytes.size() / 2) << reads.bytes << " of " << bytes.size();

  auto failing = decode_audio_reader(reader_of(bytes, nullptr, bytes.size() / 2), "mov");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind, AudioErrorKind::Io);
  EXPECT_EQ(failing.error().detail, "Input/output error");
}

}  // namespace
}  // namespace reader_decode_test
}  // namespace ostrel::audio_io
