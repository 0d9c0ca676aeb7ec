// Which X display number a test's server gets, over a folder standing in
// for /tmp: numbers an X server holds (lock file or socket) and numbers
// another test holds are passed over, and so is the range left to people.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_display.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace e2e_display_test {
namespace {

using ostrel::e2e::DisplayLease;
namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::vector<int> server_locks;    // /tmp/.X<N>-lock
  std::vector<int> server_sockets;  // /tmp/.X11-unix/X<N>
  std::vector<int> leased;          // held by another test
  int from;
  std::optional<int> taken;
};

TEST(DisplayLease, TakesTheFirstNumberNoServerOrTestHolds) {
  const std::vector<Case> cases = {
      {"nothing held", {}, {}, {}, 100, 100},
      {"below the range", {}, {}, {}, 0, 100},
      {"a server's lock file", {100}, {}, {}, 100, 101},
      {"a server's socket without its lock file", {}, {100}, {}, 100, 101},
      {"another test's lease", {}, {}, {100}, 100, 101},
      {"each kind in a row", {100}, {101}, {102}, 100, 103},
      {"a lock file further on", {105}, {}, {}, 104, 104},
      {"the hand-started range", {}, {}, {398, 399}, 398, 430},
      {"inside the hand-started range", {}, {}, {}, 410, 430},
      {"none left", {}, {}, {998, 999}, 998, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::test::TempDir tmp("ostrel-display-lease");
    const DisplayLease::Places places{tmp.path() / "x", tmp.path() / "leases"};
    fs::create_directories(places.x_files / ".X11-unix");
    fs::create_directories(places.leases);
    for (int n : c.server_locks) std::ofstream(places.x_files / (".X" + std::to_string(n) + "-lock")) << "12345\n";
    for (int n : c.server_sockets) std::ofstream(places.x_files / ".X11-unix" / ("X" + std::to_string(n)));
    std::vector<DisplayLease> others;
    for (int n : c.leased) {
      auto lease = DisplayLease::take(n, places);
      ASSERT_TRUE(lease.has_value());
      ASSERT_EQ(lease->number(), n);
      others.push_back(std::move(*lease));
    }
    const auto lease = DisplayLease::take(c.from, places);
    EXPECT_EQ(lease ? std::optional<int>(lease->number()) : std::nullopt, c.taken);
  }
}

TEST(DisplayLease, NumberComesFreeOnlyWhenItsLeaseEnds) {
  ostrel::test::TempDir tmp("ostrel-display-lease");
  const DisplayLease::Places places{tmp.path(), tmp.path()};
  std::optional<DisplayLease> first = DisplayLease::take(100, places);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->number(), 100);
  // Moved, the lease still holds its number.
  DisplayLease moved = std::move(*first);
  first.reset();
  auto second = DisplayLease::take(100, places);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->number(), 101);
  { DisplayLease gone = std::move(moved); }
  auto third = DisplayLease::take(100, places);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->number(), 100);
}

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A server killed outright leaves its lock file and socket; the lease of its
// number clears them only where they are its own ended server's.
TEST(DisplayLease, EndingClearsWhatItsOwnKilledServerLeft) {
  const pid_t ended = ended_process();
  struct Row {
    const char* name;
    pid_t server;    // the lease's server, 0: never learnt
    pid_t in_lock;   // the pid the lock file names
    bool cleared;
  };
  const std::vector<Row> rows = {
      {"its server ended", ended, ended, true},
      {"its server still runs", ::getpid(), ::getpid(), false},
      {"its server never learnt", 0, ended, false},
      {"another server's lock file", ::getpid(), ended, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ostrel::test::TempDir tmp("ostrel-display-lease");
    const DisplayLease::Places places{tmp.path(), tmp.path()};
    fs::create_directories(tmp.path() / ".X11-unix");
    const auto lock = tmp.path() / ".X100-lock";
    const auto socket = tmp.path() / ".X11-unix" / "X100";
    {
      auto lease = DisplayLease::take(100, places);
      ASSERT_TRUE(lease.has_value());
      ASSERT_EQ(lease->number(), 100);
      std::ofstream(lock) << "      " << r.in_lock << "\n";
      std::ofstream{socket};
      if (r.server > 0) lease->server(r.server);
    }
    EXPECT_EQ(!fs::exists(lock), r.cleared);
    EXPECT_EQ(!fs::exists(socket), r.cleared);
  }
}

}  // namespace
}  // namespace e2e_display_test
