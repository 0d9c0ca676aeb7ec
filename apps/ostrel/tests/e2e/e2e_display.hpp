#pragma once
// X display numbers for the tests' own X servers. Tests run side by side and
// beside X servers started by hand, so a number is taken, not guessed: a
// test holds an exclusive lock on a file of ours for the number while its
// server runs, and takes only numbers no X server on the machine holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::e2e {

// The numbers the tests take from: :400 to :429 are left to servers people
// start by hand.
inline constexpr int kFirstTestDisplay = 100;
inline constexpr int kLastTestDisplay = 999;
inline bool display_for_tests(int n) {
  return n >= kFirstTestDisplay && n <= kLastTestDisplay && !(n >= 400 && n <= 429);
}

struct DisplayPlaces {
  std::filesystem::path x_files = "/tmp";  // where X servers keep .X<N>-lock and .X11-unix/X<N>
  std::filesystem::path leases = "/tmp";   // our lock files, one per number
};

class DisplayLease {
 public:
  using Places = DisplayPlaces;

  // The first number from `from` on that is free; none when every one is
  // taken. A number whose server lock file or socket exists is in use, even
  // when the server looks gone: it may run where this process cannot see it.
  static std::optional<DisplayLease> take(int from, const Places& places = {}) {
    for (int n = std::max(from, kFirstTestDisplay); n <= kLastTestDisplay; ++n) {
      if (!display_for_tests(n)) continue;
      const auto lease_file = places.leases / ("ostrel-x-display-" + std::to_string(n) + ".lock");
      const int fd = ::open(lease_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      // Ours first, then the server's files: a test that holds the lock has
      // its server's files in place before it lets go.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      std::error_code ec;
      const std::string num = std::to_string(n);
      if (std::filesystem::exists(places.x_files / (".X" + num + "-lock"), ec) || ec ||
          std::filesystem::exists(places.x_files / ".X11-unix" / ("X" + num), ec) || ec) {
        ::close(fd);
        continue;
      }
      return DisplayLease(n, fd, places);
    }
    return std::nullopt;
  }

  DisplayLease(DisplayLease&& o) noexcept
      : number_(o.number_), fd_(std::exchange(o.fd_, -1)), server_(o.server_), places_(std::move(o.places_)) {}
  DisplayLease& operator=(DisplayLease&& o) noexcept {
    if (this != &o) {
      release();
      number_ = o.number_;
      fd_ = std::exchange(o.fd_, -1);
      server_ = o.server_;
      places_ = std::move(o.places_);
    }
    return *this;
  }
  DisplayLease(const DisplayLease&) = delete;
  DisplayLease& operator=(const DisplayLease&) = delete;
  ~DisplayLease() { release(); }

  int number() const { return number_; }
  // The X server the test started on the number, once it runs.
  void server(pid_t pid) { server_ = pid; }

 private:
  DisplayLease(int number, int fd, Places places) : number_(number), fd_(fd), places_(std::move(places)) {}

  // A server killed outright (some tests take the display away so) leaves
  // its lock file and socket behind, and the number would stay taken for
  // good; the lease clears them when the lock file names the test's own
  // server, `server`, and that has ended.
  void release() {
    if (fd_ < 0) return;
    const std::string num = std::to_string(number_);
    const auto lock = places_.x_files / (".X" + num + "-lock");
    long pid = 0;
    if (server_ > 0 && std::ifstream(lock) >> pid && pid == server_ && !process_lives(server_)) {
      std::error_code ec;
      std::filesystem::remove(places_.x_files / ".X11-unix" / ("X" + num), ec);
      std::filesystem::remove(lock, ec);
    }
    ::close(fd_);
    fd_ = -1;
  }
  // Running, or sleeping; not ended (an ended one not yet reaped is a zombie).
  static bool process_lives(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  }

  int number_ = 0;
  int fd_ = -1;
  pid_t server_ = 0;
  Places places_;
};

}  // namespace ostrel::e2e
