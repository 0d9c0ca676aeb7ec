#include "modulation.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <span>

#include "common.hpp"
#include "exact_math.hpp"
#include "simd.hpp"

namespace ostrel::dsp {

using detail::flush;

namespace {

constexpr float kTwoPi = 6.2831855f;

void set_target(SmoothedValue& s, float value) {
  if (std::isfinite(value)) s.target = value;
}

std::uint64_t samples_or_zero(float samples) {
  if (!std::isfinite(samples) || samples < 0.0f) return 0;
  return static_cast<std::uint64_t>(samples);
}

}  // namespace

float lfo_increment(float rate_hz, float sample_rate) {
  const float inc = rate_hz / sample_rate;
  if (!std::isfinite(inc)) return 0.0f;
  return std::clamp(inc, 0.0f, 0.5f);
}

namespace {

// Frames the modulated delays work out their settings for at a time.
constexpr std::size_t kChunk = 256;

void lfo_values_scalar(const float* phase, std::size_t from, std::size_t count, float odd_offset, float* even,
                       float* odd) {
  for (std::size_t i = from; i < count; ++i) {
    even[i] = detail::sin_f32(kTwoPi * phase[i]);
    float ph = phase[i] + odd_offset;
    ph -= std::floor(ph);
    odd[i] = detail::sin_f32(kTwoPi * ph);
  }
}

#if OSTREL_DSP_HAVE_AVX2
// The sine arguments of eight frames, a for even channels and b for odd
// ones; false when some phase lies outside [0, 1) (none in practice), whose
// frames are then worked out one by one, since the vector sine takes [0, 120).
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) bool lfo_arguments(const float* phase,
                                                                                     float odd_offset, __m256& a,
                                                                                     __m256& b) {
  const __m256 ph = _mm256_loadu_ps(phase);
  __m256 shifted = _mm256_add_ps(ph, _mm256_set1_ps(odd_offset));
  shifted = _mm256_sub_ps(shifted, _mm256_floor_ps(shifted));
  a = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), ph);
  b = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), shifted);
  const __m256 inside = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GE_OQ),
                                                    _mm256_cmp_ps(a, _mm256_set1_ps(120.0f), _CMP_LT_OQ)),
                                      _mm256_and_ps(_mm256_cmp_ps(b, _mm256_setzero_ps(), _CMP_GE_OQ),
                                                    _mm256_cmp_ps(b, _mm256_set1_ps(120.0f), _CMP_LT_OQ)));
  return _mm256_movemask_ps(inside) == 0xff;
}

// The vector loop, built once per instruction set: each build's sine is
// inlined into a function built for that set. The AVX-512 one works the
// sines eight doubles wide instead of in two halves of four.
#define OSTREL_LFO_VALUES(name, target, sine)                                                              \
  target void name(const float* phase, std::size_t count, float odd_offset, float* even, float* odd) {   \
    std::size_t i = 0;                                                                                     \
    for (; i + 8 <= count; i += 8) {                                                                       \
      __m256 a, b;                                                                                         \
      if (!lfo_arguments(phase + i, odd_offset, a, b)) {                                                   \
        lfo_values_scalar(phase, i, i + 8, odd_offset, even, odd);                                         \
        continue;                                                                                          \
      }                                                                                                    \
      _mm256_storeu_ps(even + i, sine(a));                                                                 \
      _mm256_storeu_ps(odd + i, sine(b));                                                                  \
    }                                                                                                      \
    lfo_values_scalar(phase, i, count, odd_offset, even, odd);                                             \
  }
OSTREL_LFO_VALUES(lfo_values_avx2, __attribute__((target("avx2,fma"))), detail::sin_f32x8)
OSTREL_LFO_VALUES(lfo_values_wide, OSTREL_DSP_AVX512, detail::sin_f32x8_wide)
#undef OSTREL_LFO_VALUES
#endif

