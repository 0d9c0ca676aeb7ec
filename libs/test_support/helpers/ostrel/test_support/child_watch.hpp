// Runs a piece of a test in a forked child and watches what it does from
// outside: whether it finished in time, whether it held a socket or a port,
// which files it opened in a watched folder, and how far its resident memory
// grew. A child that hangs (a FIFO, a stream that never ends) is killed at
// the deadline, so the test reports it instead of hanging itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::test {

struct ChildWatch {
  // Opens of these folders' files are recorded (inotify).
  std::vector<std::filesystem::path> folders;
  // A local UDP or TCP port whose appearance in the system's tables counts
  // as a socket of the child's; 0: none.
  std::uint16_t port = 0;
  // The child's working folder; empty: unchanged.
  std::filesystem::path working_folder;
  std::chrono::milliseconds deadline{20000};
};

struct ChildReport {
  bool finished = false;  // returned before the deadline
  std::string result;     // what the function returned
  bool socket_seen = false;
  bool port_seen = false;
  std::set<std::string> opened;  // paths in the watched folders that were opened
  std::uint64_t peak_growth_kib = 0;
};

// To add to each peak growth allowed: the address sanitizer holds freed
// blocks back (up to 256 MiB by default), so buffers already let go of
// still count.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kSanitizerHeldBackKib = 256 * 1024;
#else
inline constexpr std::uint64_t kSanitizerHeldBackKib = 0;
#endif

namespace child_watch_detail {

inline std::uint64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

inline bool has_socket(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native().rfind("socket:", 0) == 0) return true;
  }
  return false;
}

// The port as the kernel's tables write a local address's port (":1F90 ").
inline bool port_in_tables(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X ", unsigned(port));
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6", "/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if ((local + " ").find(hex) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace child_watch_detail

// Sockets the calling process holds right now (the child starts from these).
inline bool process_has_socket() { return child_watch_detail::has_socket(::getpid()); }

inline ChildReport run_in_child(const std::function<std::string()>& fn, const ChildWatch& watch = {}) {
  using namespace child_watch_detail;
  ChildReport report;
  int notify = -1;
  std::map<int, std::filesystem::path> watched;  // watch descriptor -> folder
  if (!watch.folders.empty()) {
    notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(notify, 0);
    for (const auto& folder : watch.folders) {
      if (notify < 0) break;
      const int wd = ::inotify_add_watch(notify, folder.c_str(), IN_OPEN);
      EXPECT_GE(wd, 0) << folder;
      watched[wd] = folder;
    }
  }
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return report;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return report;
  }
  if (pid == 0) {
    ::close(out[0]);
    if (!watch.working_folder.empty() && ::chdir(watch.working_folder.c_str()) != 0) ::_exit(3);
    // The peak starts again from what is resident now (Linux: "5" resets it).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t before = status_kib("VmRSS");
    std::string text = fn();
    const std::uint64_t peak = status_kib("VmHWM");
    text = std::to_string(peak > before ? peak - before : 0) + "\n" + text;
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += std::size_t(n);
    }
    ::_exit(0);  // no test-framework exit handlers in the child
  }
  ::close(out[1]);
  std::string text;
  const auto stop = std::chrono::steady_clock::now() + watch.deadline;
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < stop) {
    if (has_socket(pid)) report.socket_seen = true;
    if (watch.port != 0 && port_in_tables(watch.port)) report.port_seen = true;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0)
        eof = true;
      else
        text.append(buf, std::size_t(n));
    }
  }
  ::close(out[0]);
  if (!eof) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  report.finished = eof && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (report.finished) {
    const std::size_t line = text.find('\n');
    report.peak_growth_kib = std::stoull(text.substr(0, line));
    report.result = text.substr(line + 1);
  }
  if (notify >= 0) {
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(notify, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) report.opened.insert((watched[e->wd] / e->name).string());
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(notify);
  }
  return report;
}

}  // namespace ostrel::test
