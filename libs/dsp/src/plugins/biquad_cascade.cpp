#include "biquad_cascade.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "simd.hpp"

namespace ostrel::dsp {
namespace {

using simd::f8;
using simd::i8;

// V vectors of eight lanes: sections 0..8V-1 of one channel. Lanes past the
// channel's sections have zero coefficients and state, so they output 0 and
// never feed a lane below them.
template <int V>
struct Chain {
  f8 b0[V], b1[V], b2[V], a1[V], a2[V];
  f8 z1[V], z2[V];
  f8 y[V];  // each lane's last output
  std::size_t sections = 0;
};

[[gnu::always_inline]] inline f8 magnitude(f8 v) { return (f8)((i8)v & 0x7fffffff); }

// Biquad::process in every lane. `active` (all ones in the steady state)
// keeps the state of lanes whose sample lies outside the run.
template <int V, bool kMasked>
[[gnu::always_inline]] inline void step(Chain<V>& c, float in, const i8* active) {
  f8 x[V];
  x[0] = __builtin_shufflevector(c.y[0], f8{in, in, in, in, in, in, in, in}, 8, 0, 1, 2, 3, 4, 5, 6);
  for (int v = 1; v < V; ++v) x[v] = __builtin_shufflevector(c.y[v], c.y[v - 1], 15, 0, 1, 2, 3, 4, 5, 6);
  for (int v = 0; v < V; ++v) {
    const f8 y = c.b0[v] * x[v] + c.z1[v];
    const f8 z1 = c.b1[v] * x[v] - c.a1[v] * y + c.z2[v];
    const f8 z2 = c.b2[v] * x[v] - c.a2[v] * y;
    // A non-finite output is 0 and clears both states; a state at or below
    // 1e-25 in magnitude, or not finite, is 0.
    const i8 finite = magnitude(y) <= FLT_MAX;
    const f8 m1 = magnitude(z1), m2 = magnitude(z2);
    const i8 keep1 = finite & (m1 > 1e-25f) & (m1 <= FLT_MAX);
    const i8 keep2 = finite & (m2 > 1e-25f) & (m2 <= FLT_MAX);
    c.y[v] = (f8)((i8)y & finite);
    const f8 n1 = (f8)((i8)z1 & keep1), n2 = (f8)((i8)z2 & keep2);
    if constexpr (kMasked) {
      c.z1[v] = active[v] ? n1 : c.z1[v];
      c.z2[v] = active[v] ? n2 : c.z2[v];
    } else {
      c.z1[v] = n1;
      c.z2[v] = n2;
    }
  }
}

template <int V>
void load_chain(Chain<V>& c, const CascadeChannel& ch) {
  c.sections = ch.count;
  for (int v = 0; v < V; ++v) {
    c.b0[v] = c.b1[v] = c.b2[v] = c.a1[v] = c.a2[v] = c.z1[v] = c.z2[v] = c.y[v] = f8{};
    for (int l = 0; l < 8; ++l) {
      const std::size_t s = std::size_t(v) * 8 + std::size_t(l);
      if (s >= ch.count) continue;
      const Biquad& b = *ch.sections[s];
      c.b0[v][l] = b.coeffs.b0, c.b1[v][l] = b.coeffs.b1, c.b2[v][l] = b.coeffs.b2;
      c.a1[v][l] = b.coeffs.a1, c.a2[v][l] = b.coeffs.a2;
      c.z1[v][l] = b.z1, c.z2[v][l] = b.z2;
    }
  }
}

template <int V>
void store_chain(const Chain<V>& c, const CascadeChannel& ch) {
  for (std::size_t s = 0; s < ch.count; ++s) {
    ch.sections[s]->z1 = c.z1[s / 8][s % 8];
    ch.sections[s]->z2 = c.z2[s / 8][s % 8];
  }
}

// Lanes working on a sample of the run at step t: lane s takes sample t - s.
template <int V>
[[gnu::always_inline]] inline void active_lanes(std::int32_t t, std::int32_t frames, i8* active) {
  for (int v = 0; v < V; ++v) {
    const i8 lane = i8{0, 1, 2, 3, 4, 5, 6, 7} + 8 * v;
    active[v] = (lane <= t) & (lane > t - frames);
  }
}

// C chains of the same section count, interleaved.
template <int V, int C>
[[gnu::always_inline]] inline void run_body(const CascadeChannel* channels, std::size_t frames_in, const float* gains) {
  Chain<V> c[C];
  for (int k = 0; k < C; ++k) load_chain(c[k], channels[k]);
  const auto frames = static_cast<std::int32_t>(frames_in);
  const auto last = static_cast<std::int32_t>(c[0].sections) - 1;  // the output lane
  const int out_v = last / 8, out_l = last % 8;
  float* x[C];
  for (int k = 0; k < C; ++k) x[k] = channels[k].samples;
  i8 active[V];
  // Inlined, so that it is compiled for the target of the build it is in.
  auto masked = [&](std::int32_t t) __attribute__((always_inline)) {
    active_lanes<V>(t, frames, active);
    for (int k = 0; k < C; ++k) step<V, true>(c[k], t < frames ? x[k][t] : 0.0f, active);
    if (t >= last)
      for (int k = 0; k < C; ++k) x[k][t - last] = c[k].y[out_v][out_l] * gains[t - last];
  };
  std::int32_t t = 0;
  for (; t < std::min(last, frames); ++t) masked(t);
  for (; t < last; ++t) masked(t);  // runs shorter than the cascade
  for (; t < frames; ++t) {
    for (int k = 0; k < C; ++k) step<V, false>(c[k], x[k][t], nullptr);
    for (int k = 0; k < C; ++k) x[k][t - last] = c[k].y[out_v][out_l] * gains[t - last];
  }
  for (; t < frames + last; ++t) masked(t);
  for (int k = 0; k < C; ++k) store_chain(c[k], channels[k]);
}

template <int V, int C>
void run_baseline(const CascadeChannel* channels, std::size_t frames, const float* gains) {
  run_body<V, C>(channels, frames, gains);
}

template <int V, int C>
OSTREL_DSP_AVX2 void run_avx2(const CascadeChannel* channels, std::size_t frames, const float* gains) {
  run_body<V, C>(channels, frames, gains);
}

template <int V, int C>
void run(const CascadeChannel* channels, std::size_t frames, const float* gains) {
  if (simd::level() == simd::Level::Avx2)
    run_avx2<V, C>(channels, frames, gains);
  else
    run_baseline<V, C>(channels, frames, gains);
}

typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

// One section per channel, the channels side by side (one lane each) with
// the states held in registers: Biquad::process lane by lane. The next output
// is b0 x + (the new first state, or 0 when flushing takes it); the two agree
// unless the state was flushed from something other than +0, so the output
// is formed at once and only such frames (decaying into silence, after a
// non-finite sample) take the exact choice: the flush test leaves the
// recursion's path.
void single_sections(const CascadeChannel* channels, std::size_t channel_count, std::size_t frames,
                     const float* gains) {
  Biquad* b[2] = {channels[0].sections[0], channel_count == 2 ? channels[1].sections[0] : channels[0].sections[0]};
  float* x[2] = {channels[0].samples, channel_count == 2 ? channels[1].samples : nullptr};
  const f4 b0{b[0]->coeffs.b0, b[1]->coeffs.b0}, b1{b[0]->coeffs.b1, b[1]->coeffs.b1};
  const f4 b2{b[0]->coeffs.b2, b[1]->coeffs.b2}, a1{b[0]->coeffs.a1, b[1]->coeffs.a1};
  const f4 a2{b[0]->coeffs.a2, b[1]->coeffs.a2};
  auto magnitude = [](f4 v) { return (f4)((i4)v & 0x7fffffff); };
  auto kept = [&](f4 v) { return (magnitude(v) > 1e-25f) & (magnitude(v) <= FLT_MAX); };
  f4 z2{b[0]->z2, b[1]->z2};
  // The first state as computed, and whether it stands (else it is 0).
  f4 n1{b[0]->z1, b[1]->z1};
  i4 keep1 = kept(n1);
  for (std::size_t i = 0; i < frames; ++i) {
    const f4 in{x[0][i], x[1] ? x[1][i] : 0.0f};
    const f4 front = b0 * in;
    f4 y = front + n1;
    const i4 same = keep1 | ((i4)n1 == 0);
    if (__builtin_expect(__builtin_ia32_movmskps((f4)same) != 0xf, 0)) y = keep1 ? y : front + 0.0f;
    // A non-finite output is 0 and clears both states.
    const i4 finite = magnitude(y) <= FLT_MAX;
    n1 = b1 * in - a1 * y + z2;
    const f4 n2 = b2 * in - a2 * y;
    keep1 = finite & kept(n1);
    z2 = (f4)((i4)n2 & (finite & kept(n2)));
    const f4 out = (f4)((i4)y & finite) * gains[i];
    x[0][i] = out[0];
    if (x[1]) x[1][i] = out[1];
  }
  const f4 z1 = (f4)((i4)n1 & keep1);
  b[0]->z1 = z1[0], b[0]->z2 = z2[0];
  if (channel_count == 2) b[1]->z1 = z1[1], b[1]->z2 = z2[1];
}

// Runs longer than this are cut: the wavefront is drained and refilled, which
// changes nothing but keeps the lane counters small.
constexpr std::size_t kMaxRun = 1 << 20;

}  // namespace

void run_biquad_cascades(const CascadeChannel* channels, std::size_t channel_count, std::size_t frames,
                         const float* gains) {
  // A single section has nothing to overlap with inside a channel.
  if (channels[0].count == 1 && (channel_count == 1 || channels[1].count == 1))
    return single_sections(channels, channel_count, frames, gains);
  for (std::size_t at = 0; at < frames; at += kMaxRun) {
    const std::size_t n = std::min(kMaxRun, frames - at);
    CascadeChannel part[2];
    const bool pair = channel_count == 2 && channels[0].count == channels[1].count;
    for (std::size_t k = 0; k < channel_count && k < 2; ++k) {
      part[k] = channels[k];
      part[k].samples += at;
    }
    const bool wide = std::max(part[0].count, channel_count == 2 ? part[1].count : 0) > 8;
    if (pair) {
      wide ? run<2, 2>(part, n, gains + at) : run<1, 2>(part, n, gains + at);
    } else {
      for (std::size_t k = 0; k < channel_count && k < 2; ++k)
        part[k].count > 8 ? run<2, 1>(&part[k], n, gains + at) : run<1, 1>(&part[k], n, gains + at);
    }
  }
}

}  // namespace ostrel::dsp
