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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::mix {

class RenderPool {
 public:
  using Task = void (*)(void* context, std::size_t index);

  // Starts `workers` threads named "ostrel-mix-<n>" (allocates: not on the
  // audio thread).
  explicit RenderPool(std::size_t workers);
  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;
  ~RenderPool();

  std::size_t workers() const { return threads_.size(); }

  // Runs task(context, i) for every i below count, on the workers and the
  // calling thread, and returns when all have finished. One job at a time.
  void run(std::size_t count, Task task, void* context);

 private:
  void worker_loop(std::size_t self);
  // Claims and runs one task, from thread `self`'s own run first; false when
  // none is left.
  bool take_one(std::size_t self);
  bool take_from(std::size_t range);
  void close_ranges(std::uint64_t gen);

  static constexpr std::uint32_t kClosed = 0xFFFFFFFFu;

  // Each counter threads write has a cache line of its own, apart from the
  // job's fields that all read: a claim then moves one line, not the line
  // every spinning worker and the waiting caller read.
  struct alignas(64) Range {
    // Generation in the high half, next task index in the low half.
    std::atomic<std::uint64_t> next{kClosed};
  };

  std::vector<std::thread> threads_;
  std::size_t parts_ = 1;  // the caller and the workers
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
  std::uint32_t generation_ = 0;
};

// Workers for a pool on this machine: one fewer than the cores this
// process may run on, at least 1.
std::size_t default_render_workers();

}  // namespace ostrel::mix
