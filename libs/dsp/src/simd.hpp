#pragma once
// Eight-lane float vectors for the hot kernels, and the choice between the
// baseline build of a kernel and its AVX2 build at run time. A lane performs
// exactly the IEEE operations the scalar code performs on its sample (no
// contraction, no reassociation), so every path gives the same bits; the
// vectors only run independent recursions side by side.
#include <cstddef>
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace ostrel::dsp::simd {

typedef float f8 __attribute__((vector_size(32)));
typedef int i8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline f8 load(const float* p) {
  f8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, f8 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline f8 splat(float x) { return f8{x, x, x, x, x, x, x, x}; }
[[gnu::always_inline]] inline f8 select(i8 mask, f8 a, f8 b) { return mask ? a : b; }

// Whether this processor runs the AVX2 (and FMA) builds; tests may force the
// baseline.
enum class Level { Baseline, Avx2 };
Level level();
void force_level(Level l);

// Whether kernels that have an AVX-512 build run it (at the AVX2 level, on a
// processor with AVX-512 F, DQ and VL). Its lanes give the bits of the AVX2
// build; tests may hold it back to check that.
bool wide();
void allow_wide(bool allowed);

}  // namespace ostrel::dsp::simd

// Marks the AVX2 build of a kernel (x86-64 only), and the AVX-512 one.
#if defined(__x86_64__) && defined(__GNUC__)
#define OSTREL_DSP_AVX2 __attribute__((target("avx2")))
#define OSTREL_DSP_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))
#define OSTREL_DSP_HAVE_AVX2 1
#else
#define OSTREL_DSP_AVX2
#define OSTREL_DSP_HAVE_AVX2 0
#endif

// A lambda inside a kernel that is inlined into its AVX2 build is still a
// function of the baseline build: called, not inlined (as without
// optimisation), it would take 32-byte vectors by the other calling
// convention and read garbage. Such lambdas are always inlined.
#if defined(__GNUC__)
#define OSTREL_LAMBDA_INLINE __attribute__((always_inline))
#else
#define OSTREL_LAMBDA_INLINE
#endif
