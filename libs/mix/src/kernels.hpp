#pragma once
// The per-sample loops of the mixer. Each is built twice, for AVX2 and for
// the baseline, and the loader picks one; both give the same results (the
// same operations in the same order, no contraction).
#include <cstddef>

namespace ostrel::mix::detail {

// True when no value is NaN or infinite.
bool finite_all(const float* x, std::size_t n);
// The largest magnitude, non-finite values skipped (0 for none).
float peak_magnitude(const float* x, std::size_t n);
// out[i] += gain * (w * a[i])
void add_scaled(float* out, const float* a, float w, float gain, std::size_t n);
// out[i] += gain * (wa * a[i] + wb * b[i])
void add_scaled2(float* out, const float* a, float wa, const float* b, float wb, float gain, std::size_t n);
// dst[i] += g * src[i]
void add_gained(float* dst, const float* src, float g, std::size_t n);
// x[i] *= g
void scale(float* x, float g, std::size_t n);

}  // namespace ostrel::mix::detail
