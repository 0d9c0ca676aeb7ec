#include "ostrel/mix/render_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "ostrel/logging/logger.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::mix {
namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The cores this process may run on, which a container or taskset may hold
// below the machine's count: a worker more than those only waits for a core
// while the block waits for its task.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

constexpr std::string_view kLogTarget = "ostrel_mix::render_pool";

// Threads the pool leaves room for, beside its workers.
constexpr std::size_t kRoomLeft = 4;

// A schedule packed into one word: the class above the priority, 0 for a
// schedule that could not be read.
std::uint32_t pack(int policy, int priority) {
  return (static_cast<std::uint32_t>(policy & 0xFF) << 8 | static_cast<std::uint32_t>(priority & 0xFF)) + 1;
}

RenderPool::Schedule unpack(std::uint32_t packed) {
  if (packed == 0) return {-1, 0};
  --packed;
  return {static_cast<int>(packed >> 8), static_cast<int>(packed & 0xFF)};
}

// The calling thread's schedule, asked of the kernel (two system calls that
// neither block nor allocate).
std::uint32_t own_schedule() {
  const int policy = sched_getscheduler(0);
  sched_param param{};
  if (policy < 0 || sched_getparam(0, &param) != 0) return 0;
  return pack(policy & ~SCHED_RESET_ON_FORK, param.sched_priority);
}

}  // namespace

std::size_t default_render_workers() {
  const std::size_t cores = usable_cores();
  return cores > 1 ? cores - 1 : 1;
}

RenderPool::RenderPool(std::size_t workers) : ranges_(std::make_unique<Range[]>(workers + 1)) {
  parts_.store(workers + 1, std::memory_order_relaxed);
  bool refused = false;
  for (std::size_t i = 0; i < workers && !refused; ++i) {
    refused = !threads_.start([this, i] {
      platform::set_current_thread_name("ostrel-mix-" + std::to_string(i + 1));
      worker_loop(i + 1);
    });
  }
  // More workers only render faster, but the program cannot do without the
  // threads that start after the pool: the one that drives playback (an
  // output stream's, a clock's), the autosave's, the control server's, an
  // import's. Where the system's limit leaves no room for those beside the
  // workers, workers give their places up.
  while (threads_.size() > 0 && (refused || !platform::threads_could_start(kRoomLeft))) {
    drop_last_worker();
    refused = false;
  }
  if (threads_.size() < workers)
    platform::log_warn(kLogTarget, fmt::format("{} of {} render workers started: the system allows no more threads",
                                               threads_.size(), workers));
  parts_.store(threads_.size() + 1, std::memory_order_relaxed);
}

void RenderPool::drop_last_worker() {
  keep_workers_.store(threads_.size() - 1);
  wake_.fetch_add(1);
  futex_wake_all(wake_);
  threads_.join_last();
}

RenderPool::~RenderPool() {
  stop_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_acq_rel);
  futex_wake_all(wake_);
  threads_.join_all();
}

void RenderPool::follow_caller(std::size_t self, std::uint32_t& tried) {
  const std::uint32_t wanted = wanted_schedule_.load(std::memory_order_acquire);
  if (wanted == tried) return;
  tried = wanted;
  if (wanted != 0) {
    const Schedule s = unpack(wanted);
    sched_param param{};
    param.sched_priority = s.priority;
    // Refused (no right to a real-time class here): the worker stays as it
    // is and takes no task of this caller's jobs.
    (void)pthread_setschedparam(pthread_self(), s.policy, &param);
  }
  ranges_[self].schedule.store(own_schedule(), std::memory_order_release);
}

bool RenderPool::take_one(std::size_t self) {
  const std::size_t parts = parts_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < parts; ++k) {
    const std::size_t range = self + k < parts ? self + k : self + k - parts;
    if (take_from(self, range)) return true;
  }
  return false;
}

