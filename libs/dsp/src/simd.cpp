#include "simd.hpp"

#include <atomic>

namespace ostrel::dsp::simd {
namespace {

Level detect() {
#if OSTREL_DSP_HAVE_AVX2
  __builtin_cpu_init();
  // The vector kernels also use fused multiply-adds where the scalar code
  // calls fma (every processor with AVX2 has them).
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Level::Avx2;
#endif
  return Level::Baseline;
}

bool detect_wide() {
#if OSTREL_DSP_HAVE_AVX2
  return detect() == Level::Avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// Decided at load time, so the audio thread never meets a guarded static.
std::atomic<Level> g_level{detect()};
std::atomic<bool> g_wide{detect_wide()};

}  // namespace

Level level() { return g_level.load(std::memory_order_relaxed); }

void force_level(Level l) {
  g_level.store(l == Level::Avx2 ? detect() : Level::Baseline, std::memory_order_relaxed);
  g_wide.store(l == Level::Avx2 && detect_wide(), std::memory_order_relaxed);
}

bool wide() { return g_wide.load(std::memory_order_relaxed); }

void allow_wide(bool allowed) {
  g_wide.store(allowed && level() == Level::Avx2 && detect_wide(), std::memory_order_relaxed);
}

}  // namespace ostrel::dsp::simd
