#include "ostrel/engine/movie_import.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <nlohmann/json.hpp>

#include "media_oracle.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/video_info.hpp"

namespace ostrel::engine {
namespace movie_import_test {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::engine::testing;
using ostrel::test::TempDir;

const std::string kPicture = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 ";
const std::string kSound = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";

double ratio(const std::string& r) {
  auto slash = r.find('/');
  return std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

// The `info` object against ffprobe's view of the video stream.
void expect_info_matches_ffprobe(const nlohmann::json& info, const fs::path& file) {
  auto v = probe_stream(file, "v:0");
  ASSERT_TRUE(v);
  EXPECT_EQ(info["width"], (*v)["width"]);
  EXPECT_EQ(info["height"], (*v)["height"]);
  EXPECT_EQ(info["codec"], (*v)["codec_name"]);
  EXPECT_EQ(info["frame_count"], std::stoull((*v)["nb_frames"].get<std::string>()));
  EXPECT_NEAR(info["frame_rate"].get<double>(), ratio((*v)["avg_frame_rate"]), 1e-6);
  EXPECT_NEAR(info["duration"].get<double>(), std::stod((*v)["duration"].get<std::string>()), 1e-3);
  const std::string sar = v->value("sample_aspect_ratio", std::string("1:1"));
  const double aspect = sar == "0:1" ? 1.0 : std::stod(sar.substr(0, sar.find(':'))) / std::stod(sar.substr(sar.find(':') + 1));
  EXPECT_NEAR(info["pixel_aspect"].get<double>(), aspect, 1e-9);
  EXPECT_EQ(info["has_audio"], probe_stream(file, "a:0").has_value());
}

struct MovieCase {
  const char* file;
  std::string make;
  const char* codec;
  const char* detail;
  bool decodable;
  bool sound;
  bool quicktime;
};

TEST(MovieImport, MoviesBecomeVideoAndAudioTracks) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  TempDir dir;
  const std::vector<MovieCase> cases = {
      {"movie.mp4", kPicture + kSound + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest", "h264", nullptr, true,
       true, false},
      {"clip.MOV", kPicture + kSound + "-c:v prores_ks -profile:v 2 -c:a pcm_s16le -shortest", "prores",
       "Apple ProRes 422", true, true, true},
      {"frames.mov", kPicture + "-c:v mjpeg -q:v 3", "mjpeg", "Motion JPEG", true, false, true},
      {"silent.mov", kPicture + "-c:v prores_ks", "prores", nullptr, true, false, true},
      {"hevc.mp4", kPicture + kSound + "-c:v libx265 -x265-params log-level=none -c:a aac -shortest", "hevc", "HEVC",
       false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir / c.file;
    ASSERT_TRUE(ffmpeg(c.make + " " + q(file)));
    Engine engine(model::default_session());
    auto result = import_movie(engine, file, 4800);
    ASSERT_TRUE(result) << result.error().text();
    const auto& video = (*result)["video"];
    ASSERT_TRUE(video.is_object()) << *result;
    const auto& info = video["info"];
    expect_info_matches_ffprobe(info, file);
    EXPECT_EQ(info["codec"], c.codec);
    if (c.detail) {
      EXPECT_EQ(info["codec_detail"], c.detail);
    }
    EXPECT_EQ(info["decodable"], c.decodable);
    EXPECT_EQ(info["quicktime"], c.quicktime);
    EXPECT_EQ(info.size(), 11u);

    const model::Session& s = engine.session();
    ASSERT_FALSE(s.tracks.empty());
    EXPECT_EQ(s.tracks.front().kind, model::TrackKind::Video);
    EXPECT_EQ(s.tracks.front().name, fs::path(c.file).stem().string());
    const model::Clip& clip = s.tracks.front().playlists[0].clips.at(0);
    EXPECT_EQ(clip.start, 4800);
    EXPECT_EQ(clip.length, std::llround(info["duration"].get<double>() * 48000));
    EXPECT_EQ(video["length"], clip.length);
    const model::VideoSource* vs = s.video_by_id(video["source"].get<std::uint64_t>());
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->name, c.file);
    EXPECT_EQ(vs->path, file.string());
    EXPECT_EQ(vs->codec, c.codec);
    EXPECT_EQ(vs->width, 320u);

    if (c.sound) {
      ASSERT_TRUE((*result)["audio"].is_object()) << *result;
      EXPECT_TRUE((*result)["audio_error"].is_null());
      const model::Track* audio = s.track_by_id((*result)["audio"]["track"].get<std::uint64_t>());
      ASSERT_NE(audio, nullptr);
      EXPECT_EQ(audio->name, fs::path(c.file).stem().string() + " audio");
      EXPECT_EQ(s.sources.back().path, file.string());
      const double seconds = double(ffmpeg_f32(file).size()) / 44100.0;
      EXPECT_EQ((*result)["audio"]["frames"], std::llround(seconds * 48000));
    } else {
      // A movie without a sound track: no audio, the decoder's message and one notice.
      EXPECT_TRUE((*result)["audio"].is_null());
      ASSERT_TRUE((*result)["audio_error"].is_string()) << *result;
      const std::string error = (*result)["audio_error"];
      EXPECT_TRUE(error.starts_with(c.file + std::string(": "))) << error;
      EXPECT_EQ(s.tracks.size(), 1u);
      ASSERT_EQ(engine.notices().size(), 1u);
      EXPECT_EQ(engine.notices().back(), fs::path(c.file).stem().string() + ": no usable audio stream (" + error + ")");
    }
    if (!c.decodable) {
      EXPECT_EQ(engine.notices().front(),
                "hevc: HEVC pictures cannot be shown yet; the Video track shows the clip only");
    }
    if (c.decodable && c.sound) {
      EXPECT_TRUE(engine.notices().empty());
    }
  }
}

// Shared decision: the sound of a movie shifted with -itsoffset (its tracks
// begin with an empty edit) is placed where it plays in the movie, within a
// picture frame of the picture's start as ffprobe reads it; a movie whose
// tracks start together puts both clips at `at`.
TEST(MovieImport, SoundIsPlacedInLineWithThePicture) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  TempDir dir;
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=3 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                     "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                     q(dir / "together.mp4")));
  ASSERT_TRUE(ffmpeg("-itsoffset 2 -i " + q(dir / "together.mp4") + " -c copy " + q(dir / "offset.mp4")));
  constexpr std::int64_t at = 4800, frame = 48000 / 25;
  for (const char* name : {"together.mp4", "offset.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    const auto picture = probe_stream(file, "v:0");
    ASSERT_TRUE(picture);
    const std::int64_t picture_start = at + std::llround(std::stod((*picture)["start_time"].get<std::string>()) * 48000);
    Engine engine(model::default_session());
    auto result = engine.execute("file.import_video", {{"path", file.string()}, {"at", at}});
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE((*result)["audio"].is_object()) << *result;
    const model::Clip* video = engine.session().find_clip((*result)["video"]["clip"].get<std::uint64_t>());
    const model::Clip* sound = engine.session().find_clip((*result)["audio"]["clip"].get<std::uint64_t>());
    ASSERT_TRUE(video && sound);
    EXPECT_EQ(video->start, at);
    EXPECT_NEAR(double(sound->start), double(picture_start), double(frame));
    if (std::string_view(name) == "together.mp4") {
      EXPECT_EQ(sound->start, at);
    } else {
      EXPECT_GT(sound->start, at + 90000);
    }
  }
}

// The Video clip lasts as long as the movie plays, as ffprobe reads the
// picture stream: from the movie's start to the picture stream's end. An edit
// list that skips the first second leaves four seconds of a five-second
// movie, with no picture held after the last one; one that delays the
// pictures by two seconds makes the clip two seconds longer. Every length
// reported for the movie is that one, and its frames are those ffprobe
// reads one by one (100 of the 125 stored when the first second is cut).
TEST(MovieImport, TheVideoClipLastsAsLongAsTheMoviePlays) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  TempDir dir;
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=5 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 "
                     "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                     q(dir / "whole.mp4")));
  const struct {
    const char* name;
    const char* offset;
    double seconds;
  } cases[] = {{"whole.mp4", nullptr, 5.0}, {"skipped.mp4", "-1", 4.0}, {"delayed.mp4", "2", 7.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    if (c.offset) {
      ASSERT_TRUE(ffmpeg(std::string("-itsoffset ") + c.offset + " -i " + q(dir / "whole.mp4") + " -c copy " + q(file)));
    }
    const auto picture = probe_stream(file, "v:0");
    ASSERT_TRUE(picture);
    const double end = std::stod((*picture)["start_time"].get<std::string>()) +
                       std::stod((*picture)["duration"].get<std::string>());
    EXPECT_NEAR(end, c.seconds, 1e-3);
    Engine engine(model::default_session());
    auto result = engine.execute("file.import_video", {{"path", file.string()}, {"at", 0}});
    ASSERT_TRUE(result) << result.error().text();
    const model::Clip* clip = engine.session().find_clip((*result)["video"]["clip"].get<std::uint64_t>());
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->length, std::llround(end * 48000));
    EXPECT_EQ((*result)["video"]["length"], clip->length);

    const auto& info = (*result)["video"]["info"];
    EXPECT_NEAR(info["duration"].get<double>(), end, 1e-3);
    auto counted = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                       "-of default=nw=1:nk=1 " + q(file));
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(info["frame_count"], std::stoull(counted.out));
    auto listed = engine.execute("video.list", nlohmann::json::object());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ((*listed)["videos"].size(), 1u);
    EXPECT_NEAR((*listed)["videos"][0]["duration"].get<double>(), end, 1e-3);
  }
}

