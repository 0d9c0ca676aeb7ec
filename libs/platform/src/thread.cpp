#include "ostrel/platform/thread.hpp"

#include <pthread.h>

namespace ostrel::platform {

namespace {
thread_local std::string t_thread_name;
}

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

}  // namespace ostrel::platform
