// FFmpeg is loaded by the first decode that needs it, not at start, and a
// library that cannot be loaded is an error naming it, never a crash.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_library.hpp"
#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"

namespace ffmpeg_library_test {

using namespace ostrel::audio_io;
using namespace ostrel::audio_io::detail;

namespace {

bool ffmpeg_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libavformat.so") != std::string::npos || line.find("/libavcodec.so") != std::string::npos ||
        line.find("/libavutil.so") != std::string::npos)
      return true;
  return false;
}

}  // namespace

TEST(FfmpegLibrary, ALibraryThatCannotBeLoadedIsNamedWithTheLoadersReason) {
  struct Case {
    FfmpegSonames names;
    std::string starts, ends;  // the loader's text may carry the library's full path
  };
  const std::string missing = ": cannot open shared object file: No such file or directory";
  const Case cases[] = {
      {{"libavutil.so.999", kFfmpegSonames.avcodec, kFfmpegSonames.avformat},
       "unsupported audio: the decoding library libavutil.so.999 (FFmpeg) cannot be loaded: libavutil.so.999",
       missing},
      {{kFfmpegSonames.avutil, "libavcodec.so.999", kFfmpegSonames.avformat},
       "unsupported audio: the decoding library libavcodec.so.999 (FFmpeg) cannot be loaded: libavcodec.so.999",
       missing},
      {{kFfmpegSonames.avutil, kFfmpegSonames.avcodec, "libavformat.so.999"},
       "unsupported audio: the decoding library libavformat.so.999 (FFmpeg) cannot be loaded: libavformat.so.999",
       missing},
      // A library that loads but lacks a function the decoder calls.
      {{kFfmpegSonames.avutil, kFfmpegSonames.avutil, kFfmpegSonames.avformat},
       std::string("unsupported audio: the decoding library ") + kFfmpegSonames.avutil +
           " (FFmpeg) has no av_codec_is_decoder: ",
       "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR) + ": undefined symbol: av_codec_is_decoder"},
  };
  for (const auto& c : cases) {
    auto lib = load_ffmpeg(c.names);
    ASSERT_FALSE(lib) << c.starts;
    EXPECT_EQ(lib.error().kind, AudioErrorKind::Unsupported);
    const std::string m = lib.error().message();
    EXPECT_EQ(m.rfind(c.starts, 0), 0u) << m;
    EXPECT_TRUE(m.size() >= c.ends.size() && m.compare(m.size() - c.ends.size(), c.ends.size(), c.ends) == 0) << m;
  }
  // The program's own names load, and every function resolves.
  auto lib = load_ffmpeg(kFfmpegSonames);
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_NE(lib->avformat_open_input, nullptr);
  EXPECT_NE(lib->av_strerror, nullptr);
}

// In a process of its own (the test program is re-run for it), so that no
// earlier test has loaded the library yet.
TEST(FfmpegLibrary, LoadedOnceByTheFirstDecodesThatNeedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DecodedAudio a;
        a.sample_rate = 44100;
        a.channels.assign(2, std::vector<float>(4410, 0.25f));
        EncodeOptions flac;
        flac.format = FileFormat::Flac;
        flac.encoding = SampleEncoding::Int16;
        const auto wav = *encode_audio_file(a, EncodeOptions{});
        const auto file = *encode_audio_file(a, flac);
        // Our own reader takes the WAV file: still nothing of FFmpeg.
        if (!decode_audio_file(wav) || ffmpeg_mapped()) std::_Exit(1);
        // FLAC goes to the library; the first decodes race to load it.
        std::vector<std::thread> threads;
        std::vector<int> frames(4, -1);
        for (std::size_t i = 0; i < frames.size(); ++i)
          threads.emplace_back([&, i] {
            if (auto d = decode_audio_file(file)) frames[i] = int(d->audio.frames());
          });
        for (auto& t : threads) t.join();
        for (int n : frames)
          if (n != 4410) std::_Exit(2);
        std::_Exit(ffmpeg_mapped() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace ffmpeg_library_test
