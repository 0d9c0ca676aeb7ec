#pragma once
#include <cstddef>
#include <vector>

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

// Asks for transparent huge pages behind [data, data + bytes): a buffer of
// many megabytes written once then takes a page fault per 2 MiB instead of
// one per 4 KiB (on virtual machines a fault can cost tens of microseconds).
// Only the whole huge pages inside the range are concerned; ranges smaller
// than one, and platforms without the setting, are left as they are.
void prefer_huge_pages(void* data, std::size_t bytes);

// n zero samples; a long buffer's storage is asked for huge pages before it
// is first written.
template <class T>
std::vector<T> zeroed_buffer(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  prefer_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

}  // namespace ostrel::platform
