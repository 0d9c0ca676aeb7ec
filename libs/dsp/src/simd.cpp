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

// Decided at load time, so the audio thread never meets a guarded static.
std::atomic<Level> g_level{detect()};

}  // namespace

Level level() { return g_level.load(std::memory_order_relaxed); }

void force_level(Level l) { g_level.store(l == Level::Avx2 ? detect() : Level::Baseline, std::memory_order_relaxed); }

}  // namespace ostrel::dsp::simd
