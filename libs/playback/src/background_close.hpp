#pragma once
// Closing a stream can block on the sound system (a server that no longer
// answers): the close runs on a thread of its own, and the caller waits for
// it only so long.
#include <chrono>
#include <functional>
#include <string_view>

namespace ostrel::playback {

// Runs `close` on a new thread named `thread_name` and waits at most `wait`
// for it; true when it finished in that time. Whatever `close` captures is
// kept alive for as long as it runs. A thread the system refuses is logged
// under `log_target` with `what` ("the audio stream") and counts as not
// finished.
bool close_within(std::chrono::milliseconds wait, const char* thread_name, std::function<void()> close,
                  std::string_view log_target, std::string_view what);

}  // namespace ostrel::playback
