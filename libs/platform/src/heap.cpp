#include "ostrel/platform/heap.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ostrel::platform {

namespace {

#if defined(__GLIBC__)
// The trim threshold keep_freed_memory set; 0 while the library's own
// moving threshold is in force.
std::atomic<int> set_trim_threshold{0};
std::mutex trim_threshold_change;
#endif

}  // namespace

bool keep_freed_memory(const HeapSettings& settings) {
#if defined(__GLIBC__)
  auto as_int = [](std::size_t v) { return static_cast<int>(v > static_cast<std::size_t>(INT_MAX) ? INT_MAX : v); };
  // Setting either value also stops the library from moving both on its own.
  std::lock_guard hold(trim_threshold_change);
  const bool trim = mallopt(M_TRIM_THRESHOLD, as_int(settings.keep_free)) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, as_int(settings.own_pages_from)) == 1;
  if (trim) set_trim_threshold = as_int(settings.keep_free);
  return trim && mmap;
#else
  (void)settings;
  return false;
#endif
}

void return_free_heap_memory() {
#if defined(__GLIBC__)
  // malloc_trim hands back the free pages inside every arena and the top of
  // the main one, but not the free top of a thread's own arena: the library
  // trims that only on a free, and only beyond the trim threshold, which is
  // larger than such an arena ever grows. A free with a low threshold trims
  // the calling thread's.
  if (const int keep = set_trim_threshold.load(); keep > 0) {
    std::lock_guard hold(trim_threshold_change);
    constexpr int kLow = 128 << 10;
    if (mallopt(M_TRIM_THRESHOLD, kLow) == 1) {
      // At least the size at which a free looks at the top.
      if (void* p = std::malloc(std::size_t{kLow})) std::free(p);
      (void)mallopt(M_TRIM_THRESHOLD, keep);
    }
  }
  (void)malloc_trim(0);
#endif
}

void prepare_large_buffer(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20, kPage = 4096, kSmallest = std::uintptr_t{64} << 10;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  if (data == nullptr || bytes < kSmallest) return;
  // Only advice: memory it cannot be given to works as before.
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1), end = (start + bytes) & ~(kHuge - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  // Faulting the pages in ahead of the writes (Linux 5.14 on; older
  // kernels refuse and the pages fault as they are written).
  const std::uintptr_t page = (start + kPage - 1) & ~(kPage - 1), page_end = (start + bytes) & ~(kPage - 1);
  if (page_end > page) (void)madvise(reinterpret_cast<void*>(page), page_end - page, MADV_POPULATE_WRITE);
#endif
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace ostrel::platform
