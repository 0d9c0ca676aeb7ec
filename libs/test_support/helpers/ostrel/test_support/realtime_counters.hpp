// Proof that real-time code neither allocates, frees nor blocks on a lock:
// this header replaces the test binary's global allocation functions and
// interposes pthread_mutex_lock, counting the calls made on threads whose
// real-time flag (ostrel::logging) is set. Include it in exactly one source
// file of a test binary that links ostrel_logging and libdl. Try-locks are
// not counted: they never wait.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <ostream>

#include "ostrel/logging/logger.hpp"

namespace ostrel::test {

struct RealtimeCounts {
  long allocations = 0;
  long frees = 0;
  long locks = 0;
  friend bool operator==(const RealtimeCounts&, const RealtimeCounts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RealtimeCounts& c) {
    return os << c.allocations << " allocations, " << c.frees << " frees, " << c.locks << " blocking locks";
  }
};

namespace realtime_detail {

inline std::atomic<long> g_allocations{0};
inline std::atomic<long> g_frees{0};
inline std::atomic<long> g_locks{0};

inline bool counting() { return ostrel::logging::current_thread_is_realtime(); }

// With OSTREL_REALTIME_BACKTRACE set, every counted call prints where it
// came from (to standard error, without allocating).
inline void trace(const char* what) {
  static const bool enabled = std::getenv("OSTREL_REALTIME_BACKTRACE") != nullptr;
  if (!enabled) return;
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  ::write(2, what, __builtin_strlen(what));
  ::backtrace_symbols_fd(frames, n, 2);
}

inline void* alloc(std::size_t n, std::size_t align) {
  if (counting()) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    trace("real-time allocation:\n");
  }
  n = n ? n : 1;
  return align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                           : std::malloc(n);
}
inline void* alloc_or_throw(std::size_t n, std::size_t align) {
  if (void* p = alloc(n, align)) return p;
  throw std::bad_alloc();
}
inline void release(void* p) noexcept {
  if (p && counting()) {
    g_frees.fetch_add(1, std::memory_order_relaxed);
    trace("real-time free:\n");
  }
  std::free(p);
}

using LockFn = int (*)(pthread_mutex_t*);
// Libraries lock while they load, before static initialisation: the real
// function is looked up on first use.
inline std::atomic<LockFn> g_real_lock{nullptr};
inline LockFn real_lock() {
  LockFn f = g_real_lock.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_lock.store(f, std::memory_order_release);
  }
  return f;
}

}  // namespace realtime_detail

inline RealtimeCounts realtime_counts() {
  using namespace realtime_detail;
  return {g_allocations.load(), g_frees.load(), g_locks.load()};
}
inline RealtimeCounts realtime_counts_since(const RealtimeCounts& before) {
  const RealtimeCounts now = realtime_counts();
  return {now.allocations - before.allocations, now.frees - before.frees, now.locks - before.locks};
}

}  // namespace ostrel::test

#ifdef OSTREL_REALTIME_COUNTERS_MAIN

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  using namespace ostrel::test::realtime_detail;
  if (counting()) {
    g_locks.fetch_add(1, std::memory_order_relaxed);
    trace("real-time lock:\n");
  }
  return real_lock()(mutex);
}

void* operator new(std::size_t n) { return ostrel::test::realtime_detail::alloc_or_throw(n, 0); }
void* operator new[](std::size_t n) { return ostrel::test::realtime_detail::alloc_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return ostrel::test::realtime_detail::alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ostrel::test::realtime_detail::alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return ostrel::test::realtime_detail::alloc_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return ostrel::test::realtime_detail::alloc_or_throw(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete[](void* p) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ostrel::test::realtime_detail::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ostrel::test::realtime_detail::release(p); }

#endif  // OSTREL_REALTIME_COUNTERS_MAIN
