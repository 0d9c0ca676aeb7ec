#include "ostrel/mix/render_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "ostrel/logging/logger.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/platform/realtime_service.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::mix {
namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

std::uint32_t own_tid() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

// A priority-inheritance futex word, taken and given back as the kernel
// expects: the owner's thread id in the word, 0 when free. Taking it from
// userspace is one compare-and-swap; a thread that waits for it in the
// kernel lends the owner its priority until the owner gives it back.
bool try_hold(std::atomic<std::uint32_t>& word, std::uint32_t tid) {
  std::uint32_t free = 0;
  return word.compare_exchange_strong(free, tid);
}

void give_back(std::atomic<std::uint32_t>& word, std::uint32_t tid) {
  std::uint32_t mine = tid;
  // Someone waits in the kernel (the waiters bit is set): it hands over.
  if (!word.compare_exchange_strong(mine, 0))
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0);
}

// Waits until the word's owner gives it back, lending the owner the calling
// thread's priority meanwhile. False when the kernel would not (the word
// then is left alone).
bool wait_for_holder(std::atomic<std::uint32_t>& word, std::uint32_t tid) {
  if (try_hold(word, tid)) {
    give_back(word, tid);
    return true;
  }
  if (syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_LOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0)
    return false;
  give_back(word, tid);
  return true;
}

bool is_realtime_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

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

// How long a worker looks for the next job before it sleeps. Offline, and
// between the phases of one block, jobs follow each other closely; live
// blocks are milliseconds apart, and a real-time worker that spins longer
// only keeps ordinary threads off its core.
constexpr auto kSpinAfterJob = std::chrono::microseconds(30);
// How long the caller spins for a task a worker at another schedule runs
// before it waits on that worker's futex. Sleeping in the kernel for a task
// that ends microseconds later costs a wake-up of the caller, and where
// cores doze (a virtual machine's) that wake-up alone can take milliseconds:
// more than the whole block. A worker on the caller's own core cannot run
// while the caller spins, so that one gets the caller's priority at once.
constexpr auto kSpinForStarted = std::chrono::microseconds(1000);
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

void RenderPool::follow_caller(std::size_t self, std::uint32_t& tried, std::uint32_t tid) {
  const std::uint32_t wanted = wanted_schedule_.load(std::memory_order_acquire);
  if (wanted == tried) return;
  tried = wanted;
  bool refused = false;
  if (wanted != 0) {
    const Schedule s = unpack(wanted);
    sched_param param{};
    param.sched_priority = s.priority;
    // A class the real-time service gave keeps its reset-on-fork flag,
    // which only a privileged thread may clear: then change with it kept.
    int err = 0;
    if (sched_setscheduler(0, s.policy, &param) != 0) {
      err = errno;
      if (sched_setscheduler(0, s.policy | SCHED_RESET_ON_FORK, &param) == 0) err = 0;
    }
    if (err != 0 && is_realtime_policy(s.policy)) {
      // No right to a real-time class of our own (RLIMIT_RTPRIO 0, as where
      // a sound server or the real-time service made the audio thread
      // real-time): ask the service, as the audio thread's owner may have.
      tl::expected<int, std::string> granted = tl::make_unexpected(std::string("the pool is ending"));
      {
        std::lock_guard lock(service_mutex_);
        if (service_refused_for_ == wanted) {
          granted = tl::make_unexpected(service_refusal_);
        } else if (!stop_.load(std::memory_order_acquire)) {
          granted = platform::request_realtime_from_service(static_cast<pid_t>(tid), s.priority);
          if (!granted) {
            service_refused_for_ = wanted;
            service_refusal_ = granted.error();
          }
        }
      }
      if (granted) {
        platform::log_info(kLogTarget, fmt::format("render worker {} runs at real-time priority {} from the system's "
                                                   "real-time service",
                                                   self, *granted));
      } else {
        refused = true;
        if (!told_refusal_.exchange(true))
          platform::log_warn(kLogTarget,
                             fmt::format("render workers stay at ordinary priority: the system refused them the audio "
                                         "thread's real-time class ({}; real-time service: {}). They help with the "
                                         "tracks they can start; the audio thread renders the rest.",
                                         std::strerror(err), granted.error()));
      }
    }
  }
  ranges_[self].refused.store(refused, std::memory_order_relaxed);
  ranges_[self].schedule.store(own_schedule(), std::memory_order_release);
}

