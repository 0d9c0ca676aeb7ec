// What a killed bounce leaves behind, in the real program: its ".part"
// files in the folders bounces go to by default (the settings folder's
// Exports and the home folder) are removed at the next start, and those
// beside a session when the session opens, once their writer is gone. Those
// of a bounce another process is still writing stay, and so does every
// other file, whatever it is called.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/model/session_file.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_leftovers_test {

namespace fs = std::filesystem;
using namespace ostrel::e2e;
using namespace std::chrono_literals;

namespace {

// The id of a process that has ended.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class LeftoversAtStart : public CtlFixture {
 protected:
  LeftoversAtStart() : CtlFixture("ostrel-e2e-leftovers", {}) {}

  void SetUp() override {
    const std::string gone = std::to_string(ended_pid());
    const std::string live = std::to_string(::getpid());  // this test is still running
    const fs::path exports = tmp_ / "config" / "Exports";
    const fs::path songs = tmp_ / "songs";
    home_ = tmp_ / "home";
    for (const auto& d : {exports, songs, home_}) fs::create_directories(d);
    ostrel::model::Session s = ostrel::model::default_session();
    s.name = "Leftovers";
    ostrel::test::write_text(songs / "Leftovers.ostp", *ostrel::model::session_to_json(s));

    killed_ = {exports / ("Song Bounce.wav." + gone + ".0123456789ab.part"),
               songs / ("Leftovers Bounce.wav." + gone + ".ba9876543210.part")};
    kept_ = {exports / ("Other Bounce.wav." + live + ".0123456789ab.part"),
             songs / ("Other Bounce.wav." + live + ".0123456789ab.part"), exports / "notes.part",
             songs / "notes.part"};
    // The home folder is the user's: only the killed bounce's file goes.
    killed_.push_back(home_ / ("Untitled Bounce.wav." + gone + ".ba9876543210.part"));
    kept_.insert(kept_.end(), {home_ / ("Other Bounce.wav." + live + ".ba9876543210.part"), home_ / "film.mp4.part",
                               home_ / "backup.0123456789ab.part", home_ / ("notes.txt." + gone + ".0123456789ab")});
    for (const auto& f : killed_) ostrel::test::write_text(f, "cut short");
    for (const auto& f : kept_) ostrel::test::write_text(f, "still being written, or not a bounce's");
    start_options_.env = {{"HOME", home_.string()}};
    start_options_.args = {(songs / "Leftovers.ostp").string()};
    CtlFixture::SetUp();
  }

  fs::path home_;
  std::vector<fs::path> killed_;
  std::vector<fs::path> kept_;
};

TEST_F(LeftoversAtStart, PartFilesOfKilledBouncesAreRemoved) {
  // The session named on the command line opens in one of the first frames.
  bool opened = false;
  for (int i = 0; i < 600 && !opened; ++i) {
    opened = ok("session.inspect")["name"] == "Leftovers";
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(opened) << call("ui.inspect").dump();
  for (const auto& f : killed_) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : kept_) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace
}  // namespace e2e_leftovers_test
