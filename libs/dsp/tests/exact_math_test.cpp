// The eight-lane sine (in its AVX2 and AVX-512 builds), power of two and
// tangent must give the bits of their scalar forms, lane by lane, whatever
// mix of paths the lanes of one vector take; and the scalar forms the C
// library's on the platform the processors' renders were pinned on.
#include "plugins/exact_math.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ostrel::dsp::detail {
namespace exact_math_test {
namespace {

std::uint32_t bits_of(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Inputs spread over [lo, hi): evenly, then in random order so that vectors
// mix quadrants and kernel paths.
std::vector<float> inputs(float lo, float hi, std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i)
    v[i] = lo + (hi - lo) * static_cast<float>(static_cast<double>(i) / static_cast<double>(count));
  std::uint32_t x = 99;
  for (std::size_t i = count - 1; i > 0; --i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (i < count / 2) std::swap(v[i], v[x % (i + 1)]);
  }
  return v;
}

#if OSTREL_DSP_HAVE_AVX2
__attribute__((target("avx2,fma"))) void sin_x8(const float* in, float* out) {
  _mm256_storeu_ps(out, sin_f32x8(_mm256_loadu_ps(in)));
}
__attribute__((target("avx2,fma"))) void exp2_x8(const float* in, float* out) {
  _mm256_storeu_ps(out, exp2_f32x8(_mm256_loadu_ps(in)));
}
__attribute__((target("avx2,fma"))) void tan_x8(const float* in, float* out) {
  _mm256_storeu_ps(out, tan_f32x8(_mm256_loadu_ps(in)));
}
OSTREL_DSP_AVX512 void sin_x8_wide(const float* in, float* out) {
  _mm256_storeu_ps(out, sin_f32x8_wide(_mm256_loadu_ps(in)));
}
#endif

TEST(ExactMath, VectorFormsGiveTheScalarBits) {
  if (simd::level() != simd::Level::Avx2) GTEST_SKIP() << "this processor runs the scalar forms only";
#if OSTREL_DSP_HAVE_AVX2
  struct Case {
    const char* name;
    float lo, hi;
    void (*vector)(const float*, float*);
    float (*scalar)(float);
  };
  std::vector<Case> cases = {
      {"sin", 0.0f, 120.0f, sin_x8, sin_f32},       {"sin near 0", 0.0f, 0.01f, sin_x8, sin_f32},
      {"exp2", -128.0f, 128.0f, exp2_x8, exp2_f32}, {"exp2 of a sweep", -2.0f, 2.0f, exp2_x8, exp2_f32},
      {"tan", 0x1p-13f, 1.5f, tan_x8, tan_f32},     {"tan around pi/4", 0.6f, 0.9f, tan_x8, tan_f32},
  };
  // The AVX-512 builds, where this processor has them.
  if (simd::wide()) {
    cases.push_back({"sin, AVX-512", 0.0f, 120.0f, sin_x8_wide, sin_f32});
    cases.push_back({"sin near 0, AVX-512", 0.0f, 0.01f, sin_x8_wide, sin_f32});
  }
  for (const auto& k : cases) {
    const auto in = inputs(k.lo, k.hi, 1 << 20);
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); i += 8) k.vector(in.data() + i, out.data() + i);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < in.size(); ++i)
      if (bits_of(out[i]) != bits_of(k.scalar(in[i])) && wrong++ < 3)
        ADD_FAILURE() << k.name << " of " << in[i] << ": " << out[i] << " against " << k.scalar(in[i]);
    EXPECT_EQ(wrong, 0u) << k.name;
  }
#endif
}

// A few values checked once against glibc 2.36 on x86-64, the library the
// processors' pinned renders came from.
TEST(ExactMath, ScalarFormsKeepTheLibraryValues) {
  const struct {
    float (*f)(float);
    float x, want;
  } values[] = {
      {sin_f32, 1.0f, 0x1.aed548p-1f},
      {sin_f32, 3.0f, 0x1.210386p-3f},
      {sin_f32, 5.5f, -0x1.693c94p-1f},
      {sin_f32, 0x1.4f8b58p-17f, 0x1.4f8b58p-17f},
      {exp2_f32, 0.5f, 0x1.6a09e6p+0f},
      {exp2_f32, -1.75f, 0x1.306fep-2f},
      {exp2_f32, 2.0f, 4.0f},
      {exp2_f32, 0x1.333334p-2f, 0x1.3b2c48p+0f},
      {tan_f32, 0x1.99999ap-4f, 0x1.9af888p-4f},
      {tan_f32, 0x1.666666p-1f, 0x1.af406cp-1f},
      {tan_f32, 0x1.69e956p+0f, 0x1.94147ep+2f},
      {tan_f32, 1.0f, 0x1.8eb246p+0f},
  };
  for (const auto& v : values) EXPECT_EQ(bits_of(v.f(v.x)), bits_of(v.want)) << v.x;
}

}  // namespace
}  // namespace exact_math_test
}  // namespace ostrel::dsp::detail