TEST(MovieImport, OneHalfFailingAndBoth) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(ffmpeg(kSound + "-c:a aac " + q(dir / "only.m4a")));
  Engine engine(model::default_session());
  auto sound_only = import_movie(engine, dir / "only.m4a", 0);
  ASSERT_TRUE(sound_only) << sound_only.error().text();
  EXPECT_TRUE((*sound_only)["video"].is_null());
  EXPECT_EQ((*sound_only)["video_error"], "the movie has no video track");
  EXPECT_TRUE((*sound_only)["audio"].is_object());
  EXPECT_EQ(engine.notices().back(), "only: imported the audio; no picture (the movie has no video track)");
  EXPECT_EQ(engine.session().tracks.size(), 1u);
  EXPECT_EQ(engine.session().tracks[0].name, "only audio");

  test::write_text(dir / "notes.txt", "neither a movie nor audio");
  auto before = engine.snapshot();
  auto neither = import_movie(engine, dir / "notes.txt", 0);
  ASSERT_FALSE(neither);
  const std::string text = neither.error().text();
  EXPECT_TRUE(text.starts_with((dir / "notes.txt").string() + ": not a readable movie: ")) << text;
  // Mend (issue 87): the audio error names the file as it is, not the decoder's name for its sound.
  EXPECT_NE(text.find("; no usable audio stream (notes.txt: "), std::string::npos) << text;
  EXPECT_EQ(engine.snapshot(), before);

  auto missing = import_movie(engine, dir / "gone.mp4", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with((dir / "gone.mp4").string() + ": ")) << missing.error().text();
}

