// A private virtual X server for tests of X11 windows: started on first use
// with a display number of its own choosing, DISPLAY pointed at it, stopped
// when the test process exits.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ostrel/test_support/test_support.hpp"

namespace ostrel::test {

class XvfbServer {
 public:
  // The running server's display name (":N"), or "" when Xvfb could not
  // start. Sets DISPLAY for the process.
  static const std::string& display() {
    static XvfbServer server;
    return server.display_;
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

 private:
  XvfbServer() {
    if (!have_tool("Xvfb")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      // The server goes when the test process goes, even when it is killed
      // or crashes before its destructors run.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    pid_ = pid;
    owner_ = ::getpid();
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XvfbServer() {
    // A forked child (a death test) leaves its parent's server alone.
    if (pid_ <= 0 || ::getpid() != owner_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  pid_t owner_ = -1;
  std::string display_;
};

}  // namespace ostrel::test

// Skips (or fails when oracles are required) unless a private X server runs.
#define OSTREL_REQUIRE_XVFB()                                                          \
  do {                                                                                 \
    if (::ostrel::test::XvfbServer::display().empty())                                 \
      OSTREL_SKIP_WITHOUT_ORACLE("Xvfb is not installed or did not start");            \
  } while (0)
