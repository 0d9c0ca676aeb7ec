// Audio the program holds in memory, written to files by the exports and
// saves: the bytes the whole-file encoder makes of the same audio, streamed
// without an encoded copy, and renders held from the memory for audio.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audio_memory_room.hpp"
#include "media_oracle.hpp"
#include "noise_audio.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/engine/clip_groups.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/rendered_audio.hpp"
#include "ostrel/engine/session_save.hpp"
#include "ostrel/engine/source_wav.hpp"
#include "ostrel/test_support/child_watch.hpp"

namespace ostrel::engine {
namespace audio_exports_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;

audio_io::EncodeOptions wav(audio_io::SampleEncoding encoding) {
  audio_io::EncodeOptions o;
  o.format = audio_io::FileFormat::Wav;
  o.encoding = encoding;
  o.dither = false;
  return o;
}

// One track playing one clip ("Clip", id 100) of the unsaved source "Src".
struct OneClip {
  model::Session s = model::default_session();
  std::uint64_t source = 0;
  static constexpr std::uint64_t kClip = 100;

  explicit OneClip(audio_io::DecodedAudio audio) {
    const std::size_t frames = audio.frames();
    const auto layout =
        audio.channels.size() == 1 ? model::ChannelFormat::Layout::Mono : model::ChannelFormat::Layout::Stereo;
    const std::uint64_t track = *s.add_track(model::TrackKind::Audio, layout, "T");
    source = *store_rendered_audio(s, "Src", std::move(audio), std::nullopt, model::FileFormat::Wav);
    model::Clip c;
    c.id = kClip;
    c.name = "Clip";
    c.length = static_cast<std::int64_t>(frames);
    c.content = model::AudioContent{source, 0};
    s.track_by_id(track)->active()->clips.push_back(c);
    s.next_id = std::max<std::uint64_t>(s.next_id, kClip + 1);
  }
  const audio_io::DecodedAudio& audio() const { return s.source_audio.at(source)->audio; }
};

// The render a clip export hears: the source's audio as it is.
ClipRenderer plays(const audio_io::DecodedAudio& audio) {
  return [&audio](const model::Session&, std::uint64_t, std::int64_t, std::int64_t) {
    return tl::expected<ChannelBuffers, CommandError>(audio.channels);
  };
}

struct Exporter {
  const char* name;
  audio_io::SampleEncoding encoding;
  const char* codec;  // as ffprobe names it
  // Writes the clip's audio below `dir`; the file written, or the error.
  std::function<tl::expected<fs::path, std::string>(const OneClip&, const fs::path& dir)> run;
};

const std::vector<Exporter>& exporters() {
  static const std::vector<Exporter> table = {
      {"clip group export", audio_io::SampleEncoding::Float32, "pcm_f32le",
       [](const OneClip& f, const fs::path& dir) -> tl::expected<fs::path, std::string> {
         Engine engine(f.s);
         auto n = export_clip_groups(engine, (dir / "g").string(), std::vector<std::uint64_t>{OneClip::kClip});
         if (!n) return tl::unexpected(n.error().text());
         return dir / fmt::format("g Audio/Src_{}.wav", f.source);
       }},
      {"clip export", audio_io::SampleEncoding::Int24, "pcm_s24le",
       [](const OneClip& f, const fs::path& dir) -> tl::expected<fs::path, std::string> {
         auto n = export_clips(f.s, std::vector<std::uint64_t>{OneClip::kClip}, dir / "clips", plays(f.audio()));
         if (!n) return tl::unexpected(n.error().text());
         return dir / "clips/Clip.wav";
       }},
      {"session save", audio_io::SampleEncoding::Float32, "pcm_f32le",
       [](const OneClip& f, const fs::path& dir) -> tl::expected<fs::path, std::string> {
         auto saved = save_session_file(f.s, dir / "S/s.ostp");
         if (!saved) return tl::unexpected(saved.error().text());
         return dir / "S/Audio Files/Src.wav";
       }},
  };
  return table;
}

// Each exporter writes the bytes the whole-file encoder makes of the same
// audio (odd lengths: a 24-bit mono file ends in a pad byte; more frames than
// one block of the writer and one buffer of the file), and outside readers
// take them for what they are.
TEST(AudioExports, FilesAreTheWholeEncodersBytesAndReadBack) {
  const bool sox = test::have_oracle_tool("soxi");
  const bool ffprobe = test::have_oracle_tool("ffprobe");
  for (const auto& [channels, frames] : {std::pair<std::size_t, std::size_t>{1, 70001}, {2, 65537}}) {
    const OneClip f(noise_audio(channels, frames, unsigned(channels)));
    for (const Exporter& e : exporters()) {
      SCOPED_TRACE(fmt::format("{}, {} channel(s)", e.name, channels));
      TempDir dir;
      auto file = e.run(f, dir.path());
      ASSERT_TRUE(file) << file.error();
      const auto expected = audio_io::encode_audio_file(f.audio(), wav(e.encoding));
      ASSERT_TRUE(expected);
      EXPECT_TRUE(test::read_bytes(*file) == *expected) << *file;
      if (sox) {
        const auto r = run("soxi -c " + q(*file) + " && soxi -s " + q(*file) + " && soxi -r " + q(*file) +
                           " && soxi -b " + q(*file));
        const unsigned bits = e.encoding == audio_io::SampleEncoding::Int24 ? 24 : 32;
        EXPECT_EQ(r.out, fmt::format("{}\n{}\n48000\n{}\n", channels, frames, bits));
      }
      if (ffprobe) {
        auto st = probe_stream(*file);
        ASSERT_TRUE(st);
        EXPECT_EQ((*st)["codec_name"], e.codec);
        EXPECT_EQ((*st)["duration_ts"], frames);
      }
    }
  }
}

// The streamed write keeps the checked write's rules and errors: an existing
// longer file is replaced whole, a FIFO or a link is refused without being
// touched, audio the format cannot hold is refused before the file is
// emptied, and a write the system cuts short names the file and the
// system's error.
TEST(AudioExports, StreamedWritesRefuseWhatTheCheckedWriteRefuses) {
  TempDir dir;
  const audio_io::DecodedAudio audio = noise_audio(2, 30000, 4);
  const auto options = wav(audio_io::SampleEncoding::Int24);
  const auto whole = *audio_io::encode_audio_file(audio, options);

  const fs::path longer = dir / "longer.wav";
  test::write_bytes(longer, std::vector<std::uint8_t>(whole.size() * 2, 0x55));
  ASSERT_TRUE(write_audio_file_checked(longer, audio, options));
  EXPECT_TRUE(test::read_bytes(longer) == whole);

  const fs::path fifo = dir / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(write_audio_file_checked(fifo, audio, options).error().text(), fifo.string() + ": not a regular file");
  fs::create_symlink(longer, dir / "link.wav");
  EXPECT_FALSE(write_audio_file_checked(dir / "link.wav", audio, options));
  EXPECT_TRUE(test::read_bytes(longer) == whole);

  audio_io::DecodedAudio no_rate = audio;
  no_rate.sample_rate = 0;
  const auto refused = write_audio_file_checked(longer, no_rate, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), audio_io::encode_audio_file(no_rate, options).error().message());
  EXPECT_TRUE(test::read_bytes(longer) == whole);