// Mend (issue 87): the sound of a .MOV is decoded as "mp4", but its error names the file as it is.
TEST(MovieImport, SoundThatCannotBeDecodedIsReportedUnderTheMoviesName) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const fs::path file = dir / "dub.MOV";
  ASSERT_TRUE(ffmpeg(kPicture + kSound + "-c:v prores_ks -c:a ac3 -shortest " + q(file)));
  Engine engine(model::default_session());
  auto result = import_movie(engine, file, 0);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE((*result)["video"].is_object()) << *result;
  EXPECT_TRUE((*result)["video"]["info"]["has_audio"].get<bool>());
  EXPECT_TRUE((*result)["audio"].is_null());
  ASSERT_TRUE((*result)["audio_error"].is_string()) << *result;
  const std::string error = (*result)["audio_error"];
  EXPECT_TRUE(error.starts_with("dub.MOV: ")) << error;
  EXPECT_EQ(error.find("audio.mp4"), std::string::npos) << error;
  ASSERT_EQ(engine.notices().size(), 1u);
  EXPECT_EQ(engine.notices().back(), "dub: no usable audio stream (" + error + ")");
}

// A sound track whose sample table runs past the file leaves the movie with
// no playable audio; its sound was dropped without a word before.
TEST(MovieImport, ADamagedSoundTrackIsReported) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  const fs::path clean = dir / "clean.mov";
  ASSERT_TRUE(ffmpeg(kPicture + kSound + "-c:v mjpeg -c:a pcm_s16le -shortest " + q(clean)));
  test::Bytes bytes = test::read_bytes(clean);
  // ffmpeg writes the picture's track first: the last sample-size table is the sound's.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t stsz = text.rfind("stsz");
  ASSERT_NE(stsz, std::string_view::npos);
  for (std::size_t i = 0; i < 4; ++i) bytes[stsz + 8 + i] = i == 0 ? 0x7F : 0xFF;  // the uniform sample size
  const fs::path file = dir / "dub.mov";
  test::write_bytes(file, bytes);

  Engine engine(model::default_session());
  auto result = import_movie(engine, file, 0);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE((*result)["video"].is_object()) << *result;
  EXPECT_TRUE((*result)["audio"].is_null());
  ASSERT_TRUE((*result)["audio_error"].is_string()) << *result;
  const std::string error = (*result)["audio_error"];
  EXPECT_EQ(error, "dub.mov: malformed audio: MP4 sample is larger than the file");
  ASSERT_EQ(engine.notices().size(), 1u);
  EXPECT_EQ(engine.notices().back(), "dub: no usable audio stream (" + error + ")");
}

