// The block reader must give what the whole-file decode gives, sample for
// sample, whatever the block size; and refuse what it does not read itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/pcm_reader.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"
#include "test_util.hpp"

namespace ostrel::audio_io {
namespace pcm_reader_test {
namespace {

using audio_test::Bytes;
using audio_test::TempDir;

// The callback keeps a reference to bytes, so the vector must outlive the reader and anything
// opened from it. With the default fail_from no read inside the file fails.
PositionalReader reader_of(const Bytes& bytes, std::uint64_t fail_from = ~std::uint64_t{0}) {
  PositionalReader r;
  r.size = bytes.size();
  r.read_at = [&bytes, fail_from](std::uint64_t offset, std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
    // The offset is tested first, so the subtraction cannot wrap, and no sum is formed that could
    // overflow.
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return tl::unexpected(std::string("past the end"));
    // A read may end exactly at fail_from but not beyond it: with 1000, ten bytes at 990 succeed
    // and eleven fail.
    if (offset + out.size() > fail_from) return tl::unexpected(std::string("Input/output error"));
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return {};
  };
  return r;
}

// Everything the reader gives, `block` frames at a time.
tl::expected<DecodedAudio, AudioError> read_all(PcmBlockReader& reader, std::size_t block) {
  DecodedAudio out;
  out.sample_rate = reader.info().sample_rate;
  out.channels.resize(reader.info().channels);
  std::vector<std::vector<float>> buf(reader.info().channels, std::vector<float>(block));
  // The spans point into buf and are reused for every call, so buf must not be resized inside the
  // loop.
  std::vector<std::span<float>> spans(buf.begin(), buf.end());
  for (;;) {
    auto n = reader.read(spans, block);
    if (!n) return tl::unexpected(n.error());
    // A count of zero marks the end of the audio; errors leave through the line above.
    if (*n == 0) return out;
    // Only the *n frames just read are copied, because the last block is usually short and the
    // rest of buf still holds older samples.
    for (std::size_t c = 0; c < buf.size(); ++c)
      out.channels[c].insert(out.channels[c].end(), buf[c].begin(), buf[c].begin() + std::ptrdiff_t(*n));
  }
}

// Checks one file at several block sizes against decode_audio_file. A failed ASSERT returns from
// this helper only, so the calling test carries on with its next file.
void expect_same_as_whole(const Bytes& bytes, const std::string& what) {
  SCOPED_TRACE(what);
  auto whole = decode_audio_file(bytes, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().message();
  // 1000 does not divide evenly into powers of two, and 1 << 20 frames is more than any file
  // passed here holds, so a single read covers all of it. The reader is opened anew for each size
  // to start at the first frame.
  for (std::size_t block : {std::size_t(1000), std::size_t(4096), std::size_t(1) << 20}) {
    auto reader = PcmBlockReader::open(reader_of(bytes));
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->info(), whole->info);
    EXPECT_EQ(reader->broadcast(), whole->broadcast);
    auto audio = read_all(*reader, block);
    ASSERT_TRUE(audio) << audio.error().message();
    // Bit patterns, so -0.0 and 0.0 count as different.
    ASSERT_EQ(audio->channels.size(), whole->audio.channels.size());
    for (std::size_t c = 0; c < audio->channels.size(); ++c) {
      // The lengths must match before memcmp, which reads the first channel's size from both
      // buffers.
      ASSERT_EQ(audio->channels[c].size(), whole->audio.channels[c].size());
      EXPECT_EQ(std::memcmp(audio->channels[c].data(), whole->audio.channels[c].data(), audio->channels[c].size() * 4), 0)
          << "channel " << c << ", block " << block;
    }
    EXPECT_EQ(reader->frames_left(), 0u);
  }
}

// Covers the plain integer and float codings of both containers, plus RF64 and a six-channel file.
// Each fixture is 0.7 s long, 30870 frames at 44100 Hz.
TEST(PcmBlockReader, AgreesWithTheWholeFileDecode) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  struct Case {
    const char* file;
    std::string args;
  };
  const std::string src = "-f lavfi -i aevalsrc='0.9*sin(2*PI*330*t)+0.1*(random(0)-0.5)|-sin(2*PI*50*t)':s=44100:d=0.7 ";
  const std::vector<Case> cases = {
      {"u8.wav", "-c:a pcm_u8"},       {"s16.wav", "-c:a pcm_s16le"},   {"s24.wav", "-c:a pcm_s24le"},
      {"s32.wav", "-c:a pcm_s32le"},   {"f32.wav", "-c:a pcm_f32le"},   {"f64.wav", "-c:a pcm_f64le"},
      {"rf64.wav", "-c:a pcm_s24le -rf64 always"},
      {"six.wav", "-c:a pcm_s16le -af pan='5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1'"},
      {"s16.aiff", "-c:a pcm_s16be"},  {"s24.aiff", "-c:a pcm_s24be"},  {"f32.aiff", "-c:a pcm_f32be"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.file;
    ASSERT_TRUE(test::run("ffmpeg -nostdin -y -v error " + src + c.args + " " + test::shell_quote(path.string())).ok())
        << c.file;
    expect_same_as_whole(test::read_bytes(path), c.file);
  }
}

TEST(PcmBlockReader, BroadcastInfoAndCutFiles) {
  // Our own writer's BWF, then the same file cut inside its data: the
  // frames that are there, as the whole-file decode finds them.
  auto audio = audio_test::test_signal(2, 5000, 48000);
  BroadcastInfo bext;
  bext.description = "take 3";
  bext.time_reference = 123456789;
  auto wav = write_wav(audio, SampleEncoding::Int24, false, bext);
  ASSERT_TRUE(wav);
  expect_same_as_whole(*wav, "bwf");
  Bytes cut = *wav;
  // A stereo 24-bit frame is 6 bytes and 1001 = 166 x 6 + 5, so the cut falls inside a frame while
  // the header still states the full length.
  cut.resize(cut.size() - 1001);
  expect_same_as_whole(cut, "cut wav");
  auto aiff = write_aiff(audio, SampleEncoding::Int16, false);
  ASSERT_TRUE(aiff);
  cut = *aiff;
  // Here a frame is 4 bytes and 777 = 194 x 4 + 1, so this cut splits a frame as well.
  cut.resize(cut.size() - 777);
  expect_same_as_whole(cut, "cut aiff");
}

TEST(PcmBlockReader, RefusesWhatItDoesNotReadAndReportsReadErrors) {
  auto audio = audio_test::test_signal(1, 3000, 44100);
  auto flac = write_flac(audio, SampleEncoding::Int16, false);
  ASSERT_TRUE(flac);
  auto r = PcmBlockReader::open(reader_of(*flac));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioErrorKind::Unsupported);
  // The magic alone, with no size or chunks after it, must be refused as unsupported and not
  // reported as a read error.
  const Bytes tiny = {'R', 'I', 'F', 'F'};
  r = PcmBlockReader::open(reader_of(tiny));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioErrorKind::Unsupported);