RenderPool::Priority RenderPool::priority() const {
  Priority out;
  out.workers = threads_.size();
  out.caller_realtime = is_realtime_policy(unpack(wanted_schedule_.load(std::memory_order_acquire)).policy);
  for (std::size_t w = 1; w <= threads_.size(); ++w) {
    if (is_realtime_policy(unpack(ranges_[w].schedule.load(std::memory_order_acquire)).policy)) ++out.realtime;
    if (ranges_[w].refused.load(std::memory_order_relaxed)) ++out.refused;
  }
  return out;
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
    // A worker at a real-time class does not run an ordinary caller's
    // work ahead of the system's other ordinary threads.
    if (self != 0 &&
        is_realtime_policy(unpack(ranges_[self].schedule.load(std::memory_order_relaxed)).policy) &&
        !is_realtime_policy(unpack(job_schedule_.load(std::memory_order_relaxed)).policy))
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

void RenderPool::take_all(std::size_t self, std::uint32_t tid) {
  // Every claim and task runs with the futex word held, so that a caller
  // waiting for the task can lend this thread its priority. When the word
  // is taken the caller is just looking at it after the job's last task.
  while (try_hold(ranges_[self].busy, tid)) {
    ranges_[self].cpu.store(sched_getcpu(), std::memory_order_relaxed);
    const bool took = take_one(self);
    give_back(ranges_[self].busy, tid);
    if (!took) return;
  }
}

void RenderPool::worker_loop(std::size_t self) {
  std::uint32_t tried = 0;
  const std::uint32_t tid = own_tid();
  ranges_[self].schedule.store(own_schedule(), std::memory_order_release);
  for (;;) {
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire) || self > keep_workers_.load(std::memory_order_acquire)) return;
    follow_caller(self, tried, tid);
    take_all(self, tid);
    // Waking a sleeper costs as much as a whole phase of a small block:
    // look for the next job for a moment before sleeping.
    const auto until = std::chrono::steady_clock::now() + kSpinAfterJob;
    for (int spin = 0; wake_.load(std::memory_order_acquire) == seen; ++spin) {
      cpu_relax();
      if ((spin & 15) == 15 && std::chrono::steady_clock::now() > until) break;
    }
    if (wake_.load(std::memory_order_acquire) != seen) continue;
    // Sequentially consistent with run(): either it sees this sleeper or we
    // see its new wake value (and the kernel rechecks it too).
    sleepers_.fetch_add(1);
    if (wake_.load() == seen && !stop_.load()) futex_wait(wake_, seen);
    sleepers_.fetch_sub(1);
  }
}

void RenderPool::wait_for_started(std::size_t parts) {
  // A worker at the caller's own schedule is not pre-empted by anything
  // the caller would not be: spin for it. Any other worker could lose its
  // core to ordinary work, or to the caller itself on a shared core: wait
  // on its futex, which runs it at the caller's priority until its task is
  // done. That wait comes after spinning up to kSpinForStarted (at once for
  // a worker last seen on the caller's core), since waking from the futex
  // can take milliseconds where idle cores doze. Workers only move towards
  // the caller's schedule during a job, so those found elsewhere now are all
  // that may need it.
  const std::uint32_t job = job_schedule_.load(std::memory_order_relaxed);
  bool others = false;
  for (std::size_t w = 1; w < parts; ++w)
    others = others || ranges_[w].schedule.load(std::memory_order_relaxed) != job;
  const int here = others ? sched_getcpu() : -1;
  const auto patient_after =
      others ? std::chrono::steady_clock::now() + kSpinForStarted : std::chrono::steady_clock::time_point{};
  bool patient = false;
  for (std::uint32_t spin = 1; remaining_.load() != 0; ++spin) {
    if (others && !patient && spin % 64 == 0) patient = std::chrono::steady_clock::now() > patient_after;
    bool waited = false;
    for (std::size_t w = 1; others && w < parts; ++w) {
      if (ranges_[w].schedule.load(std::memory_order_relaxed) == job || ranges_[w].busy.load() == 0) continue;
      if (!patient && ranges_[w].cpu.load(std::memory_order_relaxed) != here) continue;
      waited = wait_for_holder(ranges_[w].busy, caller_tid_) || waited;
    }
    if (waited) continue;
    cpu_relax();
    // A worker at our priority that shares our core runs when we yield.
    if (spin % 16384 == 0) sched_yield();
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
    caller_tid_ = own_tid();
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
  // Only tasks workers started are left.
  wait_for_started(parts);
  close_ranges(gen);
}

void RenderPool::close_ranges(std::uint64_t gen) {
  const std::size_t parts = parts_.load(std::memory_order_relaxed);
  for (std::size_t r = 0; r < parts; ++r) ranges_[r].next.store(gen | kClosed, std::memory_order_release);
}

}  // namespace ostrel::mix