// Sound frames that the decoder refuses are skipped as ffmpeg skips them,
// whatever code the decoder refuses them with: the rest of the sound is
// imported, as long as ffmpeg decodes it.
TEST(MovieImport, CorruptSoundFramesAreSkipped) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(ffmpeg(kPicture + kSound + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + q(dir / "clean.mp4")));
  // Every byte of every sound frame overwritten.
  const fs::path file = dir / "noisy.mp4";
  ASSERT_TRUE(ffmpeg("-i " + q(dir / "clean.mp4") + " -c copy -bsf:a noise=amount=-1 " + q(file)));
  const std::size_t decoded = ffmpeg_f32(file).size();
  ASSERT_GT(decoded, 0u);
  Engine engine(model::default_session());
  auto result = import_movie(engine, file, 0);
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE((*result)["audio"].is_object()) << *result;
  EXPECT_TRUE((*result)["audio_error"].is_null());
  EXPECT_EQ((*result)["audio"]["frames"], std::llround(double(decoded) / 44100.0 * 48000));
}

// Where the packets of the first sound stream lie: (byte offset, size).
std::vector<std::pair<std::size_t, std::size_t>> sound_packets(const fs::path& file) {
  auto r = run("ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of json " + q(file));
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return out;
  for (const auto& p : j.value("packets", nlohmann::json::array()))
    out.emplace_back(std::stoull(p.value("pos", "0")), std::stoull(p.value("size", "0")));
  return out;
}

// A copy of `from` with the given packets overwritten: by `pattern` and
// zeros after it, or by random bytes when no pattern is given.
void damage(const fs::path& from, const fs::path& to, std::span<const std::pair<std::size_t, std::size_t>> packets,
            std::span<const std::uint8_t> pattern = {}) {
  auto bytes = test::read_bytes(from);
  std::mt19937 random(7);
  for (const auto& [pos, size] : packets) {
    ASSERT_LE(pos + size, bytes.size());
    for (std::size_t i = 0; i < size; ++i)
      bytes[pos + i] = pattern.empty() ? std::uint8_t(random()) : i < pattern.size() ? pattern[i] : 0;
  }
  test::write_bytes(to, bytes);
}

