// Movies named on the command line or dropped on the window, in the real
// program under a virtual X server: their sound is queued for the audio
// import like any other audio file, and no Video track is made (the picture
// comes in only through the video import the user asks for).
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_ctl_fixture.hpp"
#include "e2e_xdnd.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_movie_files_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel::e2e;

namespace {

// A second of a red picture with a 440 Hz tone.
bool make_movie(const fs::path& out) {
  return ostrel::test::run("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=red:s=160x90:r=25:d=1 "
                           "-f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 -c:v mpeg4 -c:a aac "
                           "-shortest " +
                           ostrel::test::shell_quote(out.string()))
      .ok();
}

class MovieFiles : public CtlFixture {
 protected:
  MovieFiles() : CtlFixture("ostrel-e2e-movies", {"ffmpeg"}) {}

  void SetUp() override {
    OSTREL_REQUIRE_TOOL("ffmpeg");
    named_ = tmp_ / "named take.mp4";
    if (!make_movie(named_)) OSTREL_SKIP_WITHOUT_ORACLE("ffmpeg cannot make a movie");
    start_options_.args = {named_.string()};
    CtlFixture::SetUp();
  }

  // The kinds of the session's tracks, once `count` tracks are there.
  std::vector<std::string> track_kinds(std::size_t count) {
    json tracks;
    EXPECT_TRUE(eventually([&] {
      tracks = ok("session.inspect")["tracks"];
      return tracks.size() >= count;
    })) << call("ui.inspect")["result"]["status"].dump();
    std::vector<std::string> kinds;
    for (const auto& t : tracks) kinds.push_back(t["kind"].get<std::string>());
    return kinds;
  }

  fs::path named_;
};

TEST_F(MovieFiles, OnTheCommandLineOrDroppedBringTheirSoundAsAudio) {
  EXPECT_EQ(track_kinds(1), (std::vector<std::string>{"audio"}));
  EXPECT_EQ(ok("session.inspect")["sources"].size(), 1u);

  const fs::path dropped = exports_ / "Dropped.MOV";
  ASSERT_TRUE(make_movie(exports_ / "dropped.mov"));
  fs::rename(exports_ / "dropped.mov", dropped);
  const auto pid = program_.pid();
  ASSERT_TRUE(pid.has_value());
  XdndSource source(*pid);
  ASSERT_TRUE(source.connected());
  const std::string error = source.drop({dropped.string()});
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(track_kinds(2), (std::vector<std::string>{"audio", "audio"}));
  EXPECT_EQ(ok("session.inspect")["sources"].size(), 2u);
}

}  // namespace
}  // namespace e2e_movie_files_test
