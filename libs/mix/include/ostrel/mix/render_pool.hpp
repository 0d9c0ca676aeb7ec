#pragma once
// The live engine's own thread pool: a fixed set of workers that take the
// tasks of one job by index. Starting a job and waiting for it neither
// allocates nor locks: workers sleep on a futex, the caller takes tasks too
// and spins only for tasks already running. Each task runs with the caller's
// real-time flag.
#include <atomic>
#include <cstddef>
#include <cstdint>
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
  void worker_loop();
  bool take_one();

  static constexpr std::uint32_t kClosed = 0xFFFFFFFFu;

  std::vector<std::thread> threads_;
  // Each counter every thread writes has a cache line of its own, apart from
  // the job's fields that all read: a claim then moves one line, not the
  // line every spinning worker and the waiting caller read.
  // Generation in the high half, next task index in the low half.
  alignas(64) std::atomic<std::uint64_t> next_{kClosed};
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
