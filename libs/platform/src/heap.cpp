#include "ostrel/platform/heap.hpp"

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::platform {

bool keep_freed_memory(const HeapSettings& settings) {
#if defined(__GLIBC__)
  auto as_int = [](std::size_t v) { return static_cast<int>(v > static_cast<std::size_t>(INT_MAX) ? INT_MAX : v); };
  // Setting either value also stops the library from moving both on its own.
  const bool trim = mallopt(M_TRIM_THRESHOLD, as_int(settings.keep_free)) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, as_int(settings.own_pages_from)) == 1;
  return trim && mmap;
#else
  (void)settings;
  return false;
#endif
}

}  // namespace ostrel::platform
