#include "ostrel/platform/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "ostrel/platform/thread.hpp"

namespace ostrel::platform {

namespace {

constexpr std::array<int, 3> kSignals{SIGTERM, SIGHUP, SIGINT};

std::atomic<int> g_received{0};
// The write end the handler wakes the watcher through; -1 when none.
std::atomic<int> g_wake_fd{-1};

void on_signal(int sig) {
  const int saved = errno;
  int none = 0;
  if (!g_received.compare_exchange_strong(none, sig) && none == sig) {
    // Asked twice: the process ends now, the way the signal ends it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  if (const int fd = g_wake_fd.load(); fd >= 0) {
    const char note = 's';
    (void)!::write(fd, &note, 1);
  }
  errno = saved;
}

struct TerminationState {
  int pipe[2] = {-1, -1};
  std::thread watcher;
  std::atomic<pid_t> watcher_id{0};
  std::array<struct sigaction, kSignals.size()> previous{};
  // A process that ends through exit() with the watcher still running (a
  // library that gives up) must not end in std::terminate on the way.
  ~TerminationState() {
    if (watcher.joinable()) watcher.detach();
  }
};
TerminationState g_state;

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> wake) {
  if (::pipe2(g_state.pipe, O_CLOEXEC) != 0) g_state.pipe[0] = g_state.pipe[1] = -1;
  if (g_state.pipe[0] >= 0) {
    try {
      g_state.watcher = std::thread([fd = g_state.pipe[0], wake = std::move(wake)] {
        g_state.watcher_id.store(current_thread_id());
        set_current_thread_name("ostrel-signals");
        char note = 0;
        for (;;) {
          const ssize_t n = ::read(fd, &note, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0 || note == 'q') return;
          if (wake) wake();
        }
      });
      g_wake_fd.store(g_state.pipe[1]);
    } catch (const std::system_error& e) {
      // No thread to be had (a process limit): the signals are still noted,
      // and seen by the next look at termination_signal_received().
      watcher_refused = e.code().message();
    }
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &g_state.previous[i]);
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_state.previous[i], nullptr);
  const int fd = g_wake_fd.exchange(-1);
  if (g_state.watcher.joinable()) {
    const char quit = 'q';
    (void)!::write(fd, &quit, 1);
    g_state.watcher.join();
    // Its place under a thread limit is free again when this returns.
    wait_until_thread_released(g_state.watcher_id.exchange(0));
  }
  for (int& end : g_state.pipe) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

std::optional<int> termination_signal_received() {
  const int sig = g_received.load();
  return sig != 0 ? std::optional<int>(sig) : std::nullopt;
}

}  // namespace ostrel::platform
