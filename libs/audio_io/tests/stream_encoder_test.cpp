/*
 * Checks the streaming writers for WAV, AIFF and FLAC, from opening on a sink through write_frames
 * to finish, which consumes the encoder and hands the sink back. The main rule is that pieces
 * written one after another give the same bytes as the one-call encoders. Other tests pin header
 * sizes, pad bytes, frame limits and the state after a failed write. The last two write real files
 * in a temporary directory, also through write_file_synced.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "ostrel/audio_io/aiff.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/audio_io/stream_encoder.hpp"
#include "ostrel/audio_io/wav.hpp"
#include "test_util.hpp"

namespace stream_encoder_test {

using namespace ostrel::audio_io;
using audio_test::Bytes;

namespace {

// Counts the FLAC frames after the 42 header bytes by their sync codes and
// block sizes (the frames here are long enough that this is unambiguous).
std::vector<unsigned> flac_block_sizes(const Bytes& f) {
  // FF F8 is the sync of a fixed-block frame, the 7 says that the block size minus 1 follows as 16
  // bits, and the 0x08 means 16-bit samples, so other depths aren't counted. A block of 1808 is
  // stored as 07 0F.
  std::vector<unsigned> sizes;
  for (std::size_t i = 42; i + 7 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == 0xF8 && (f[i + 2] >> 4) == 7 && (f[i + 3] & 0x0F) == 0x08) {
      // The frame number before the size is coded like UTF-8: one byte below 128, and two are
      // assumed from there on, which holds up to 2047. The furthest byte read is i + 7, which the
      // loop bound covers.
      std::size_t num_len = f[i + 4] < 0x80 ? 1 : 2;
      sizes.push_back(((f[i + 4 + num_len] << 8) | f[i + 5 + num_len]) + 1u);
    }
  return sizes;
}

}  // namespace

TEST(StreamEncoder, PiecesEqualTheWholeFile) {
  auto audio = audio_test::test_signal(2, 1000, 48000);
  for (auto kind : {FileFormat::Wav, FileFormat::Aiff, FileFormat::Flac}) {
    EncodeOptions o;
    o.format = kind;
    o.encoding = SampleEncoding::Int16;
    o.dither = true;
    auto whole = encode_audio_file(audio, o);
    ASSERT_TRUE(whole) << whole.error().message();
    auto enc = open_stream_encoder(AudioSink::memory(), o, 2, 48000);
    ASSERT_TRUE(enc);
    for (std::size_t at = 0; at < 1000; at += 100) {
      std::vector<std::span<const float>> piece = {std::span(audio.channels[0]).subspan(at, 100),
                                                   std::span(audio.channels[1]).subspan(at, 100)};
      // Dither is on, so each channel's random state must carry on from piece to piece; a restart
      // every 100 frames would change the samples. FLAC also has to gather the pieces, since 1000
      // frames are fewer than one 4096-frame block.
      ASSERT_TRUE(enc->write_frames(piece, 100));
    }
    auto sink = std::move(*enc).finish();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->take_bytes(), *whole) << format_name(kind);
  }
}

TEST(StreamEncoder, PadBytesAndShortestChannel) {
  DecodedAudio mono{{std::vector<float>(3, 0.1f)}, 48000};
  auto w3 = write_wav(mono, SampleEncoding::Int24, false, std::nullopt);
  auto a3 = write_aiff(mono, SampleEncoding::Int24, false);
  // 3 frames of 3 bytes are 9 bytes, an odd chunk, so one zero byte follows. With a fourth frame
  // the data is 12 bytes and gets no pad.
  EXPECT_EQ(w3->size(), 104u + 9 + 1);
  EXPECT_EQ(w3->back(), 0);
  EXPECT_EQ(a3->size(), 54u + 9 + 1);
  mono.channels[0].push_back(0.1f);
  EXPECT_EQ(write_wav(mono, SampleEncoding::Int24, false, std::nullopt)->size(), 104u + 12);
  // 8-bit mono with 3 frames is padded too.
  DecodedAudio m8{{std::vector<float>(3, 0.0f)}, 8000};
  EXPECT_EQ(write_wav(m8, SampleEncoding::Int8, false, std::nullopt)->size(), 80u + 3 + 1);
  DecodedAudio uneven{{std::vector<float>(100), std::vector<float>(90)}, 44100};
  auto r = read_wav(*write_wav(uneven, SampleEncoding::Int16, false, std::nullopt));
  EXPECT_EQ(std::get<PcmFile>(*r).info.frames, 90u);
}

TEST(StreamEncoder, FlacFramesAndEmptyStream) {
  auto audio = audio_test::test_signal(2, 10000, 44100);
  auto f = write_flac(audio, SampleEncoding::Int16, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(flac_block_sizes(*f), (std::vector<unsigned>{4096, 4096, 1808}));
  // STREAMINFO starts at byte 8, and its total sample count has 36 bits: the low half of byte 13,
  // then bytes 14 to 17. 10000 is 00 00 27 10, so the top four bits are 0.
  EXPECT_EQ((*f)[8 + 13] & 0x0F, 0);
  EXPECT_EQ(((*f)[8 + 14] << 24 | (*f)[8 + 15] << 16 | (*f)[8 + 16] << 8 | (*f)[8 + 17]), 10000);

  auto enc = StreamEncoder::new_flac(AudioSink::memory(), 2, 44100, SampleEncoding::Int16, false);
  auto empty = std::move(*enc).finish();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes().size(), 42u);
}

TEST(StreamEncoder, HeaderAtTheSinkPosition) {
  // The sink already holds 3 bytes and stands after them. Header positions must count from there,
  // or sizes filled in later would land 3 bytes too early.
  auto sink = AudioSink::memory(Bytes{'x', 'y', 'z'}, 3);
  auto enc = StreamEncoder::new_wav(std::move(sink), 1, 8000, SampleEncoding::Int16, false, {}, {});
  ASSERT_TRUE(enc);
  std::vector<float> s(5, 0.5f);
  ASSERT_TRUE(enc->write_frames({s}, 5));
  auto out = std::move(*enc).finish()->take_bytes();
  ASSERT_EQ(out.size(), 3u + 80 + 10);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 7), "xyzRIFF");
  auto r = read_wav(std::span(out).subspan(3));
  EXPECT_EQ(std::get<PcmFile>(*r).info.frames, 5u);
}

TEST(StreamEncoder, LimitsLeaveTheWriterUsable) {
  auto enc = StreamEncoder::new_aiff(AudioSink::memory(), 1, 8000, SampleEncoding::Int16, false);
  std::vector<float> s(10, 0.0f);
  ASSERT_TRUE(enc->write_frames({s}, 10));
  // The count is tested against the format's limit first, so a claim of 2^32 frames over a
  // 10-sample span is refused without reading past it. The encoder isn't marked failed, and finish
  // still gives the 10 frames.
  auto err = enc->write_frames({s}, 1ull << 32);
  EXPECT_EQ(err.error().message(), "audio too large: too many frames for AIFF");
  EXPECT_FALSE(enc->failed());
  EXPECT_EQ(std::get<PcmFile>(*read_aiff(std::move(*enc).finish()->take_bytes())).info.frames, 10u);
}

TEST(StreamEncoder, FlacRoomAndUnsupportedFormats) {
  auto enc = StreamEncoder::new_flac(AudioSink::memory(), 1, 8000, SampleEncoding::Int16, false);
  EXPECT_TRUE(check_stream_room(*enc, (1ull << 36) - 1));
  EXPECT_EQ(check_stream_room(*enc, 1ull << 36).error().message(), "audio too large: too many frames for FLAC");
  EXPECT_EQ(check_stream_room(*enc, UINT64_MAX).error().message(), "audio too large: too many frames for FLAC");
  auto wav = StreamEncoder::new_wav(AudioSink::memory(), 2, 8000, SampleEncoding::Int16, false, {}, {});
  // 2^62 frames of 4 bytes are 2^64, which would wrap to 0 in 64 bits and look like no data at
  // all, so the product needs an overflow check.
  EXPECT_EQ(check_stream_room(*wav, 1ull << 62).error().message(), "audio too large: data size overflow");

  EncodeOptions caf;
  caf.format = FileFormat::Caf;
  DecodedAudio a{{std::vector<float>(4)}, 8000};
  EXPECT_EQ(encode_audio_file(a, caf).error().message(), "unsupported audio: encoding Caf is not supported");
  EXPECT_EQ(open_stream_encoder(AudioSink::memory(), caf, 1, 8000).error().message(),
            "unsupported audio: encoding Caf is not supported");
  EXPECT_EQ(float_wav_header(0, 48000, 0).error().message(),
            "audio encode failed: a WAV needs channels and a sample rate");
  EXPECT_EQ(float_wav_header(2, 48000, 10)->size(), 116u);
  EXPECT_EQ(audio_format_from_name("..WAVE"), FileFormat::Wav);
  EXPECT_EQ(audio_format_from_name("aif"), FileFormat::Aiff);
  EXPECT_EQ(audio_format_from_name("FLAC"), FileFormat::Flac);
  EXPECT_EQ(audio_format_from_name("..."), std::nullopt);
  EXPECT_EQ(audio_format_from_name("mp3"), std::nullopt);
}

TEST(StreamEncoder, FailedWriteIsSticky) {
  auto sink = AudioSink::create_file("/dev/full");
  if (!sink) GTEST_SKIP() << "no /dev/full";
  auto enc = StreamEncoder::new_wav(std::move(*sink), 2, 48000, SampleEncoding::Int16, false, {}, {});
  ASSERT_TRUE(enc);
  // 40000 stereo frames of 16 bits are 160000 bytes, enough that the device's refusal must show in
  // the first write_frames. Writes to /dev/full fail with ENOSPC.
  std::vector<float> s(40000, 0.25f);
  std::vector<std::span<const float>> both = {s, s};
  auto first = enc->write_frames(both, 40000);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, AudioErrorKind::Io);
  EXPECT_EQ(first.error().os_code, ENOSPC);
  const std::string sticky =
      "audio encode failed: the stream encoder already failed on an earlier write; its output is incomplete";
  // Even one frame is refused now, and so is finish, so a caller who ignored the first error can't
  // take the output for a complete file.
  EXPECT_EQ(enc->write_frames(both, 1).error().message(), sticky);
  EXPECT_EQ(std::move(*enc).finish().error().message(), sticky);
}

TEST(StreamEncoder, FileSinkWritesAFinishedFile) {
  audio_test::TempDir dir;
  auto sink = AudioSink::create_file(dir / "x.wav");
  ASSERT_TRUE(sink);
  EncodeOptions o;
  o.encoding = SampleEncoding::Float32;
  auto enc = open_stream_encoder(std::move(*sink), o, 2, 48000, 0x3);
  auto audio = audio_test::test_signal(2, 70000, 48000);
  ASSERT_TRUE(enc->write_frames(audio.channels, 70000));
  ASSERT_TRUE(std::move(*enc).finish());
  auto bytes = audio_test::read_bytes(dir / "x.wav");
  EXPECT_EQ(bytes, *write_wav(audio, SampleEncoding::Float32, false, std::nullopt));
  Bytes small = {1, 2, 3};
  ASSERT_TRUE(write_file_synced(dir / "s.bin", small));
  EXPECT_EQ(audio_test::read_bytes(dir / "s.bin"), small);
  EXPECT_FALSE(write_file_synced(dir / "missing" / "s.bin", small));
}

// The ways callers make their synced files: only a new one, never through a
// link; a check on the open file that stops the write; the permissions.
TEST(StreamEncoder, SyncedWritesOfNewFilesAndTheirChecks) {
  audio_test::TempDir dir;
  const Bytes old_bytes = {9, 9}, bytes = {1, 2, 3};
  std::filesystem::create_directories(dir / "d");
  auto write_file = [](const std::filesystem::path& p, const Bytes& b) { ASSERT_TRUE(write_file_synced(p, b)); };
  write_file(dir / "taken.bin", old_bytes);
  write_file(dir / "target.bin", old_bytes);
  std::filesystem::create_symlink(dir / "target.bin", dir / "link.bin");

  SyncedWrite fresh;
  fresh.create_new = true;
  // The link gives EEXIST too: an exclusive create doesn't follow it, so target.bin keeps its old
  // bytes.
  for (const char* name : {"taken.bin", "link.bin"}) {
    auto w = write_file_synced(dir / name, bytes, fresh);
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().value(), EEXIST) << name;
  }
  EXPECT_EQ(audio_test::read_bytes(dir / "taken.bin"), old_bytes);
  EXPECT_EQ(audio_test::read_bytes(dir / "target.bin"), old_bytes);

  // The check runs on the open file before anything is written.
  bool saw_file = false;
  SyncedWrite refused = fresh;
  refused.opened = [&](int fd) {
    struct stat st {};
    saw_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    // A non-zero errno value from the check stops the write and comes back as the caller's error.
    // The file is already open by then, but none of the data reaches it.
    return EACCES;
  };
  auto w = write_file_synced(dir / "refused.bin", bytes, refused);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().value(), EACCES);
  EXPECT_TRUE(saw_file);
  EXPECT_TRUE(audio_test::read_bytes(dir / "refused.bin").empty());

  SyncedWrite private_file = fresh;
  private_file.mode = 0600;
  ASSERT_TRUE(write_file_synced(dir / "private.bin", bytes, private_file));
  EXPECT_EQ(audio_test::read_bytes(dir / "private.bin"), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private.bin").c_str(), &st), 0);
  // The mask 0777 drops the file type bits. Usual umasks such as 022 take nothing from 0600, so
  // the mode comes out exactly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
}  // namespace stream_encoder_test