// The LFO values of `count` frames of phases: sin(2 pi ph) for even channels,
// and for odd channels the same `odd_offset` cycles ahead, wrapped into [0, 1).
void lfo_values(const float* phase, std::size_t count, float odd_offset, float* even, float* odd) {
#if OSTREL_DSP_HAVE_AVX2
  if (simd::wide()) return lfo_values_wide(phase, count, odd_offset, even, odd);
  if (simd::level() == simd::Level::Avx2) return lfo_values_avx2(phase, count, odd_offset, even, odd);
#endif
  lfo_values_scalar(phase, 0, count, odd_offset, even, odd);
}

// Steps the smoothers once per frame of a chunk and records each current
// value; settled smoothers do not move, so their steps are left out.
template <std::size_t N>
void smoothed_run(SmoothedValue* const (&smoothers)[N], float (&values)[N][kChunk], std::size_t n) {
  bool moving = false;
  for (auto* s : smoothers) moving = moving || s->moving();
  if (!moving) {
    for (std::size_t k = 0; k < N; ++k) std::fill_n(values[k], n, smoothers[k]->current);
    return;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < N; ++k) {
      smoothers[k]->step();
      values[k][i] = smoothers[k]->current;
    }
}

// The LFO phase over a chunk, advanced before use.
void advance_phase(float& phase, float inc, float* out, std::size_t n) {
  float ph = phase;
  for (std::size_t i = 0; i < n; ++i) {
    ph += inc;
    if (ph >= 1.0f) ph -= 1.0f;
    out[i] = ph;
  }
  phase = ph;
}

// Eight frames at a time. Where a line's delay is longer than eight frames,
// the eight reads of a block need no sample the block writes, so they run
// side by side; each lane performs exactly the scalar operations of its
// frame, so the output bits are those of the frame-by-frame loop.
using simd::f8;
using simd::i8;
typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

// Unaligned loads and stores as float accesses (a copy through memcpy may
// touch anything, so every member would be loaded again after it).
typedef float f8u __attribute__((vector_size(32), aligned(4)));
typedef float f4u __attribute__((vector_size(16), aligned(4)));
[[gnu::always_inline]] inline f8 load8(const float* p) { return *reinterpret_cast<const f8u*>(p); }
[[gnu::always_inline]] inline void store8(float* p, f8 v) { *reinterpret_cast<f8u*>(p) = v; }

[[gnu::always_inline]] inline bool any_lane(i8 m) {
  const i4 lo = __builtin_shufflevector(m, m, 0, 1, 2, 3), hi = __builtin_shufflevector(m, m, 4, 5, 6, 7);
  return __builtin_ia32_movmskps((f4)(lo | hi)) != 0;
}

[[gnu::always_inline]] inline f8 magnitude8(f8 v) { return (f8)((i8)v & 0x7fffffff); }

// detail::flush and detail::finite_or_zero of each lane.
[[gnu::always_inline]] inline f8 flush8(f8 v) {
  const f8 m = magnitude8(v);
  return (f8)((i8)v & ((m > 1e-25f) & (m <= FLT_MAX)));
}
[[gnu::always_inline]] inline f8 finite_or_zero8(f8 v) { return (f8)((i8)v & (magnitude8(v) <= FLT_MAX)); }

