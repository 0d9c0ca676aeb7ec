#pragma once
// The live engine's own thread pool: a fixed set of workers that take the
// tasks of one job by index. Starting a job and waiting for it neither
// allocates nor locks: workers sleep on a futex, the caller takes tasks too
// and spins only for tasks already running. Each task runs with the caller's
// real-time flag.
//
// The tasks of a job are split into one run of indices per thread (the
// caller first, then each worker), and each thread takes from its own run
// before it helps the others. Jobs of the same size then give a task the
// same thread block after block, so a track's processors and buffers stay in
// that core's cache instead of moving between cores every block.
//
// The workers take the scheduling class and priority of the thread that
// runs the jobs (a real-time audio thread's), read again whenever another
// thread runs the pool. Where the system refuses a worker that class, the
// worker asks the system's real-time service for it; where that is refused
// too, it says so once and helps at ordinary priority. A worker at ordinary
// priority only slows the caller down if the caller has to wait for a task
// it started: the tasks nobody started the caller takes itself, and for a
// started one it spins for up to a millisecond (at once when the worker
// shares its core), then waits on the worker's priority-inheritance futex,
// which lends the worker the caller's priority until the task is done, so
// ordinary work cannot pre-empt it meanwhile. A worker with a real-time
// class takes no task of an ordinary caller's jobs.
//
// After a job a worker looks for the next one for a few tens of
// microseconds, then sleeps on a futex: a worker at real-time priority
// never holds a core long from the threads that record, read the disk or
// draw.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/platform/thread.hpp"

namespace ostrel::mix {

class RenderPool {
 public:
  using Task = void (*)(void* context, std::size_t index);

  // Starts `workers` threads named "ostrel-mix-<n>" (allocates: not on the
  // audio thread). Where the system's thread limit would leave no room for
  // a few more threads beside them, the pool goes on with fewer workers (or
  // none), so that the threads that are needed (an output stream's, a
  // clock's, the autosave's) can still start after it.
  explicit RenderPool(std::size_t workers);
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;
  ~RenderPool();

  std::size_t workers() const { return threads_.size(); }

  // How the workers stand towards the thread that runs the jobs.
  struct Priority {
    std::size_t workers = 0;
    // Workers that found themselves at a real-time class.
    std::size_t realtime = 0;
    // Workers the system refused the caller's real-time class, both
    // directly and through its real-time service.
    std::size_t refused = 0;
    // The caller that ran the pool last had a real-time class.
    bool caller_realtime = false;
    bool operator==(const Priority&) const = default;
  };
  Priority priority() const;

  // Runs task(context, i) for every i below count, on the workers and the
  // calling thread, and returns when all have finished. One job at a time.
  void run(std::size_t count, Task task, void* context);

  // A thread's scheduling class (SCHED_OTHER, SCHED_FIFO, ...) and static
  // priority.
  struct Schedule {
    int policy = 0;
    int priority = 0;
    bool operator==(const Schedule&) const = default;
  };

 private:
  void worker_loop(std::size_t self);
  // Gives worker `self` the schedule the caller asks for, once per change.
  void follow_caller(std::size_t self, std::uint32_t& tried, std::uint32_t tid);
  // Takes tasks while there are any, each under worker `self`'s futex.
  void take_all(std::size_t self, std::uint32_t tid);
  // The caller's wait for tasks other threads started.
  void wait_for_started(std::size_t parts);
  // Claims and runs one task, from thread `self`'s own run first; false when
  // none is left or `self` may take none of this job.
  bool take_one(std::size_t self);
  bool take_from(std::size_t self, std::size_t range);
  void close_ranges(std::uint64_t gen);
  // Stops the last worker (before any job).
  void drop_last_worker();

  static constexpr std::uint32_t kClosed = 0xFFFFFFFFu;

  // Each counter threads write has a cache line of its own, apart from the
  // job's fields that all read: a claim then moves one line, not the line
  // every spinning worker and the waiting caller read.
  struct alignas(64) Range {
    // Generation in the high half, next task index in the low half.
    std::atomic<std::uint64_t> next{kClosed};
    // The schedule its thread found it has, packed (0: not known yet).
    std::atomic<std::uint32_t> schedule{0};
    // A priority-inheritance futex word: the worker's thread id while it
    // claims or runs a task (the caller's while it waits on it), else 0.
    std::atomic<std::uint32_t> busy{0};
    // The core its worker last claimed a task on.
    std::atomic<int> cpu{-1};
    // The worker was refused the caller's real-time class.
    std::atomic<bool> refused{false};
  };

  platform::WorkerThreads threads_;
  // The caller and the workers; settled before any job (read by workers
  // that may already run while the constructor settles it).
  std::atomic<std::size_t> parts_{1};
  std::unique_ptr<Range[]> ranges_;
  alignas(64) std::atomic<std::size_t> remaining_{0};
  alignas(64) std::atomic<std::uint32_t> wake_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stop_{false};
  // The job; workers read it only while holding a claim of this generation.
  alignas(64) std::atomic<std::size_t> count_{0};
  std::atomic<Task> task_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<bool> realtime_{false};
  std::atomic<std::uint32_t> job_schedule_{0};
  // The schedule the caller asks the workers for (0: none yet), and the
  // workers above this index stop (a start the system refused).
  alignas(64) std::atomic<std::uint32_t> wanted_schedule_{0};
  std::atomic<std::size_t> keep_workers_{static_cast<std::size_t>(-1)};
  // A refusal was logged (once in the life of the pool).
  std::atomic<bool> told_refusal_{false};
  // The system's real-time service is asked by one worker at a time; once it
  // refused (or did not answer in time) a schedule, the pool's other workers
  // do not ask for it again, so a pool never waits on the service more than
  // once.
  std::mutex service_mutex_;
  std::uint32_t service_refused_for_ = 0;  // under service_mutex_
  std::string service_refusal_;            // its reason, under service_mutex_
  // The caller's side, touched only by run().
  std::uint32_t generation_ = 0;
  std::uint32_t caller_schedule_ = 0;
  std::uint32_t runs_since_read_ = 0;
  unsigned long caller_ = 0;
  std::uint32_t caller_tid_ = 0;
  bool have_caller_ = false;
};

// Workers for a pool on this machine: one fewer than the cores this
// process may run on, at least 1.
std::size_t default_render_workers();

}  // namespace ostrel::mix
