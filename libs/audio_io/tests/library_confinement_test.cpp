// An imported file stays one file: whatever it says, the decoding library
// opens no socket, reads no other file (not even one named relative to the
// working folder) and never waits on a FIFO. Each decode runs in a child
// process watched from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "ostrel/audio_io/decode.hpp"
#include "ostrel/audio_io/encode.hpp"
#include "ostrel/test_support/child_watch.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::audio_io {
namespace library_confinement_test {
namespace {

using ostrel::test::TempDir;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

PositionalReader reader_of(const std::vector<std::uint8_t>& bytes) {
  PositionalReader r;
  r.size = bytes.size();
  r.read_at = [&bytes](std::uint64_t offset, std::span<std::uint8_t> out) -> tl::expected<void, std::string> {
    if (offset > bytes.size() || out.size() > bytes.size() - offset) return tl::unexpected(std::string("past the end"));
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return {};
  };
  return r;
}

std::string outcome(const tl::expected<DecodedFile, AudioError>& d) {
  if (!d) return d.error().message();
  return "decoded " + std::to_string(d->audio.frames()) + " frames";
}

// A folder holding a real WAV file (what a playlist would pull in), a second
// one above it, and a FIFO, all watched while the child decodes.
struct Bait {
  TempDir root;
  std::filesystem::path dir = root / "media";
  // Below the range the system hands out for outgoing connections (32768 on
  // by default), so no other test's client socket can show up as this port,
  // and free when the watch starts.
  std::uint16_t port = free_port();

  static std::uint16_t free_port() {
    for (int i = 0; i < 10000; ++i) {
      const auto p = std::uint16_t(20000 + (::getpid() + i) % 10000);
      if (!test::child_watch_detail::port_in_tables(p)) return p;
    }
    return 0;
  }

  Bait() {
    std::filesystem::create_directory(dir);
    DecodedAudio a;
    a.sample_rate = 8000;
    a.channels.assign(1, std::vector<float>(800, 0.25f));
    const auto wav = *encode_audio_file(a, EncodeOptions{});
    test::write_bytes(dir / "sentinel.wav", wav);
    test::write_bytes(root / "secret.wav", wav);
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST(LibraryConfinement, FilesNamingOtherResourcesAreRefusedUnopened) {
  Bait bait;
  const std::string sentinel = bait.path("sentinel.wav");
  const std::string hls_head = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n";
  const std::string refused = "not an audio or movie format that can be imported";
  struct Case {
    const char* what;
    const char* name;  // the file name the import sees
    std::string text;
    const char* format;  // the library's name for it, in the message
  };
  const std::vector<Case> cases = {
      {"SDP naming a UDP port", "song.mp3",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio " + std::to_string(bait.port) +
           " RTP/AVP 0\n",
       "sdp"},
      {"concat naming a file beside it", "song.mp3", "ffconcat version 1.0\nfile sentinel.wav\n", "concat"},
      {"concat naming a file above it", "a.wav", "ffconcat version 1.0\nfile ../secret.wav\n", "concat"},
      {"concat naming a file: URL", "a.flac", "ffconcat version 1.0\nfile 'file:" + sentinel + "'\n", "concat"},
      {"concat naming a FIFO", "song.mp3", "ffconcat version 1.0\nfile fifo\n", "concat"},
      {"HLS playlist", "song.m4a", hls_head + "sentinel.wav\n#EXT-X-ENDLIST\n", "hls"},
      {"HLS playlist with a file: URL", "song.ogg", hls_head + "file:" + sentinel + "\n#EXT-X-ENDLIST\n", "hls"},
      {"HLS playlist with a subfile: URL", "song", hls_head + "subfile,,start,0,end,0,,:" + sentinel +
                                                  "\n#EXT-X-ENDLIST\n", "hls"},
      {"HLS playlist naming a FIFO", "song.caf", hls_head + bait.path("fifo") + "\n#EXT-X-ENDLIST\n", "hls"},
      {"DASH manifest", "song.mp3",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" mediaPresentationDuration=\"PT1S\" "
       "minBufferTime=\"PT1S\"><Period><AdaptationSet mimeType=\"audio/wav\"><Representation id=\"a\" "
       "bandwidth=\"64000\"><BaseURL>file:" + sentinel + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n",
       "dash"},
  };
  ASSERT_FALSE(test::process_has_socket());
  ASSERT_NE(bait.port, 0) << "no free port to watch";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = bytes_of(c.text);
    const std::string ext = std::filesystem::path(c.name).extension().string();
    const std::optional<std::string_view> hint =
        ext.empty() ? std::nullopt : std::optional<std::string_view>(std::string_view(ext).substr(1));
    test::ChildWatch watch;
    watch.folders = {bait.root.path(), bait.dir};
    watch.port = bait.port;
    watch.working_folder = bait.dir;  // where a relative name would resolve
    watch.deadline = std::chrono::seconds(10);
    const auto report = test::run_in_child(
        [&] { return outcome(decode_audio_file(bytes, hint)) + "\n" + outcome(decode_audio_reader(reader_of(bytes), hint)); },
        watch);
    EXPECT_TRUE(report.finished) << "the decode did not return within 10 s";
    EXPECT_FALSE(report.socket_seen);
    EXPECT_FALSE(report.port_seen);
    EXPECT_TRUE(report.opened.empty()) << *report.opened.begin();
    const std::string expected = "unsupported audio: the file is ";
    const std::size_t split = report.result.find('\n');
    for (const std::string& line : {report.result.substr(0, split), report.result.substr(split + 1)}) {
      EXPECT_TRUE(line.starts_with(expected)) << line;
      EXPECT_TRUE(line.ends_with(std::string("(") + c.format + "), " + refused)) << line;
    }
  }
  // The refusal names what the library took the file for.
  EXPECT_EQ(decode_audio_file(bytes_of(cases[0].text), "mp3").error().message(),
            "unsupported audio: the file is SDP (sdp), " + refused);
}

// The decoders are limited too: an allowed container carrying a codec that
// imports do not take is refused by name, and the ones they take still work.
TEST(LibraryConfinement, OnlyTheImportCodecsDecode) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const std::string src = "ffmpeg -nostdin -y -v error -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 ";
  struct Case {
    const char* file;
    const char* codec;
    const char* expect;
  };
  const Case cases[] = {
      {"ac3.mka", "-c:a ac3", "unsupported audio: ac3 audio cannot be imported"},
      {"speech.mka", "-c:a wmav2", "unsupported audio: wmav2 audio cannot be imported"},
      {"vorbis.mka", "-c:a libvorbis", "decoded"},
      {"opus.webm", "-c:a libopus", "decoded"},
      {"adpcm.caf", "-c:a adpcm_ima_qt", "decoded"},
      {"aac.mp4", "-c:a aac", "decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    ASSERT_TRUE(test::run(src + c.codec + " " + test::shell_quote(path.string())).ok());
    const auto bytes = test::read_bytes(path);
    EXPECT_TRUE(outcome(decode_audio_file(bytes, std::nullopt)).starts_with(c.expect));
    EXPECT_TRUE(outcome(decode_audio_reader(reader_of(bytes), std::nullopt)).starts_with(c.expect));
  }
}

}  // namespace
}  // namespace library_confinement_test
}  // namespace ostrel::audio_io