// Lane j of the result is line.read_hermite(d[j]) as called after `ahead` +
// j further writes (d finite). False, with nothing read, where a read would
// reach a sample those writes make (a whole delay below ahead + j + 2) or
// its four samples wrap round the end of the storage.
[[gnu::always_inline]] inline bool hermite8(const DelayLine& line, f8 d, std::size_t ahead, f8& out) {
  const f8 longest = simd::splat(line.max_delay());
  d = d < 2.0f ? simd::splat(2.0f) : d;
  d = longest < d ? longest : d;
  const i8 whole = __builtin_convertvector(d, i8);
  const f8 t = d - __builtin_convertvector(whole, f8);
  const i8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const auto mask = static_cast<std::int32_t>(line.length() - 1);
  // The oldest of the four samples of each read, 2 before the read's base.
  const i8 start = (static_cast<std::int32_t>(line.write_index() + ahead) + lane - whole - 2) & mask;
  if (any_lane((whole - lane < static_cast<std::int32_t>(ahead) + 2) | (start > mask - 3))) return false;
  const float* data = line.data();
  f8 s2, s1, s0, sm1;
  if (!any_lane(whole != whole[0]) && start[0] <= mask - 10) {
    // One whole delay for the block (the usual case: the delay moves
    // slowly): the reads are consecutive, one vector per sample.
    s2 = load8(data + start[0]), s1 = load8(data + start[0] + 1);
    s0 = load8(data + start[0] + 2), sm1 = load8(data + start[0] + 3);
  } else {
    auto rows = [&](int j) __attribute__((always_inline)) {
      const f4 a = *reinterpret_cast<const f4u*>(data + start[j]);
      const f4 b = *reinterpret_cast<const f4u*>(data + start[j + 4]);
      return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
    };
    // Frames j and j + 4 in row j, transposed into one vector per sample.
    const f8 r0 = rows(0), r1 = rows(1), r2 = rows(2), r3 = rows(3);
    const f8 lo01 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    const f8 hi01 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    const f8 lo23 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    const f8 hi23 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    s2 = __builtin_shufflevector(lo01, lo23, 0, 1, 8, 9, 4, 5, 12, 13);
    s1 = __builtin_shufflevector(lo01, lo23, 2, 3, 10, 11, 6, 7, 14, 15);
    s0 = __builtin_shufflevector(hi01, hi23, 0, 1, 8, 9, 4, 5, 12, 13);
    sm1 = __builtin_shufflevector(hi01, hi23, 2, 3, 10, 11, 6, 7, 14, 15);
  }
  const f8 c1 = 0.5f * (s1 - sm1);
  const f8 c2 = sm1 - 2.5f * s0 + 2.0f * s1 - 0.5f * s2;
  const f8 c3 = 1.5f * (s0 - s1) + 0.5f * (s2 - sm1);
  out = ((c3 * t + c2) * t + c1) * t + s0;
  return true;
}

// Eight writes; straight from the register where they do not wrap (a copy
// through memory would wait for the store).
[[gnu::always_inline]] inline void write8(DelayLine& line, f8 v) {
  if (__builtin_expect(line.write_index() + 8 <= line.length(), 1)) {
    store8(line.data() + line.write_index(), v);
    line.written(8);
    return;
  }
  for (int j = 0; j < 8; ++j) line.write(v[j]);
}

// ----------------------------------------------------------- chunk kernels

// A chunk of the modulated delay: every channel's frames at..at+n-1.
struct ModDelayChunk {
  ChannelBuffers buffers;
  std::size_t at, n, channels;
  DelayLine* lines;
  float* lowpass;
  const float* lfo[2];  // even and odd channels
  const float *time, *feedback, *mix, *depth;
  float p, rate;
};

// Frames from..to-1 of channel c, one by one.
[[gnu::always_inline]] inline void mod_delay_frames(const ModDelayChunk& k, std::size_t c, std::size_t from,
                                                    std::size_t to) {
  float* x = k.buffers[c].data() + k.at;
  const float* s = k.lfo[c % 2];
  DelayLine& line = k.lines[c];
  float lp = k.lowpass[c];
  for (std::size_t i = from; i < to; ++i) {
    const float in = detail::finite_or_zero(x[i]);
    float d = (k.depth[i] * 0.5f * (s[i] + 1.0f) + k.time[i]) * 0.001f * k.rate;
    if (!std::isfinite(d) || d <= 0.0f) d = 0.0f;
    const float v = line.read_hermite(d);
    lp = flush(v + (lp - v) * k.p);
    line.write(flush(in + lp * k.feedback[i]));
    x[i] = lp * k.mix[i] + in * (1.0f - k.mix[i]);
  }
  k.lowpass[c] = lp;
}

