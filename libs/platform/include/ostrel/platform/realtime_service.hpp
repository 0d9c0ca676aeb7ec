#pragma once
// The system's real-time service (RealtimeKit, on the system bus): it hands
// a round-robin real-time priority to a thread of a process that may not
// take one itself (no RLIMIT_RTPRIO, no CAP_SYS_NICE), the way sound servers
// get theirs.
#include <sys/types.h>

#include <string>

#include <tl/expected.hpp>

namespace ostrel::platform {

// Asks the service to run thread `tid` (a kernel thread id of this process)
// at real-time priority `priority`, lowered to the service's highest. The
// service grants only to processes whose RLIMIT_RTTIME is within its
// maximum, so the process's limit is lowered to that maximum first when it
// is above (see realtime_overrun.hpp for a thread that runs past it). Blocks
// on the bus for up to a second in all, behind one lock for the process;
// never call it from a thread that renders audio. Returns the priority
// granted, or why not.
// Without the D-Bus library in the build, always refused.
tl::expected<int, std::string> request_realtime_from_service(pid_t tid, int priority);

}  // namespace ostrel::platform
