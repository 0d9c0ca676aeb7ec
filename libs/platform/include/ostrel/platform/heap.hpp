#pragma once
#include <cstddef>

namespace ostrel::platform {

// How much freed memory the process keeps for reuse.
struct HeapSettings {
  // Free memory at the top of the heap is handed back to the system only
  // beyond this size.
  std::size_t keep_free = std::size_t{64} << 20;
  // Blocks from this size up get pages of their own, returned on free.
  std::size_t own_pages_from = std::size_t{16} << 20;
};

// Sets up the process heap so that memory freed by one frame or one audio
// block is reused by the next instead of being returned to the system and
// faulted in again. The C library's default hands the top of the heap back
// whenever more than 128 KiB are free there; a renderer that frees its
// per-frame scene memory then takes thousands of page faults per frame.
// Call once, early in main. Returns false where the platform has no such
// setting (nothing changes then).
bool keep_freed_memory(const HeapSettings& settings = {});

}  // namespace ostrel::platform
