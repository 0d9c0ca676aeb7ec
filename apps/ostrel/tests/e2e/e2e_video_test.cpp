// Movie pictures in the running program: an ffmpeg-made movie that is red
// for two seconds and then blue is imported; the video track lane shows red
// thumbnails, and the Video window shows red at 1 s and blue at 3 s.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "e2e_ctl_fixture.hpp"

namespace ostrel::e2e {
namespace e2e_video_test {
namespace {

using namespace std::chrono_literals;

class VideoOverCtl : public CtlFixture {
 protected:
  VideoOverCtl() : CtlFixture("ostrel-e2e-video", {"ffmpeg"}) {}

  json widgets() { return call("ui.inspect", {{"widgets", true}})["result"]["widgets"]; }
  json find_widget(const std::string& label) {
    json found;
    for (const auto& w : widgets())
      if (w["label"] == label) found = w;
    return found;
  }
  template <class F>
  bool eventually(F&& f) {
    for (int i = 0; i < 100; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static bool near(std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
  }
};

constexpr std::array<int, 3> kRed{208, 32, 32}, kBlue{32, 64, 208};

TEST_F(VideoOverCtl, LaneThumbnailsAndTheVideoWindowFollowThePosition) {
  const auto movie = exports_ / "two colours.mp4";
  const auto made = test::run(
      "ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=0xD02020:s=160x90:r=25:d=2 "
      "-f lavfi -i color=c=0x2040D0:s=160x90:r=25:d=2 -filter_complex '[0][1]concat=n=2:v=1:a=0' "
      "-c:v libx264 -pix_fmt yuv420p " + test::shell_quote(movie.string()));
  if (!made.ok()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg cannot make an H.264 movie");
  const json imported = ok("file.import_video", {{"path", movie.string()}, {"at", 0}});
  ASSERT_EQ(imported["video"]["info"]["width"], 160) << imported.dump();

  // The lane: its first thumbnail (time 0) lies at the clip's left edge.
  const json layout = call("ui.inspect")["result"]["edit_layout"];
  ASSERT_EQ(layout["rows"].size(), 1u) << layout.dump();
  const double left = layout["timeline"][0];
  const double row_top = layout["rows"][0][1][1], row_h = layout["rows"][0][1][3];
  EXPECT_TRUE(eventually([&] { return near(screenshot("lane.png").at(left + 12, row_top + row_h * 0.6), kRed); }))
      << "no red thumbnail in the lane";

  ok("window.video");
  ok("transport.locate", {{"at", 48000}});
  json picture;
  ASSERT_TRUE(eventually([&] {
    picture = find_widget("video_picture");
    return !picture.is_null() && picture["selected"] == true;
  })) << "the Video window never showed a picture";
  auto centre = [&] {
    const json r = find_widget("video_picture")["rect"];
    return std::array<double, 2>{(r[0].get<double>() + r[2].get<double>()) / 2,
                                 (r[1].get<double>() + r[3].get<double>()) / 2};
  };
  auto c = centre();
  EXPECT_TRUE(eventually([&] { return near(screenshot("one.png").at(c[0], c[1]), kRed); }))
      << "1 s into the movie is red";
  ok("transport.locate", {{"at", 144000}});
  c = centre();
  EXPECT_TRUE(eventually([&] { return near(screenshot("three.png").at(c[0], c[1]), kBlue); }))
      << "3 s into the movie is blue";
}

// A movie replaced on disk under its own name while the session was closed:
// opening the session again shows the new file's pictures, not the old ones
// still held by the picture caches.
TEST_F(VideoOverCtl, AMovieReplacedOnDiskShowsItsNewPicturesWhenTheSessionIsOpenedAgain) {
  const auto movie = exports_ / "scene.mp4", blue = exports_ / "blue.mp4", song = exports_ / "scene.ostp";
  auto make = [&](const char* colour, const std::filesystem::path& to) {
    return test::run(std::string("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=") + colour +
                     ":s=160x90:r=25:d=2 -c:v libx264 -pix_fmt yuv420p " + test::shell_quote(to.string()));
  };
  if (!make("0xD02020", movie).ok() || !make("0x2040D0", blue).ok())
    OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg cannot make an H.264 movie");
  ok("file.import_video", {{"path", movie.string()}, {"at", 0}});
  ok("session.save_as", {{"path", song.string()}, {"replace", true}});
  ok("window.video");
  ok("transport.locate", {{"at", 48000}});
  auto centre = [&] {
    json r;
    eventually([&] {
      r = find_widget("video_picture");
      return !r.is_null() && r["selected"] == true;
    });
    r = r["rect"];
    return std::array<double, 2>{(r[0].get<double>() + r[2].get<double>()) / 2,
                                 (r[1].get<double>() + r[3].get<double>()) / 2};
  };
  auto c = centre();
  ASSERT_TRUE(eventually([&] { return near(screenshot("before.png").at(c[0], c[1]), kRed); })) << "the movie is red";

  std::filesystem::rename(blue, movie);
  ok("session.open", {{"path", song.string()}});
  ok("transport.locate", {{"at", 48000}});
  c = centre();
  EXPECT_TRUE(eventually([&] { return near(screenshot("after.png").at(c[0], c[1]), kBlue); }))
      << "the replaced movie still shows its old picture";
}

// Shared decision: a movie whose tracks begin with an empty edit (shifted
// with -itsoffset 2) imports its sound clip where the sound plays in the
// movie: within one picture frame of the picture's start as ffprobe reads it.
TEST_F(VideoOverCtl, AnOffsetMoviesSoundLinesUpWithItsPicture) {
  const auto plain = exports_ / "plain.mp4", offset = exports_ / "offset.mp4";
  const auto made = test::run(
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=160x90:rate=25:duration=3 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -pix_fmt yuv420p -c:a aac "
      "-shortest " + test::shell_quote(plain.string()) +
      " && ffmpeg -nostdin -hide_banner -loglevel error -itsoffset 2 -i " + test::shell_quote(plain.string()) +
      " -c copy " + test::shell_quote(offset.string()));
  if (!made.ok()) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg cannot make an H.264 movie with AAC sound");
  const auto probed = test::run("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 " +
                                test::shell_quote(offset.string()));
  ASSERT_TRUE(probed.ok()) << probed.out;
  const double picture_start = std::stod(probed.out);
  EXPECT_NEAR(picture_start, 2.0, 1e-3);

  const json imported = ok("file.import_video", {{"path", offset.string()}, {"at", 0}});
  ASSERT_TRUE(imported["audio"].is_object()) << imported.dump();
  auto clip_start = [&](const json& half) {
    return ok("track.inspect", {{"track", half["track"]}})["clips"][0]["start"].get<double>();
  };
  EXPECT_EQ(clip_start(imported["video"]), 0.0);
  EXPECT_NEAR(clip_start(imported["audio"]), picture_start * 48000, 48000.0 / 25);
}

}  // namespace
}  // namespace e2e_video_test
}  // namespace ostrel::e2e