  // A file size limit of 64 KiB stops the write part of the way.
  const auto report = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto w = write_audio_file_checked(dir / "cut.wav", audio, options);
    return w ? std::string("written") : w.error().text();
  });
  ASSERT_TRUE(report.finished);
  EXPECT_EQ(report.result, (dir / "cut.wav").string() + ": File too large (os error 27)");
}

// 32 MiB of audio (two channels of 4 Mi frames and a short last block),
// exported in a child whose peak resident memory is measured: the file is
// streamed from the audio the session (or the render) holds, never encoded
// whole beside it.
TEST(AudioExports, WritingHoldsNoEncodedCopyOfTheAudio) {
  constexpr std::size_t kFrames = (std::size_t{4} << 20) + 1000;
  const OneClip f(noise_audio(2, kFrames, 9));
  const std::uint64_t audio_kib = kFrames * 2 * sizeof(float) / 1024;
  for (const Exporter& e : exporters()) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    const auto report = test::run_in_child([&] {
      auto file = e.run(f, dir.path());
      return file ? std::string("ok") : file.error();
    });
    ASSERT_TRUE(report.finished);
    EXPECT_EQ(report.result, "ok");
    // A clip export renders the clip first: that copy is the export's own.
    const std::uint64_t render_kib = std::string_view(e.name) == "clip export" ? audio_kib : 0;
    EXPECT_LT(report.peak_growth_kib, render_kib + 8 * 1024 + test::kSanitizerHeldBackKib) << "peak resident growth in KiB";
  }
}

// A clip export's render is held from the memory for audio: one that does
// not fit is refused before it renders or writes, with the budget's text.
TEST(AudioExports, ClipExportRendersInsideTheMemoryForAudio) {
  TempDir dir;
  // Ten seconds of stereo: 4 MiB as the budget counts samples.
  constexpr std::size_t kFrames = 480000;
  const OneClip f(noise_audio(2, kFrames, 3));
  bool rendered = false;
  const ClipRenderer render = [&](const model::Session& s, std::uint64_t t, std::int64_t a, std::int64_t b) {
    rendered = true;
    return plays(f.audio())(s, t, a, b);
  };
  {
    AudioMemoryRoom room(audio_io::held_audio_bytes(2 * kFrames) - 1);
    auto refused = export_clips(f.s, std::vector<std::uint64_t>{OneClip::kClip}, dir / "out", render);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(
        "exporting `Clip` needs 4 MiB of memory for its samples; the program may hold "))
        << refused.error().text();
    EXPECT_FALSE(rendered);
    EXPECT_FALSE(fs::exists(dir / "out/Clip.wav"));
  }
  AudioMemoryRoom room(audio_io::held_audio_bytes(2 * kFrames));
  auto written = export_clips(f.s, std::vector<std::uint64_t>{OneClip::kClip}, dir / "out", render);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, 1u);
}

}  // namespace
}  // namespace audio_exports_test
}  // namespace ostrel::engine
