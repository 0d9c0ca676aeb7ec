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
  auto waiter = std::make_shared<CloseWait>();
  try {
    std::thread([close = std::move(close), waiter, thread_name] {
      platform::set_current_thread_name(thread_name);
      close();
      std::lock_guard lock(waiter->mutex);
      waiter->finished = true;
      waiter->done.notify_all();
    }).detach();
    std::unique_lock lock(waiter->mutex);
    return waiter->done.wait_for(lock, wait, [&] { return waiter->finished; });
  } catch (const std::system_error& e) {
    platform::log_warn(log_target, fmt::format("cannot start the thread that closes {}: {}", what, e.what()));
  }
  return false;
}

}  // namespace ostrel::playback
