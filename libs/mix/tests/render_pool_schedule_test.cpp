// The render pool's workers and the scheduling of the thread that runs the
// jobs: the kernel's own answer, asked inside each task and of each
// worker thread, is the oracle.
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/mix/render_pool.hpp"

namespace ostrel::mix {
namespace render_pool_schedule_test {
namespace {

using Schedule = RenderPool::Schedule;

constexpr int kPriority = 10;

// What one task saw of the thread it ran on.
struct Seen {
  pthread_t thread{};
  Schedule schedule;
};

struct Job {
  std::array<Seen, 12> seen{};
};

Schedule own_schedule() {
  sched_param p{};
  const int policy = sched_getscheduler(0);
  sched_getparam(0, &p);
  return {policy & ~SCHED_RESET_ON_FORK, p.sched_priority};
}

// The schedule of every worker thread ("ostrel-mix-<n>") of this process,
// as the kernel reports it, in the order of the thread list.
std::vector<Schedule> worker_schedules() {
  std::vector<Schedule> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("ostrel-mix-")) continue;
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    sched_param p{};
    const int policy = sched_getscheduler(tid);
    sched_getparam(tid, &p);
    out.push_back({policy & ~SCHED_RESET_ON_FORK, p.sched_priority});
  }
  return out;
}

void record_task(void* context, std::size_t i) {
  // Long enough for the workers to wake and take their share.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
  while (std::chrono::steady_clock::now() < until) {
  }
  static_cast<Job*>(context)->seen[i] = Seen{pthread_self(), own_schedule()};
}

// Runs jobs from a thread at SCHED_FIFO `kPriority`: first until every
// worker reports `until` (at most 20 s: a loaded machine may keep a worker
// from waking for a while), then `jobs` more, whose tasks are recorded.
// Gives the reason when the system refuses the class to the calling thread.
struct FifoRun {
  std::optional<std::string> refused;
  std::vector<Seen> on_workers;
  std::size_t on_caller = 0;
};

FifoRun run_from_fifo_thread(RenderPool& pool, std::optional<Schedule> until, int jobs) {
  FifoRun out;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = kPriority;
    if (const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); err != 0) {
      out.refused = std::strerror(err);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (until && worker_schedules() != std::vector<Schedule>(pool.workers(), *until) &&
           std::chrono::steady_clock::now() < deadline) {
      Job job;
      pool.run(job.seen.size(), &record_task, &job);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int j = 0; j < jobs; ++j) {
      Job job;
      pool.run(job.seen.size(), &record_task, &job);
      for (const Seen& s : job.seen) {
        if (pthread_equal(s.thread, pthread_self())) {
          ++out.on_caller;
        } else {
          out.on_workers.push_back(s);
        }
      }
    }
  }).join();
  return out;
}

// A real-time audio thread must never wait on a worker that ordinary work
// can pre-empt: the workers take its class and priority.
TEST(RenderPoolSchedule, WorkersTakeTheRealTimeClassAndPriorityOfTheCaller) {
  RenderPool pool(3);
  const FifoRun run = run_from_fifo_thread(pool, Schedule{SCHED_FIFO, kPriority}, 40);
  if (run.refused) GTEST_SKIP() << "this system grants no SCHED_FIFO here: " << *run.refused;
  EXPECT_EQ(worker_schedules(), std::vector<Schedule>(3, Schedule{SCHED_FIFO, kPriority}));
  ASSERT_FALSE(run.on_workers.empty()) << "the workers took part";
  for (const Seen& s : run.on_workers) EXPECT_EQ(s.schedule, (Schedule{SCHED_FIFO, kPriority}));

  // An ordinary caller afterwards (a silent clock): the workers follow it
  // back, and a worker still at the old class takes no task meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int j = 0; j < 40 || (worker_schedules() != std::vector<Schedule>(3, Schedule{SCHED_OTHER, 0}) &&
                             std::chrono::steady_clock::now() < deadline);
       ++j) {
    Job job;
    pool.run(job.seen.size(), &record_task, &job);
    for (const Seen& s : job.seen) EXPECT_EQ(s.schedule, (Schedule{SCHED_OTHER, 0}));
  }
  EXPECT_EQ(worker_schedules(), std::vector<Schedule>(3, Schedule{SCHED_OTHER, 0}));
}

// Drops the right to real-time scheduling from the calling thread alone
// (capabilities belong to a thread; its new threads inherit them).
bool drop_own_nice_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Workers the system refuses the caller's class: the caller renders every
// task itself instead of waiting for them.
TEST(RenderPoolSchedule, WorkersRefusedTheCallersClassLeaveTheTasksToTheCaller) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
  std::optional<RenderPool> pool;
  bool dropped = false;
  std::thread([&] {
    dropped = drop_own_nice_capability();
    pool.emplace(3);
  }).join();
  const FifoRun run = run_from_fifo_thread(*pool, std::nullopt, 20);
  setrlimit(RLIMIT_RTPRIO, &old);
  ASSERT_TRUE(dropped);
  if (run.refused) GTEST_SKIP() << "this system grants no SCHED_FIFO here: " << *run.refused;
  for (const Schedule& s : worker_schedules()) EXPECT_NE(s.policy, SCHED_FIFO);
  EXPECT_TRUE(run.on_workers.empty()) << run.on_workers.size() << " tasks ran on ordinary workers";
  EXPECT_EQ(run.on_caller, 20u * 12u);
}

}  // namespace
}  // namespace render_pool_schedule_test
}  // namespace ostrel::mix