// The reads of a block side by side, then the low-pass recursion frame by
// frame, then the writes and outputs side by side. Channels go in pairs
// whose recursions run interleaved, so they overlap.
[[gnu::always_inline]] inline void mod_delay_body(const ModDelayChunk& k) {
  const std::size_t whole = k.n / 8 * 8;
  for (std::size_t b = 0; b < whole; b += 8) {
    for (std::size_t c = 0; c < k.channels; c += 2) {
      const std::size_t m = std::min<std::size_t>(2, k.channels - c);
      f8 v[2] = {};
      bool read[2] = {false, false};
      for (std::size_t q = 0; q < m; ++q) {
        f8 d = (load8(k.depth + b) * 0.5f * (load8(k.lfo[(c + q) % 2] + b) + 1.0f) +
                load8(k.time + b)) *
               0.001f * k.rate;
        d = (magnitude8(d) <= FLT_MAX) & (d > 0.0f) ? d : f8{};
        read[q] = hermite8(k.lines[c + q], d, 0, v[q]);
        if (!read[q]) mod_delay_frames(k, c + q, b, b + 8);
      }
      // The flush is a branch that is almost never taken; the values go
      // into their lanes in registers (a vector load of eight scalar stores
      // would wait for them).
      float lp[2] = {k.lowpass[c], m == 2 ? k.lowpass[c + 1] : 0.0f};
      f8 low[2];
      for (int j = 0; j < 8; ++j) {
#pragma GCC unroll 2
        for (std::size_t q = 0; q < 2; ++q) {
          float l = v[q][j] + (lp[q] - v[q][j]) * k.p;
          if (__builtin_expect(!detail::kept(l), 0)) l = 0.0f;
          lp[q] = l;
          low[q][j] = l;
        }
      }
      for (std::size_t q = 0; q < m; ++q) {
        if (!read[q]) continue;
        k.lowpass[c + q] = lp[q];
        float* x = k.buffers[c + q].data() + k.at + b;
        const f8 in = finite_or_zero8(load8(x));
        write8(k.lines[c + q], flush8(in + low[q] * load8(k.feedback + b)));
        const f8 mix = load8(k.mix + b);
        store8(x, low[q] * mix + in * (1.0f - mix));
      }
    }
  }
  for (std::size_t c = 0; c < k.channels; ++c) mod_delay_frames(k, c, whole, k.n);
}

void mod_delay_baseline(const ModDelayChunk& k) { mod_delay_body(k); }
#if OSTREL_DSP_HAVE_AVX2
OSTREL_DSP_AVX2 void mod_delay_avx2(const ModDelayChunk& k) { mod_delay_body(k); }
#endif

void mod_delay_chunk(const ModDelayChunk& k) {
#if OSTREL_DSP_HAVE_AVX2
  if (simd::level() == simd::Level::Avx2) return mod_delay_avx2(k);
#endif
  mod_delay_baseline(k);
}

// A chunk of the chorus or the flanger: every channel's frames at..at+n-1.
struct ChorusChunk {
  ChannelBuffers buffers;
  std::size_t at, n, channels;
  DelayLine* lines;
  float* feedback_samples;
  const float* lfo[2];  // even and odd channels
  const float *delay, *depth, *feedback, *mix;
  float rate;
  bool flanger;
};

[[gnu::always_inline]] inline void chorus_frames(const ChorusChunk& k, std::size_t c, std::size_t from,
                                                 std::size_t to) {
  float* x = k.buffers[c].data() + k.at;
  const float* s = k.lfo[c % 2];
  const float *D = k.delay, *g = k.depth, *b = k.feedback, *w = k.mix;
  DelayLine& line = k.lines[c];
  float fb = k.feedback_samples[c];
  for (std::size_t i = from; i < to; ++i) {
    const float in = detail::finite_or_zero(x[i]);
    line.write(flush(in + fb * b[i]));
    const float ms = k.flanger ? std::max((1.0f - (1.0f - s[i]) * g[i] * 0.5f) * D[i], 0.05f)
                               : (s[i] + 1.0f) * g[i] * 3.0f + D[i];
    float d = ms * 0.001f * k.rate;
    d = std::isfinite(d) ? std::max(d, 2.0f) : 2.0f;
    const float v = line.read_hermite(d);
    fb = flush(v);
    x[i] = v * w[i] + in * (1.0f - w[i]);
  }
  k.feedback_samples[c] = fb;
}

