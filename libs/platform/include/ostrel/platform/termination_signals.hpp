#pragma once
// SIGTERM, SIGHUP and SIGINT come from the system (a logout, a service
// stop, Ctrl+C in a terminal), not from a person closing the window: the
// program notes them and ends in order instead of dying where it stands.
#include <functional>
#include <optional>
#include <string>

namespace ostrel::platform {

// While it lives, the three signals are noted rather than ending the
// process, and `wake` runs on a thread of its own after each (a signal
// handler itself may do almost nothing), so a loop waiting for input sees
// the note. A second signal of the same kind ends the process at once, as
// if nothing were installed. The destructor puts the previous handlers back.
// Where the system refuses the thread, `wake` never runs: the signals are
// still noted, and `watcher_refused` holds the system's reason.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::function<void()> wake);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  std::optional<std::string> watcher_refused;
};

// The first termination signal received while a TerminationSignals lived.
std::optional<int> termination_signal_received();

}  // namespace ostrel::platform
