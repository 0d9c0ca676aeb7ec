/*
 * Bounds the time a caller spends on a close that may block, by running it on a detached thread
 * and waiting on a condition variable. A gated close first shuts the gate, then tries the timed
 * close, and only if that fails polls until no callback is inside. The wait state is shared by
 * caller and thread, since either may finish first.
 */
#include "background_close.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"
#include "ostrel/platform/thread.hpp"

namespace ostrel::playback {

namespace {

// What a background close and the thread that waits for it share.
struct CloseWait {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

}  // namespace

bool close_within(std::chrono::milliseconds wait, const char* thread_name, std::function<void()> close,
                  std::string_view log_target, std::string_view what) {
  // Owned jointly, because the detached thread may still use it after this function has returned.
  auto waiter = std::make_shared<CloseWait>();
  try {
    std::thread([close = std::move(close), waiter, thread_name] {
      platform::set_current_thread_name(thread_name);
      close();
      // Taken only after close() returns, so a blocked close never holds up the caller's timeout;
      // setting the flag under it prevents a lost wakeup.
      std::lock_guard lock(waiter->mutex);
      waiter->finished = true;
      waiter->done.notify_all();
    }).detach();
    std::unique_lock lock(waiter->mutex);
    return waiter->done.wait_for(lock, wait, [&] { return waiter->finished; });
  } catch (const std::system_error& e) {
    // Here the thread never started, so `close` has not run at all.
    platform::log_warn(log_target, fmt::format("cannot start the thread that closes {}: {}", what, e.what()));
  }
  return false;
}

bool CallbackGate::wait_empty(std::chrono::milliseconds wait) const {
  // A wait of 3 ms checks up to three times, sleeping after each, then once more below; zero or
  // less checks just once.
  for (auto left = wait.count(); left > 0; --left) {
    if (inside_.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return inside_.load() == 0;
}

bool close_behind_gate(CallbackGate& gate, std::chrono::milliseconds wait, const char* thread_name,
                       std::function<void()> close, std::string_view log_target, std::string_view what) {
  gate.close();
  if (close_within(wait, thread_name, std::move(close), log_target, what)) return true;
  platform::log_warn(log_target, fmt::format("{} does not close; it is left to close in the background", what));
  // The gate is closed: once no call is inside, none reaches the callback's
  // work again.
  return gate.wait_empty(std::chrono::milliseconds(200));
}

}  // namespace ostrel::playback