// A block's reads come from before its writes, so the whole block runs side
// by side: each frame writes its input plus the previous frame's read.
[[gnu::always_inline]] inline void chorus_body(const ChorusChunk& k) {
  const std::size_t whole = k.n / 8 * 8;
  for (std::size_t b = 0; b < whole; b += 8) {
    const f8 D = load8(k.delay + b), g = load8(k.depth + b);
    for (std::size_t c = 0; c < k.channels; ++c) {
      float* x = k.buffers[c].data() + k.at + b;
      DelayLine& line = k.lines[c];
      const f8 s = load8(k.lfo[c % 2] + b);
      f8 ms;
      if (k.flanger) {
        ms = (1.0f - (1.0f - s) * g * 0.5f) * D;
        ms = ms < 0.05f ? simd::splat(0.05f) : ms;
      } else {
        ms = (s + 1.0f) * g * 3.0f + D;
      }
      f8 d = ms * 0.001f * k.rate;
      d = magnitude8(d) <= FLT_MAX ? (d < 2.0f ? simd::splat(2.0f) : d) : simd::splat(2.0f);
      f8 v;
      if (!hermite8(line, d, 1, v)) {
        chorus_frames(k, c, b, b + 8);
        continue;
      }
      const f8 in = finite_or_zero8(load8(x)), fb = flush8(v);
      const f8 before = __builtin_shufflevector(simd::splat(k.feedback_samples[c]), fb, 0, 8, 9, 10, 11, 12, 13, 14);
      write8(line, flush8(in + before * load8(k.feedback + b)));
      k.feedback_samples[c] = fb[7];
      const f8 w = load8(k.mix + b);
      store8(x, v * w + in * (1.0f - w));
    }
  }
  for (std::size_t c = 0; c < k.channels; ++c) chorus_frames(k, c, whole, k.n);
}

void chorus_baseline(const ChorusChunk& k) { chorus_body(k); }
#if OSTREL_DSP_HAVE_AVX2
OSTREL_DSP_AVX2 void chorus_avx2(const ChorusChunk& k) { chorus_body(k); }
#endif

void chorus_chunk(const ChorusChunk& k) {
#if OSTREL_DSP_HAVE_AVX2
  if (simd::level() == simd::Level::Avx2) return chorus_avx2(k);
#endif
  chorus_baseline(k);
}

}  // namespace

// ----------------------------------------------------------- modulated delay

ModDelayPlugin::ModDelayPlugin() : BuiltinPlugin("mod_delay") {}

void ModDelayPlugin::update_targets() {
  set_target(time_, params_.value(0));
  set_target(feedback_, params_.value(1) / 100.0f);
  set_target(mix_, params_.value(2) / 100.0f);
  set_target(depth_, params_.value(4) / 100.0f * 5.0f);
  lowpass_coefficient_ = std::exp(-kTwoPi * params_.value(5) / sample_rate_);
}

bool ModDelayPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void ModDelayPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  const std::uint32_t n = detail::capped_channels(channels);
  lines_ = build_delay_lines(n, static_cast<std::size_t>(std::floor(2.01f * sample_rate_)) + 8);
  lowpass_.assign(n, 0.0f);
  time_.coefficient = one_pole_coefficient(sample_rate_ * 0.12000000476837158f);
  const float c20 = one_pole_coefficient(sample_rate_ * 0.020000001f);
  feedback_.coefficient = mix_.coefficient = depth_.coefficient = c20;
  update_targets();
  // The lines are new and silent.
  reset_state();
}

void ModDelayPlugin::reset() {
  for (auto& l : lines_) l.clear();
  reset_state();
}

void ModDelayPlugin::reset_state() {
  std::fill(lowpass_.begin(), lowpass_.end(), 0.0f);
  phase_ = 0.0f;
  time_.jump();
  feedback_.jump();
  mix_.jump();
  depth_.jump();
}

void ModDelayPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, lines_.size(), frames);
  const float inc = lfo_increment(params_.value(3), sample_rate_);
  const float p = lowpass_coefficient_;
  const float rate = sample_rate_;
  float phase[kChunk], lfo[2][kChunk], settings[4][kChunk];
  SmoothedValue* const smoothers[4] = {&time_, &feedback_, &mix_, &depth_};
  for (std::size_t at = 0; at < ext.frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, ext.frames - at);
    smoothed_run(smoothers, settings, n);
    advance_phase(phase_, inc, phase, n);
    if (ext.channels > 0) lfo_values(phase, n, 0.25f, lfo[0], lfo[1]);
    const ModDelayChunk chunk{buffers, at, n, ext.channels, lines_.data(), lowpass_.data(), {lfo[0], lfo[1]},
                              settings[0], settings[1], settings[2], settings[3], p, rate};
    mod_delay_chunk(chunk);
  }
}

std::uint64_t ModDelayPlugin::tail() const {
  const float repeats = echo_repeat_count(std::fabs(params_.value(1)) / 100.0f);
  return samples_or_zero(repeats * params_.value(0) * 0.001f * sample_rate_);
}

// ----------------------------------------------------------- chorus/flanger

ChorusFlangerPlugin::ChorusFlangerPlugin(bool flanger)
    : BuiltinPlugin(flanger ? "flanger" : "chorus"), flanger_(flanger) {
  update_targets();
  delay_.jump();
  depth_.jump();
  feedback_.jump();
  mix_.jump();
}

void ChorusFlangerPlugin::update_targets() {
  set_target(delay_, value_or_zero("delay"));
  set_target(depth_, value_or_zero("depth") / 100.0f);
  set_target(feedback_, value_or_zero("feedback") / 100.0f);
  set_target(mix_, value_or_zero("mix") / 100.0f);
}

bool ChorusFlangerPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void ChorusFlangerPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  sample_rate_ = effective_sample_rate(sample_rate);
  const std::uint32_t n = detail::capped_channels(channels);
  lines_ = build_delay_lines(n, static_cast<std::size_t>(std::floor(0.045f * sample_rate_)) + 8);
  feedback_samples_.assign(n, 0.0f);
  const float c30 = one_pole_coefficient(sample_rate_ * 0.030000001f);
  delay_.coefficient = depth_.coefficient = feedback_.coefficient = mix_.coefficient = c30;
  update_targets();
  reset();
}

void ChorusFlangerPlugin::reset() {
  for (auto& l : lines_) l.clear();
  std::fill(feedback_samples_.begin(), feedback_samples_.end(), 0.0f);
  phase_ = 0.0f;
  delay_.jump();
  depth_.jump();
  feedback_.jump();
  mix_.jump();
}

void ChorusFlangerPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, lines_.size(), frames);
  const float inc = lfo_increment(value_or_zero("rate"), sample_rate_);
  const float odd_offset = flanger_ ? 0.25f : value_or_zero("spread") * 0.25f / 100.0f;
  const float rate = sample_rate_;
  float phase[kChunk], lfo[2][kChunk], settings[4][kChunk];
  SmoothedValue* const smoothers[4] = {&delay_, &depth_, &feedback_, &mix_};
  for (std::size_t at = 0; at < ext.frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, ext.frames - at);
    smoothed_run(smoothers, settings, n);
    advance_phase(phase_, inc, phase, n);
    if (ext.channels > 0) lfo_values(phase, n, odd_offset, lfo[0], lfo[1]);
    const ChorusChunk chunk{buffers,   at,          n,           ext.channels, lines_.data(), feedback_samples_.data(),
                            {lfo[0], lfo[1]}, settings[0], settings[1], settings[2],  settings[3],   rate,
                            flanger_};
    chorus_chunk(chunk);
  }
}

std::uint64_t ChorusFlangerPlugin::tail() const {
  const float delay = value_or_zero("delay");
  float a = flanger_ ? delay : value_or_zero("depth") / 100.0f * 6.0f + delay;
  const float q = std::fabs(value_or_zero("feedback")) / 100.0f;
  if (q >= 0.001f) a = a * echo_repeat_count(q);
  return samples_or_zero(std::max(a, 200.0f) * 0.001f * sample_rate_);
}

}  // namespace ostrel::dsp
