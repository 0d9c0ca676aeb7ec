#pragma once
// Drops the right to real-time scheduling (CAP_SYS_NICE) from the calling
// thread alone: capabilities belong to a thread, and the threads it starts
// afterwards inherit what it has. Used to stand for a process that may not
// raise its own threads to a real-time class.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::test {

inline bool drop_own_nice_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace ostrel::test
