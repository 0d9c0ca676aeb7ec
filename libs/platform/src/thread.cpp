#include "ostrel/platform/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>

namespace ostrel::platform {

namespace {
thread_local std::string t_thread_name;
}  // namespace

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  // Linux caps names at 15 bytes plus the terminator; cut on a character
  // boundary so the kernel's copy stays valid UTF-8.
  std::string os_name(name.substr(0, 15));
  while (!os_name.empty() && os_name.size() < name.size() &&
         (static_cast<unsigned char>(name[os_name.size()]) & 0xC0) == 0x80) {
    os_name.pop_back();
  }
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_thread_name; }

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The kernel gives back a thread's place under the process limit before it
// drops the thread's id, so a missing id means the place is free.
// pthread_join returns as soon as the thread has left its stack, a moment
// before that.
void wait_until_thread_released(pid_t tid) {
  if (tid <= 0) return;
  const pid_t self = ::getpid();
  // A safety net only: the kernel finishes this within microseconds unless
  // the thread was pre-empted on its way out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::syscall(SYS_tgkill, self, tid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() > give_up) return;
    ::sched_yield();
  }
}

bool WorkerThreads::start(std::function<void()> body, std::error_code* refused) {
  auto id = std::make_unique<std::atomic<pid_t>>(0);
  std::thread t;
  try {
    t = std::thread([id = id.get(), body = std::move(body)] {
      id->store(current_thread_id(), std::memory_order_release);
      body();
    });
  } catch (const std::system_error& e) {
    if (refused != nullptr) *refused = e.code();
    return false;
  }
  threads_.push_back(Started{std::move(t), std::move(id)});
  return true;
}

void WorkerThreads::join_last() {
  if (threads_.empty()) return;
  Started& last = threads_.back();
  if (last.thread.joinable()) last.thread.join();
  wait_until_thread_released(last.id->load(std::memory_order_acquire));
  threads_.pop_back();
}

void WorkerThreads::join_all() {
  while (!threads_.empty()) join_last();
}

bool threads_could_start(std::size_t count) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool all = true;
  {
    WorkerThreads probes;
    for (std::size_t i = 0; i < count && all; ++i) {
      // Each waits until all are there, so they run at the same time.
      all = probes.start([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      });
    }
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  }  // joined and released
  return all;
}

}  // namespace ostrel::platform
