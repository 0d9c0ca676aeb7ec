// What a killed bounce leaves behind, in the real program: its ".part"
// files in the folders bounces go to by default (the settings folder's
// Exports and the home folder) are removed at the next start once their
// writer is gone; those of a bounce another process is still writing stay.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e_ctl_fixture.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace fs = std::filesystem;
using namespace ostrel::e2e;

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
    const pid_t gone = ended_pid();
    const std::string live = std::to_string(::getpid());  // this test is still running
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    fs::create_directories(tmp_ / "config" / "Exports");
    killed_ = {tmp_ / "config" / "Exports" / ("Song Bounce.wav." + std::to_string(gone) + ".0123456789ab.part"),
               home_ / ("Untitled Bounce.wav." + std::to_string(gone) + ".ba9876543210.part")};
    running_ = home_ / ("Other Bounce.wav." + live + ".0123456789ab.part");
    for (const auto& f : killed_) ostrel::test::write_text(f, "cut short");
    ostrel::test::write_text(running_, "still being written");
    ostrel::test::write_text(home_ / "notes.part", "not a bounce");
    start_options_.env = {{"HOME", home_.string()}};
    CtlFixture::SetUp();
  }

  fs::path home_;
  std::vector<fs::path> killed_;
  fs::path running_;
};

TEST_F(LeftoversAtStart, PartFilesOfKilledBouncesAreRemoved) {
  (void)call("ui.inspect");  // the program is up and past its start
  for (const auto& f : killed_) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(running_));
  EXPECT_TRUE(fs::exists(home_ / "notes.part"));
}

}  // namespace
