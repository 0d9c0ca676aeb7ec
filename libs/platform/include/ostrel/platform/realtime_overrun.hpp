#pragma once
// A real-time thread that computes without pausing for longer than the
// process's RLIMIT_RTTIME is stopped by the kernel: first a SIGXCPU, then,
// at the hard limit, a SIGKILL. Left alone, the SIGXCPU ends the program.
// Here the soft limit sits below the hard one, and the thread that ran past
// it drops itself to ordinary priority in the signal's handler: the work
// goes on, slower, and the program says so.
//
// The signal is sent to the process, but the kernel hands it to the thread
// whose time ran out while that thread runs (it is the one the kernel names,
// and it is on a core); the handler drops only a thread that is real-time.
// Where an ordinary thread picks the signal up, the handler puts the soft
// limit back (the kernel moves it on with each signal), so the kernel
// signals again at its next look, before the hard limit.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

// Sets RLIMIT_RTTIME to at most `most_us` microseconds: the hard limit to
// that, the soft limit to half of it (lower limits stay), and installs the
// handler before the new limit holds. Returns the reason when the limit
// cannot be lowered.
std::optional<std::string> limit_realtime_run(rlim_t most_us);

// Installs the SIGXCPU handler (once per process; safe from any thread).
void handle_realtime_overruns();

// Kernel ids of the threads the handler dropped to ordinary priority since
// the last call, oldest first (at most a few dozen are remembered).
std::vector<pid_t> take_realtime_overruns();

// Takes the dropped threads and logs a warning for each, with its name.
void log_realtime_overruns();

}  // namespace ostrel::platform