bool RenderPool::take_from(std::size_t self, std::size_t range) {
  std::atomic<std::uint64_t>& next = ranges_[range].next;
  std::uint64_t v = next.load(std::memory_order_acquire);
  for (;;) {
    const auto index = static_cast<std::uint32_t>(v);
    if (index == kClosed) return false;
    // Read the job before claiming: a successful claim proves it was this
    // generation's job, which cannot change while one of its tasks is open.
    const std::size_t count = count_.load(std::memory_order_relaxed);
    const Task task = task_.load(std::memory_order_relaxed);
    void* context = context_.load(std::memory_order_relaxed);
    const bool realtime = realtime_.load(std::memory_order_relaxed);
    // A worker without the caller's schedule could be pre-empted by
    // ordinary work while the caller waits for its task.
    if (self != 0 && ranges_[self].schedule.load(std::memory_order_relaxed) != job_schedule_.load(std::memory_order_relaxed))
      return false;
    const std::size_t parts = parts_.load(std::memory_order_relaxed);
    if (index >= (range + 1) * count / parts) return false;
    if (!next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    const bool own = logging::current_thread_is_realtime();
    logging::set_current_thread_realtime(realtime);
    task(context, index);
    logging::set_current_thread_realtime(own);
    remaining_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
  }
}

void RenderPool::worker_loop(std::size_t self) {
  std::uint32_t tried = 0;
  ranges_[self].schedule.store(own_schedule(), std::memory_order_release);
  for (;;) {
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire) || self > keep_workers_.load(std::memory_order_acquire)) return;
    follow_caller(self, tried);
    while (take_one(self)) {
    }
    // Jobs often follow each other closely (the next phase of the same
    // block, or the next block offline): look for the next one for about
    // 150 µs before going to sleep, since waking a sleeper costs as much as a
    // whole phase of a small block.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(150);
    for (int spin = 0; wake_.load(std::memory_order_acquire) == seen; ++spin) {
      cpu_relax();
      if ((spin & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
    if (wake_.load(std::memory_order_acquire) != seen) continue;
    // Sequentially consistent with run(): either it sees this sleeper or we
    // see its new wake value (and the kernel rechecks it too).
    sleepers_.fetch_add(1);
    if (wake_.load() == seen && !stop_.load()) futex_wait(wake_, seen);
    sleepers_.fetch_sub(1);
  }
}

void RenderPool::run(std::size_t count, Task task, void* context) {
  if (count == 0) return;
  // The caller's schedule, read again when another thread runs the pool (a
  // new stream) and now and then (a priority given to the thread later).
  const unsigned long me = pthread_self();
  if (!have_caller_ || me != caller_ || ++runs_since_read_ >= 256) {
    have_caller_ = true;
    caller_ = me;
    runs_since_read_ = 0;
    caller_schedule_ = own_schedule();
    if (wanted_schedule_.load(std::memory_order_relaxed) != caller_schedule_)
      wanted_schedule_.store(caller_schedule_, std::memory_order_release);
  }
  ++generation_;
  const std::uint64_t gen = static_cast<std::uint64_t>(generation_) << 32;
  // Close the old job before its fields change, so late workers fail to claim.
  close_ranges(gen);
  count_.store(count, std::memory_order_relaxed);
  task_.store(task, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  realtime_.store(logging::current_thread_is_realtime(), std::memory_order_relaxed);
  job_schedule_.store(caller_schedule_, std::memory_order_relaxed);
  remaining_.store(count, std::memory_order_relaxed);
  const std::size_t parts = parts_.load(std::memory_order_relaxed);
  for (std::size_t r = 0; r < parts; ++r)
    ranges_[r].next.store(gen | (r * count / parts), std::memory_order_release);
  wake_.fetch_add(1);
  if (sleepers_.load() > 0) futex_wake_all(wake_);
  while (take_one(0)) {
  }
  // Only tasks already running are left. A long wait means a worker lost its
  // core to another thread: give ours up now and then so it can finish.
  for (std::uint32_t spin = 1; remaining_.load(std::memory_order_acquire) != 0; ++spin) {
    cpu_relax();
    if (spin % 16384 == 0) sched_yield();
  }
  close_ranges(gen);
}

void RenderPool::close_ranges(std::uint64_t gen) {
  const std::size_t parts = parts_.load(std::memory_order_relaxed);
  for (std::size_t r = 0; r < parts; ++r) ranges_[r].next.store(gen | kClosed, std::memory_order_release);
}

}  // namespace ostrel::mix
