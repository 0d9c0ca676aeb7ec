#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::platform {

// Names the calling thread. The kernel keeps only the first 15 bytes, so the
// full name is also kept in a thread-local for the logger.
void set_current_thread_name(std::string_view name);

// The full name given to set_current_thread_name, or "" when never named.
const std::string& current_thread_name();

// The kernel's id of the calling thread.
pid_t current_thread_id();

// Waits, after the thread with the kernel id `tid` of this process was
// joined, until the system no longer counts it against the process's thread
// limit (see WorkerThreads).
void wait_until_thread_released(pid_t tid);

// Threads started for one piece of work, where more threads only make the
// work faster: a start the system refuses (a process or task limit) is not
// an error, the work goes on with the threads there are.
//
// A thread that has ended and been joined still counts against the
// process's thread limit for a moment, until the kernel has released it;
// joining here also waits for that, so a thread started right afterwards (a
// playback clock, say) finds the room the joined ones leave.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { join_all(); }

  // Starts `body` on a new thread; false (and nothing started) when the
  // system refuses the thread, its reason in `refused` when given.
  // Allocates.
  bool start(std::function<void()> body, std::error_code* refused = nullptr);
  std::size_t size() const { return threads_.size(); }
  // Joins the thread started last and waits until the system no longer
  // counts it; the caller has made it end.
  void join_last();
  void join_all();

 private:
  struct Started {
    std::thread thread;
    // The kernel's id of the thread, once it has run far enough to say.
    std::unique_ptr<std::atomic<pid_t>> id;
  };
  std::vector<Started> threads_;
};

// Whether `count` more threads could run in this process now beside the ones
// there are: starts them, has them wait for each other, and ends them (a
// test for whether a library that starts threads of its own, and cannot
// take a refusal, has room).
bool threads_could_start(std::size_t count);

}  // namespace ostrel::platform
