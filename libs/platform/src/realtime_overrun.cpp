#include "ostrel/platform/realtime_overrun.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"

namespace ostrel::platform {

namespace {

constexpr std::string_view kLogTarget = "ostrel_platform::realtime";

// Filled by the handler without locks: a slot is claimed by counting up,
// then its id is stored; the reader empties the slots it has seen.
constexpr std::size_t kSlots = 32;
std::array<std::atomic<pid_t>, kSlots> g_dropped{};
std::atomic<std::size_t> g_next_slot{0};
std::atomic<std::size_t> g_read_slot{0};

void on_sigxcpu(int) {
  const int saved = errno;
  const int policy = static_cast<int>(::syscall(SYS_sched_getscheduler, 0));
  const int plain = policy & ~SCHED_RESET_ON_FORK;
  if (plain == SCHED_FIFO || plain == SCHED_RR) {
    sched_param ordinary{};
    ordinary.sched_priority = 0;
    // A class the real-time service gave keeps its reset-on-fork flag,
    // which only a privileged thread may clear.
    if (::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &ordinary) != 0)
      (void)::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary);
    const std::size_t slot = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    if (slot - g_read_slot.load(std::memory_order_relaxed) < kSlots)
      g_dropped[slot % kSlots].store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_release);
  }
  // The kernel moves the soft limit a second on with each signal, past the
  // hard one: put it back, or the next thread that overruns is killed
  // without a signal first. Where an ordinary thread took the signal, the
  // thread that overran is signalled again at the kernel's next look.
  rlimit limit{};
  if (::syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, nullptr, &limit) == 0 && limit.rlim_max != RLIM_INFINITY &&
      limit.rlim_cur > limit.rlim_max / 2) {
    limit.rlim_cur = limit.rlim_max / 2;
    (void)::syscall(SYS_prlimit64, 0, RLIMIT_RTTIME, &limit, nullptr);
  }
  errno = saved;
}

std::once_flag g_installed;

std::string thread_name(pid_t tid) {
  std::ifstream comm(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return fmt::format("thread {}", tid);
  return fmt::format("{} (thread {})", name, tid);
}

}  // namespace

void handle_realtime_overruns() {
  std::call_once(g_installed, [] {
    struct sigaction action {};
    action.sa_handler = on_sigxcpu;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXCPU, &action, nullptr);
  });
}

std::optional<std::string> limit_realtime_run(rlim_t most_us) {
  most_us = std::max<rlim_t>(most_us, 2);
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return std::string("RLIMIT_RTTIME unreadable");
  handle_realtime_overruns();
  // Half the hard limit leaves the handler the other half to act in before
  // the kernel's SIGKILL.
  const rlim_t soft = most_us / 2;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= most_us && limit.rlim_cur <= soft) return std::nullopt;
  limit.rlim_max = std::min(limit.rlim_max, most_us);
  limit.rlim_cur = std::min({limit.rlim_cur, soft, limit.rlim_max});
  if (::setrlimit(RLIMIT_RTTIME, &limit) != 0)
    return fmt::format("RLIMIT_RTTIME could not be lowered to {} us: {}", most_us, std::strerror(errno));
  return std::nullopt;
}

std::vector<pid_t> take_realtime_overruns() {
  std::vector<pid_t> out;
  const std::size_t end = g_next_slot.load(std::memory_order_acquire);
  std::size_t read = g_read_slot.load(std::memory_order_relaxed);
  if (end - read > kSlots) read = end - kSlots;
  for (; read != end; ++read) {
    // A slot whose id is not stored yet is left for the next call.
    const pid_t tid = g_dropped[read % kSlots].exchange(0, std::memory_order_acquire);
    if (tid == 0) break;
    out.push_back(tid);
  }
  g_read_slot.store(read, std::memory_order_relaxed);
  return out;
}

void log_realtime_overruns() {
  const std::vector<pid_t> dropped = take_realtime_overruns();
  if (dropped.empty()) return;
  rlimit limit{};
  const bool known = ::getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  for (const pid_t tid : dropped) {
    platform::log_warn(kLogTarget,
                       fmt::format("{} computed without pausing for longer than the system allows a real-time "
                                   "thread{}: it now runs at ordinary priority",
                                   thread_name(tid),
                                   known ? fmt::format(" ({} ms)", limit.rlim_cur / 1000) : std::string()));
  }
}

}  // namespace ostrel::platform
