#include "ostrel/platform/realtime_overrun.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace realtime_overrun_test {

using namespace ostrel::platform;

namespace {

// Exit codes of the child.
constexpr int kNoRealtime = 77;      // the system grants no SCHED_FIFO here
constexpr int kStillRealtime = 2;    // the thread kept its class
constexpr int kNotReported = 3;      // the thread was not among the dropped
constexpr int kLimitRefused = 4;

// A thread at SCHED_FIFO that computes without pausing, in a process whose
// real-time run was limited to 200 ms; the limit and the signals are the
// process's, so this runs in a child of its own.
int spin_once() {
  std::atomic<int> outcome{0};
  std::atomic<pid_t> spinner{0};
  std::thread([&] {
    spinner = static_cast<pid_t>(::syscall(SYS_gettid));
    sched_param p{};
    p.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
      outcome = kNoRealtime;
      return;
    }
    // Well past the soft limit (100 ms) and the hard one (200 ms), unless
    // dropped on the way; a wall-clock bound ends a run on a starved core.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO && std::chrono::steady_clock::now() < until) {
    }
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) outcome = kStillRealtime;
  }).join();
  if (outcome != 0) return outcome;
  const auto dropped = take_realtime_overruns();
  if (std::find(dropped.begin(), dropped.end(), spinner.load()) == dropped.end()) return kNotReported;
  if (!take_realtime_overruns().empty()) return kNotReported;  // taken once
  return 0;
}

// Two threads one after the other: the second overrun is caught as the
// first was.
int spin_past_the_limit() {
  if (limit_realtime_run(200'000)) return kLimitRefused;
  for (int i = 0; i < 2; ++i)
    if (const int outcome = spin_once(); outcome != 0) return outcome;
  return 0;
}

}  // namespace

// Mended: with RLIMIT_RTTIME lowered for the system's real-time service and
// SIGXCPU not handled, a real-time thread that ran past the limit ended the
// program. It now drops to ordinary priority and is reported.
TEST(RealtimeOverrun, AThreadThatRunsPastTheLimitDropsToOrdinaryPriorityAndTheProcessLives) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(spin_past_the_limit());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoRealtime) GTEST_SKIP() << "this system grants no SCHED_FIFO here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace realtime_overrun_test