// One sound packet of random bytes costs the import that packet, as it
// costs ffmpeg, whether the sound comes from a movie or from the same stream
// in an .m4a; a stream none of whose packets decodes is refused as damaged,
// in our own words.
// Mend: a refusal as a missing feature after the decoder opened skips the
// packet instead of refusing the file as unsupported with the library's text.
TEST(MovieImport, ADamagedSoundPacketCostsOnlyItself) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  OSTREL_REQUIRE_TOOL("ffprobe");
  TempDir dir;
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=5 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 "
                     "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                     q(dir / "clean.mp4")));
  const auto packets = sound_packets(dir / "clean.mp4");
  ASSERT_GT(packets.size(), 200u);
  // Damage that reads as a feature the decoder lacks: a program
  // configuration element whose channel map it has not implemented. ffmpeg
  // refuses that packet with "Not yet implemented in FFmpeg, patches
  // welcome" rather than as invalid data.
  const std::uint8_t unimplemented[] = {0xB6, 0x0E, 0x75, 0x0F};
  damage(dir / "clean.mp4", dir / "one.mp4", std::span(packets).subspan(packets.size() / 2, 1), unimplemented);
  damage(dir / "clean.mp4", dir / "all.mp4", packets);
  for (const char* name : {"one", "all"})
    ASSERT_TRUE(ffmpeg("-i " + q(dir / (std::string(name) + ".mp4")) + " -vn -c:a copy " +
                       q(dir / (std::string(name) + ".m4a"))));
  constexpr double kPacket = 1024;  // frames of one AAC packet
  const double decoded = double(ffmpeg_f32(dir / "one.mp4").size());  // mono, at the session's rate
  ASSERT_GT(decoded, 4 * 48000.0);

  Engine engine(model::default_session());
  auto movie = engine.execute("file.import_video", {{"path", (dir / "one.mp4").string()}});
  ASSERT_TRUE(movie) << movie.error().text();
  ASSERT_TRUE((*movie)["audio"].is_object()) << *movie;
  EXPECT_NEAR((*movie)["audio"]["frames"].get<double>(), decoded, kPacket);
  auto sound = engine.execute("file.import_audio", {{"path", (dir / "one.m4a").string()}});
  ASSERT_TRUE(sound) << sound.error().text();
  EXPECT_NEAR((*sound)["imported"][0]["frames"].get<double>(), decoded, kPacket);

  ASSERT_TRUE(ffmpeg_f32(dir / "all.mp4").empty());
  auto none = engine.execute("file.import_audio", {{"path", (dir / "all.m4a").string()}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "all.m4a: malformed audio: no decodable packets: invalid AAC data");
  auto silent_movie = engine.execute("file.import_video", {{"path", (dir / "all.mp4").string()}});
  ASSERT_TRUE(silent_movie) << silent_movie.error().text();
  EXPECT_EQ((*silent_movie)["audio_error"], "all.mp4: malformed audio: no decodable packets: invalid AAC data");
}

TEST(MovieImport, TheFirstVideoTrackIsReusedWhenFree) {
  OSTREL_REQUIRE_TOOL("ffmpeg");
  TempDir dir;
  ASSERT_TRUE(ffmpeg(kPicture + "-c:v mjpeg " + q(dir / "a.mov")));
  Engine engine(model::default_session());
  auto first = import_movie(engine, dir / "a.mov", 0);
  ASSERT_TRUE(first);
  const std::int64_t length = (*first)["video"]["length"];
  auto second = import_movie(engine, dir / "a.mov", 0);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["video"]["track"], (*first)["video"]["track"]);
  EXPECT_EQ(engine.session().tracks.front().id, (*second)["video"]["track"]);
  auto third = import_movie(engine, dir / "a.mov", length);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["video"]["track"], (*second)["video"]["track"]);
  EXPECT_EQ(engine.session().tracks.size(), 2u);
}

TEST(MovieImport, ClipLengthsAndTheInformationRecord) {
  EXPECT_EQ(movie_clip_length(3 * 3600.0, 48000), 3ll * 3600 * 48000);
  EXPECT_EQ(movie_clip_length(50 * 3600.0, 48000), 48ll * 3600 * 48000);
  EXPECT_EQ(movie_clip_length(std::nan(""), 48000), 1);
  EXPECT_EQ(movie_clip_length(0.0, 48000), 1);
  EXPECT_EQ(movie_clip_length(-2.0, 48000), 1);

  VideoInfo info;
  info.width = 1920;
  info.height = 1080;
  info.duration = std::numeric_limits<double>::infinity();
  info.frame_rate = std::nan("");
  info.codec = "av1";
  info.codec_detail = "AV1";
  EXPECT_EQ(movie_info_to_value(info).dump(),
            R"({"codec":"av1","codec_detail":"AV1","decodable":false,"duration":null,"frame_count":0,)"
            R"("frame_rate":null,"has_audio":false,"height":1080,"pixel_aspect":1.0,"quicktime":false,"width":1920})");
}

}  // namespace
}  // namespace movie_import_test
}  // namespace ostrel::engine
