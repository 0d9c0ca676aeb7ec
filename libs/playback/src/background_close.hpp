#pragma once
// Closing a stream can block on the sound system (a server that no longer
// answers): the close runs on a thread of its own, and the caller waits for
// it only so long.
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

namespace ostrel::playback {

// In front of a stream's callback: once closed and no call is inside, what
// the callback calls is never reached again. enter() and leave() bracket
// every callback (lock-free, for the audio thread).
class CallbackGate {
 public:
  // True while the stream is open; leave() must follow either way.
  bool enter() {
    inside_.fetch_add(1);
    return !closed_.load();
  }
  void leave() { inside_.fetch_sub(1); }
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  // Waits up to about `wait` (in 1 ms steps) until no call is inside.
  bool wait_empty(std::chrono::milliseconds wait) const;

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> inside_{0};
};

// Runs `close` on a new thread named `thread_name` and waits at most `wait`
// for it; true when it finished in that time. Whatever `close` captures is
// kept alive for as long as it runs. A thread the system refuses is logged
// under `log_target` with `what` ("the audio stream") and counts as not
// finished.
bool close_within(std::chrono::milliseconds wait, const char* thread_name, std::function<void()> close,
                  std::string_view log_target, std::string_view what);

// A stream's close: shuts `gate`, runs `close` as close_within does, and
// when it does not finish in time says so and waits up to 200 ms for the
// callback to leave. True when the callback is never reached again.
bool close_behind_gate(CallbackGate& gate, std::chrono::milliseconds wait, const char* thread_name,
                       std::function<void()> close, std::string_view log_target, std::string_view what);

}  // namespace ostrel::playback
