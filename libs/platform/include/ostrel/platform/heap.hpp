#pragma once
#include <cstddef>
#include <span>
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

// Hands the heap's free pages back to the system, in every thread's arena
// and in the middle of the heap too, not only at its top; the free top of
// the calling thread's own arena too. Costs a walk of the heap: for after
// large frees (a replaced session, a finished render, a large request),
// not for every frame.
void return_free_heap_memory();

// Readies [data, data + bytes), about to be written whole, in one go: asks
// for transparent huge pages behind its whole 2 MiB stretches and faults its
// pages in with one call. Filling a buffer page by page takes a fault per
// 4 KiB, and on virtual machines a fault can cost many microseconds. Ranges
// below 64 KiB, and systems without these settings, are left to fault as
// they are written.
void prepare_large_buffer(void* data, std::size_t bytes);

// n copies of `value` (zeros by default), a long buffer's storage readied by
// prepare_large_buffer first.
template <class T>
std::vector<T> large_buffer(std::size_t n, const T& value = T{}) {
  std::vector<T> v;
  v.reserve(n);
  prepare_large_buffer(v.data(), n * sizeof(T));
  v.resize(n, value);
  return v;
}

// A copy of `from`, readied as large_buffer is.
template <class T>
std::vector<T> copied_buffer(std::span<const T> from) {
  std::vector<T> v;
  v.reserve(from.size());
  prepare_large_buffer(v.data(), from.size() * sizeof(T));
  v.assign(from.begin(), from.end());
  return v;
}

}  // namespace ostrel::platform