  // A compressed coding is left to the decoding library.
  auto wav = write_wav(audio, SampleEncoding::Int16, false, std::nullopt);
  ASSERT_TRUE(wav);
  Bytes alaw = *wav;
  // Building the string from iterators keeps the zero bytes of the header, so the search does not
  // stop at the first one.
  const std::size_t fmt_at = std::string(alaw.begin(), alaw.end()).find("fmt ");
  ASSERT_NE(fmt_at, std::string::npos);
  // The chunk's id and size take 8 bytes, so this is the low byte of the little-endian format tag.
  // 6 is A-law, and the rest of the header stays as written.
  alaw[fmt_at + 8] = 6;
  r = PcmBlockReader::open(reader_of(alaw));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AudioErrorKind::Unsupported);

  // A read that fails mid-file (past the header's cached page) is an error,
  // not silence or a short file.
  auto long_wav = write_wav(audio_test::test_signal(1, 100000, 44100), SampleEncoding::Int16, false, std::nullopt);
  ASSERT_TRUE(long_wav);
  // Only reads that touch the last 100 bytes fail, so opening still succeeds and the error comes
  // up while reading samples.
  r = PcmBlockReader::open(reader_of(*long_wav, long_wav->size() - 100));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<float> buf(1024);
  std::vector<std::span<float>> one{std::span<float>(buf)};
  tl::expected<std::uint64_t, AudioError> n = 0;
  // The loop below stops on an error as well as at the end, and the check on n after it tells the
  // two apart.
  std::uint64_t total = 0;
  while ((n = r->read(one, buf.size())) && *n > 0) total += *n;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "audio write failed: Input/output error");
  EXPECT_LT(total, 100000u);

  // Output spans shorter than the block, or missing channels: refused.
  r = PcmBlockReader::open(reader_of(*wav));
  ASSERT_TRUE(r);
  // This asks for 1025 frames with room for 1024, and the next call passes no channel at all.
  // Neither may use up any frames, so all 3000 are still left afterwards.
  EXPECT_FALSE(r->read(one, buf.size() + 1));
  EXPECT_FALSE(r->read({}, 10));
  EXPECT_EQ(r->frames_left(), 3000u);
}

TEST(PcmBlockReader, OpensFilesByPath) {
  TempDir dir;
  auto audio = audio_test::test_signal(2, 2000, 48000);
  auto wav = write_wav(audio, SampleEncoding::Float32, false, std::nullopt);
  ASSERT_TRUE(wav);
  audio_test::write_bytes(dir / "a.wav", *wav);
  auto r = PcmBlockReader::open_file(dir / "a.wav");
  ASSERT_TRUE(r) << r.error().message();
  auto got = read_all(*r, 300);
  ASSERT_TRUE(got);
  // Float32 stores the samples unquantized, so the result can be compared directly with the
  // original signal. At 300 frames a block, 2000 frames do not divide evenly and the end falls
  // inside a block.
  EXPECT_EQ(*got, audio);
  auto missing = PcmBlockReader::open_file(dir / "missing.wav");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an Io error, distinct from Unsupported, and its detail names
  // the path.
  EXPECT_EQ(missing.error().kind, AudioErrorKind::Io);
  EXPECT_NE(missing.error().detail.find("missing.wav"), std::string::npos);
}

}  // namespace
}  // namespace pcm_reader_test
}  // namespace ostrel::audio_io
