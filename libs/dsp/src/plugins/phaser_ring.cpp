/*
 * Runs both effects in place, in chunks of at most 256 frames. Parameter changes only move
 * smoother targets; prepare() must come first, as it sizes the per-channel state, sets the
 * smoother coefficients and resets. For each chunk, process() works out the settings shared by the
 * channels frame by frame, then runs the audio through them. The phaser turns its sweep into
 * all-pass coefficients and filters up to four channels side by side, while the ring modulator
 * builds a swept carrier that multiplies the input, moves a short delay or tunes a comb. Phases,
 * envelope and filter states live in members between calls, so the block size does not restart
 * them.
 */
#include "phaser_ring.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "common.hpp"
#include "exact_math.hpp"
#include "modulation.hpp"

namespace ostrel::dsp {

using detail::finite_or_zero;
using detail::flush;

namespace {

constexpr float kTwoPi = 6.2831855f;

// A NaN or infinite value leaves the old target in place. The smoothed value feeds every later
// frame, so a bad target must not get in.
void set_target(SmoothedValue& s, float value) {
  if (std::isfinite(value)) s.target = value;
}

// A rounded choice value; zero, negative or non-finite values give 0.
std::uint32_t choice_index(float value) {
  if (!std::isfinite(value) || value <= 0.0f) return 0;
  // Halves round up, so 0.5 gives 1 and 2.5 gives 3. The cap comes before the cast because
  // converting a float outside the integer's range is undefined.
  return static_cast<std::uint32_t>(std::min(std::round(value), 255.0f));
}

std::uint64_t samples_or_zero(float samples) {
  if (!std::isfinite(samples) || samples < 0.0f) return 0;
  // The limit lies just under 2^64, about 1.845e19, so the cast below stays in range. Infinity has
  // already returned 0, not the maximum.
  if (samples >= 1.8e19f) return UINT64_MAX;
  return static_cast<std::uint64_t>(samples);
}

}  // namespace

std::size_t phaser_stage_count(float value) {
  constexpr std::size_t kCounts[] = {2, 4, 6, 8, 12};
  // Indices above 4 share the last entry: 2.6 rounds to 3 and gives 8 stages, while 9 gives 12.
  return kCounts[std::min<std::size_t>(choice_index(value), 4)];
}

// ----------------------------------------------------------- phaser

PhaserPlugin::PhaserPlugin() : BuiltinPlugin("phaser") {}

// The numbers are positions in the parameter table. Percentages become fractions and the centre
// stays in Hz. Entries 0 and 2, the rate and the stage choice, are not smoothed; process() reads
// them directly.
void PhaserPlugin::update_targets() {
  set_target(depth_, params_.value(1) / 100.0f);
  set_target(feedback_, params_.value(3) / 100.0f);
  set_target(center_, params_.value(4));
  set_target(mix_, params_.value(5) / 100.0f);
}

bool PhaserPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void PhaserPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  // Each channel gets all twelve states whatever the current stage count, so process() can change
  // the count without allocating.
  states_.assign(channels_, std::array<float, 12>{});
  feedback_samples_.assign(channels_, 0.0f);
  // The smoothing time is given in samples: 30 ms at 48 kHz is 1440.
  const float c = one_pole_coefficient(rate_ * 0.030000001f);
  depth_.coefficient = feedback_.coefficient = center_.coefficient = mix_.coefficient = c;
  // Targets must be current before reset(), which makes the smoothers jump to them; otherwise the
  // first block would glide from old settings.
  update_targets();
  reset();
}

void PhaserPlugin::reset() {
  for (auto& s : states_) s.fill(0.0f);
  std::fill(feedback_samples_.begin(), feedback_samples_.end(), 0.0f);
  phase_ = 0.0f;
  depth_.jump();
  feedback_.jump();
  center_.jump();
  mix_.jump();
}

// A fixed tenth of a second whatever the feedback, 4800 samples at 48 kHz.
std::uint64_t PhaserPlugin::tail() const { return samples_or_zero(0.1f * rate_); }

namespace {

// The all-pass coefficient of one frame, as the sweep defines it: the LFO
// (odd channels a quarter cycle ahead) moves the frequency over +-2 octaves
// at full depth around the centre.
float phaser_coefficient(float phase, bool odd, float depth, float centre, float top, float rate) {
  float ph = phase;
  if (odd) {
    ph += 0.25f;
    // Wraps the shifted phase back into one cycle: 0.9 becomes 1.15, then 0.15.
    ph -= std::floor(ph);
  }
  const float s = detail::sin_f32(kTwoPi * ph);
  // The exponent is in octaves. With the sine at 1 and a depth of 0.5 it is 1, so a centre of 800
  // Hz moves to 1600 Hz; at full depth it would reach 3200 Hz.
  float f = detail::exp2_f32(s * depth * 2.0f) * centre;
  f = std::isfinite(f) ? std::clamp(f, 20.0f, top) : 20.0f;
  const float k = detail::tan_f32(3.1415927f * f / rate);
  // The tangent is positive over the clamped range, so the result stays strictly between -1 and 1
  // and the all-pass is stable. It is near -1 for low frequencies and 0 at a quarter of the sample
  // rate, where k is 1.
  return (k - 1.0f) / (k + 1.0f);
}

// A multiple of four, so only the last chunk of a call can leave frames over for the scalar
// coefficient code.
constexpr std::size_t kChunk = 256;

// The sweep over the frames of a chunk.
struct PhaserSweep {
  // These arrays start uninitialised. process() fills the first n entries for each chunk before
  // anything reads them, and `dry` holds 1 - mix.
  float phase[kChunk], depth[kChunk], centre[kChunk];
  float feedback[kChunk], mix[kChunk], dry[kChunk];
  float coefficient[2][kChunk];  // even and odd channels
  std::size_t parities = 0;      // 2 with an odd channel, else 1 or 0
  float top = 0.0f, rate = 48000.0f;

  // Covers from..to-1, so an empty range does nothing. This form also finishes the frames that the
  // four-wide one leaves over.
  void coefficients(std::size_t from, std::size_t to) {
    for (std::size_t p = 0; p < parities; ++p)
      for (std::size_t i = from; i < to; ++i)
        coefficient[p][i] = phaser_coefficient(phase[i], p == 1, depth[i], centre[i], top, rate);
  }
};

#if OSTREL_DSP_HAVE_AVX2
// Frames at..at+3 of both parities at once, even frames in the low lanes.
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) void coefficients4(PhaserSweep& s, std::size_t at) {
  const __m128 ph = _mm_loadu_ps(s.phase + at);
  __m128 odd = _mm_add_ps(ph, _mm_set1_ps(0.25f));
  odd = _mm_sub_ps(odd, _mm_floor_ps(odd));
  const __m256 arg = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), _mm256_set_m128(odd, ph));
  const __m128 d4 = _mm_loadu_ps(s.depth + at), c4 = _mm_loadu_ps(s.centre + at);
  const __m256 e = _mm256_mul_ps(_mm256_mul_ps(detail::sin_f32x8(arg), _mm256_set_m128(d4, d4)), _mm256_set1_ps(2.0f));
  __m256 f = _mm256_mul_ps(detail::exp2_f32x8(e), _mm256_set_m128(c4, c4));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // Taken before the clamps, which would turn +infinity into `top`; the scalar form gives 20 Hz
  // for it. Ordered compares are false for NaN, so NaN also ends up at 20 Hz in the last blend.
  const __m256 finite = _mm256_cmp_ps(_mm256_andnot_ps(sign, f), _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ);
  const __m256 lowest = _mm256_set1_ps(20.0f), top = _mm256_set1_ps(s.top);
  f = _mm256_blendv_ps(f, lowest, _mm256_cmp_ps(f, lowest, _CMP_LT_OQ));
  f = _mm256_blendv_ps(f, top, _mm256_cmp_ps(top, f, _CMP_LT_OQ));
  f = _mm256_blendv_ps(lowest, f, finite);
  const __m256 t = _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(3.1415927f), f), _mm256_set1_ps(s.rate));
  const __m256 k = detail::tan_f32x8(t);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 a = _mm256_div_ps(_mm256_sub_ps(k, one), _mm256_add_ps(k, one));
  _mm_storeu_ps(s.coefficient[0] + at, _mm256_castps256_ps128(a));
  _mm_storeu_ps(s.coefficient[1] + at, _mm256_extractf128_ps(a, 1));
  // The vector functions take sines of [0, 120), powers of magnitude below
  // 128 and tangents of [2^-13, 1.5); other frames (none in practice) are
  // worked out one by one.
  const __m256 inside =
      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(arg, _mm256_setzero_ps(), _CMP_GE_OQ),
                                  _mm256_cmp_ps(arg, _mm256_set1_ps(120.0f), _CMP_LT_OQ)),
                    _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, e), _mm256_set1_ps(128.0f), _CMP_LT_OQ),
                                  _mm256_and_ps(_mm256_cmp_ps(t, _mm256_set1_ps(0x1p-13f), _CMP_GE_OQ),
                                                _mm256_cmp_ps(t, _mm256_set1_ps(1.5f), _CMP_LT_OQ))));
  // One lane out of range is enough to redo all four frames, overwriting the values just stored.
  // NaN fails the ordered compares and so comes here too.
  if (_mm256_movemask_ps(inside) != 0xff) s.coefficients(at, at + 4);
}
#endif

// Casts between these two types reinterpret the bits. Comparisons give all ones or all zeros in
// each lane, which is why their results can be used directly as masks with &.
typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

// Whether flushing keeps each lane (finite and above 1e-25 in magnitude).
[[gnu::always_inline]] inline i4 kept(f4 v) {
  // Clearing the sign bit gives the magnitude. NaN fails both tests below, infinity the second and
  // 1e-26 the first. Dropping tiny values keeps decaying feedback away from subnormal numbers,
  // which are slow on many processors.
  const f4 m = (f4)((i4)v & 0x7fffffff);
  return (m > 1e-25f) & (m <= FLT_MAX);
}

// Up to four channels side by side, one lane each; a group starts at an even
// channel, so lane l has parity l % 2.
struct PhaserLanes {
  std::size_t used = 0;  // 1 to 4
  // Only the first `used` entries are set. `x` points at the chunk's first frame, while `z` and
  // `feedback` point into the plugin's vectors, which must not be resized while a group is in use.
  float* x[4];
  std::array<float, 12>* z[4];
  float* feedback[4];
};

// A group's all-pass states, and its last output not yet flushed with
// whether flushing keeps it.
// L lanes hold channels; the others run on silence.
template <std::size_t N, std::size_t L>
struct PhaserChain {
  f4 z[N] = {};
  f4 u = {};
  i4 keep = {};

  // Gathers one state of each channel per vector; lanes from L up stay 0. The mask is rebuilt from
  // the saved feedback, and a saved zero still passes run()'s quick test because that test also
  // accepts u == 0.
  [[gnu::always_inline]] void load(const PhaserLanes& l) {
    for (std::size_t k = 0; k < N; ++k) {
      float t[4] = {};
      for (std::size_t lane = 0; lane < L; ++lane) t[lane] = (*l.z[lane])[k];
      z[k] = f4{t[0], t[1], t[2], t[3]};
    }
    float t[4] = {};
    for (std::size_t lane = 0; lane < L; ++lane) t[lane] = *l.feedback[lane];
    u = f4{t[0], t[1], t[2], t[3]};
    keep = kept(u);
  }
  [[gnu::always_inline]] void store(const PhaserLanes& l) const {
    // Applies the flush that run() put off, so the saved feedback is finite and is either 0 or
    // above the threshold.
    const f4 last = (f4)((i4)u & keep);
    for (std::size_t lane = 0; lane < L; ++lane) {
      *l.feedback[lane] = last[lane];
      // Only N states are written back. With fewer than twelve stages in use, the states of the
      // higher stages keep their earlier values.
      for (std::size_t k = 0; k < N; ++k) (*l.z[lane])[k] = z[k][lane];
    }
  }

  // Frames from..to-1: each lane performs the per-sample steps of a single
  // channel exactly.
  [[gnu::always_inline]] void run(const PhaserLanes& l, const PhaserSweep& s, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      float t[4] = {};
      for (std::size_t lane = 0; lane < L; ++lane) t[lane] = l.x[lane][i];
      f4 in = f4{t[0], t[1], t[2], t[3]};
      in = (f4)((i4)in & ((f4)((i4)in & 0x7fffffff) <= FLT_MAX));
      const float ae = s.coefficient[0][i], ao = s.coefficient[1][i];
      // Lanes 0 and 2 are even channels, 1 and 3 odd ones, so two coefficients serve all four.
      const f4 a = f4{ae, ao, ae, ao};
      // The feedback term is u x b, or 0 x b where flushing takes u; the two
      // agree unless u was flushed from something other than +0, so only
      // such frames wait for the flush test.
      const float b = s.feedback[i];
      const f4 term = u * b;
      f4 v = in + term;
      // The zero test looks at the bits, so -0 does not pass it. The sign bits of the mask are
      // then gathered into a number, and 0xf means that the cheap term is right in all four lanes.
      const i4 same = keep | ((i4)u == 0);
      if (__builtin_expect(__builtin_ia32_movmskps((f4)same) != 0xf, 0)) {
        // Not simply 0: a negative b gives -0 and a non-finite b gives NaN, as multiplying the
        // flushed value would.
        const float zero_b = 0.0f * b;
        v = in + (keep ? term : f4{zero_b, zero_b, zero_b, zero_b});
      }
#pragma GCC unroll 12
      for (std::size_t k = 0; k < N; ++k) {
        // A first-order all-pass with a single state. With a = -0.5, an input of 1 and an empty
        // state, y is -0.5 and the next state 0.75; a following input of 0 then gives 0.75. The
        // level is unchanged at all frequencies and only the phase turns.
        const f4 y = a * v + z[k];
        const f4 next = v - a * y;
        z[k] = (f4)((i4)next & kept(next));
        v = y;
      }
      // Only the mask is worked out here. The output below uses v unflushed, and the next frame's
      // feedback or store() applies the mask.
      keep = kept(v);
      u = v;
      // Mixing the phase-shifted signal with the input makes the notches, where the two cancel.
      // Without feedback and at an even mix, four stages give two notches.
      const f4 out = v * s.mix[i] + in * s.dry[i];
      for (std::size_t lane = 0; lane < L; ++lane) l.x[lane][i] = out[lane];
    }
  }
};

template <std::size_t N, std::size_t L>
[[gnu::always_inline]] inline void run_group(const PhaserLanes& l, const PhaserSweep& s, std::size_t n) {
  // The chain is a local copy, so its states can stay in registers over the chunk and memory is
  // touched only by load() and store().
  PhaserChain<N, L> c;
  c.load(l);
  c.run(l, s, 0, n);
  c.store(l);
}

// The coefficients of the chunk's frames first (they do not depend on the
// audio), then the chains channel group by channel group.
template <std::size_t N>
[[gnu::always_inline]] inline void chunk_body(const PhaserSweep& s, const PhaserLanes* groups, std::size_t count,
                                              std::size_t n) {
  for (std::size_t g = 0; g < count; ++g) {
    // Turns the run-time channel count into a template argument, so the lane loops have a fixed
    // length. The default case is a full group of four.
    switch (groups[g].used) {
      case 1:
        run_group<N, 1>(groups[g], s, n);
        break;
      case 2:
        run_group<N, 2>(groups[g], s, n);
        break;
      case 3:
        run_group<N, 3>(groups[g], s, n);
        break;
      default:
        run_group<N, 4>(groups[g], s, n);
        break;
    }
  }
}

template <std::size_t N>
void chunk_baseline(PhaserSweep& s, const PhaserLanes* groups, std::size_t count, std::size_t n) {
  s.coefficients(0, n);
  chunk_body<N>(s, groups, count, n);
}

#if OSTREL_DSP_HAVE_AVX2
// The first group's chain runs four frames behind the coefficients: the
// chain waits on its own latency, the coefficients are independent work the
// processor can do meanwhile.
template <std::size_t N, std::size_t L>
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) void first_group_avx2(const PhaserLanes& l,
                                                                                        PhaserSweep& s,
                                                                                        std::size_t n) {
  // For n = 10 this is 8: two blocks of four are vectorised and frames 8 and 9 go through the
  // scalar code.
  const std::size_t full = n / 4 * 4;
  PhaserChain<N, L> c;
  c.load(l);
  if (full > 0) coefficients4(s, 0);
  for (std::size_t at = 0; at < full; at += 4) {
    // Block at + 4 is prepared just before the chain runs block `at`, whose coefficients came from
    // the previous round or from the call before the loop.
    if (at + 4 < full) coefficients4(s, at + 4);
    c.run(l, s, at, at + 4);
  }
  s.coefficients(full, n);
  c.run(l, s, full, n);
  c.store(l);
}

template <std::size_t N>
__attribute__((target("avx2,fma"))) void chunk_avx2(PhaserSweep& s, const PhaserLanes* groups, std::size_t count,
                                                    std::size_t n) {
  // Without channels there is no first group to read, and count - 1 would wrap round.
  if (s.parities == 0) return;
  switch (groups[0].used) {
    case 1:
      first_group_avx2<N, 1>(groups[0], s, n);
      break;
    case 2:
      first_group_avx2<N, 2>(groups[0], s, n);
      break;
    case 3:
      first_group_avx2<N, 3>(groups[0], s, n);
      break;
    default:
      first_group_avx2<N, 4>(groups[0], s, n);
      break;
  }
  // The first group's pass has filled the coefficients of the whole chunk, so the other groups
  // only read them.
  chunk_body<N>(s, groups + 1, count - 1, n);
}
#endif

template <std::size_t N>
void run_chunk(PhaserSweep& s, const PhaserLanes* groups, std::size_t count, std::size_t n) {
#if OSTREL_DSP_HAVE_AVX2
  if (simd::level() == simd::Level::Avx2) return chunk_avx2<N>(s, groups, count, n);
#endif
  chunk_baseline<N>(s, groups, count, n);
}

// Rounds up, as five channels need two groups. The array in process() relies on the channel count
// staying within kMaxChannels.
constexpr std::size_t kMaxGroups = (kMaxChannels + 3) / 4;

}  // namespace

void PhaserPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  // The rate and stage count are read once per call, so a change takes effect at the next block.
  const float inc = lfo_increment(params_.value(0), rate_);
  const std::size_t stages = phaser_stage_count(params_.value(2));
  PhaserSweep s;
  s.parities = std::min<std::size_t>(ext.channels, 2);
  // Keeps the tangent's argument at or below 0.45 pi, about 1.414, short of the pole at pi / 2 and
  // of the vector form's limit of 1.5.
  s.top = 0.45f * rate_;
  s.rate = rate_;
  PhaserLanes groups[kMaxGroups];
  const std::size_t count = (ext.channels + 3) / 4;
  float phase = phase_;
  for (std::size_t at = 0; at < ext.frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, ext.frames - at);
    // A settled smoother does not move: its steps can be left out.
    if (depth_.moving() || feedback_.moving() || center_.moving() || mix_.moving()) {
      // The smoothers step once per frame, not once per channel, so all channels hear the same
      // glide.
      for (std::size_t i = 0; i < n; ++i) {
        depth_.step();
        feedback_.step();
        center_.step();
        mix_.step();
        s.depth[i] = depth_.current;
        s.centre[i] = center_.current;
        s.feedback[i] = feedback_.current;
        s.mix[i] = mix_.current;
        s.dry[i] = 1.0f - mix_.current;
      }
    } else {
      std::fill_n(s.depth, n, depth_.current);
      std::fill_n(s.centre, n, center_.current);
      std::fill_n(s.feedback, n, feedback_.current);
      std::fill_n(s.mix, n, mix_.current);
      std::fill_n(s.dry, n, 1.0f - mix_.current);
    }
    for (std::size_t i = 0; i < n; ++i) {
      phase += inc;
      // One subtraction is enough because the step is at most 0.5: 0.9 + 0.5 gives 1.4, then 0.4.
      if (phase >= 1.0f) phase -= 1.0f;
      s.phase[i] = phase;
    }
    for (std::size_t g = 0; g < count; ++g) {
      // Six channels make a group of four and a group of two.
      groups[g].used = std::min<std::size_t>(4, ext.channels - 4 * g);
      for (std::size_t l = 0; l < groups[g].used; ++l) {
        const std::size_t c = 4 * g + l;
        groups[g].x[l] = buffers[c].data() + at;
        groups[g].z[l] = &states_[c];
        groups[g].feedback[l] = &feedback_samples_[c];
      }
    }
    // The stage count becomes a template argument here, once per chunk, so the filter loop has a
    // fixed length.
    switch (stages) {
      case 2:
        run_chunk<2>(s, groups, count, n);
        break;
      case 4:
        run_chunk<4>(s, groups, count, n);
        break;
      case 6:
        run_chunk<6>(s, groups, count, n);
        break;
      case 8:
        run_chunk<8>(s, groups, count, n);
        break;
      default:
        run_chunk<12>(s, groups, count, n);
        break;
    }
  }
  phase_ = phase;
}

// ----------------------------------------------------------- ring modulator

RingModPlugin::RingModPlugin() : BuiltinPlugin("ring_mod") {}

// Effect, source and modulation rate, entries 0, 3 and 4, are not smoothed; process() reads them
// once per call.
void RingModPlugin::update_targets() {
  set_target(frequency_, params_.value(1));
  set_target(resonance_, params_.value(2) / 100.0f);
  set_target(depth_, params_.value(5) / 100.0f);
  set_target(mix_, params_.value(6) / 100.0f);
}

bool RingModPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void RingModPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  // A fifth of a second, 9600 samples at 48 kHz plus 8. That holds one period of about 5 Hz;
  // process() clamps the comb delay of lower carriers to the line's longest.
  const auto longest = static_cast<std::size_t>(std::floor(std::max(0.002f * rate_, rate_ / 5.0f))) + 8;
  lines_ = build_delay_lines(detail::capped_channels(channels), longest);
  // The envelope rises over 5 ms and falls over 100 ms, 240 and 4800 samples at 48 kHz.
  attack_ = one_pole_coefficient(rate_ * 0.0050000004f);
  release_ = one_pole_coefficient(rate_ * 0.1f);
  const float c = one_pole_coefficient(rate_ * 0.020000001f);
  frequency_.coefficient = resonance_.coefficient = depth_.coefficient = mix_.coefficient = c;
  update_targets();
  reset();
}

void RingModPlugin::clear_state() {
  for (auto& l : lines_) l.clear();
  lfo_phase_ = carrier_phase_ = envelope_ = held_ = 0.0f;
  countdown_ = 0;
  // Restarting from the fixed seed makes the random source repeat the same sequence after each
  // reset.
  noise_state_ = kNoiseSeed;
}

void RingModPlugin::reset() {
  clear_state();
  // Records the effect chosen now, so the next process() does not take it for a change and clear
  // the lines again.
  active_effect_ = choice_index(params_.value(0));
  frequency_.jump();
  resonance_.jump();
  depth_.jump();
  mix_.jump();
}

std::uint64_t RingModPlugin::tail() const {
  switch (choice_index(params_.value(0))) {
    case 0:
      return 0;
    case 1:
      // The longest delay of this effect is 0.002 x rate + 2, so 98 samples at 48 kHz, for which
      // this gives 100.
      return samples_or_zero(std::floor(0.002f * rate_) + 4.0f);
    default: {
      const float q = std::clamp(params_.value(2) / 100.0f, 0.0f, 0.99f);
      // The lowest frequency the sweep can reach has the longest comb period: 440 Hz at full depth
      // falls two octaves to 110 Hz. The floor of 1 Hz matches process() and keeps the division
      // below finite.
      const float lowest = std::max(std::exp2(-2.0f * params_.value(5) / 100.0f) * params_.value(1), 1.0f);
      return samples_or_zero(echo_repeat_count(q) * rate_ / lowest);
    }
  }
}

namespace {

// sin(2 pi phase) of `count` phases in [0, 1), eight at a time where the
// processor has the vector forms.
void sines_scalar(const float* phase, std::size_t from, std::size_t count, float* out) {
  for (std::size_t i = from; i < count; ++i) out[i] = detail::sin_f32(kTwoPi * phase[i]);
}

#if OSTREL_DSP_HAVE_AVX2
// Built once per instruction set, each with its own sine inlined; the
// AVX-512 build works the sines eight doubles wide instead of in two halves.
#define OSTREL_RING_SINES(name, target, sine)                                                 \
  target void name(const float* phase, std::size_t count, float* out) {                     \
    std::size_t i = 0;                                                                        \
    for (; i + 8 <= count; i += 8) {                                                          \
      const __m256 arg = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), _mm256_loadu_ps(phase + i));   \
      const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(arg, _mm256_setzero_ps(), _CMP_GE_OQ), \
                                          _mm256_cmp_ps(arg, _mm256_set1_ps(120.0f), _CMP_LT_OQ)); \
      if (_mm256_movemask_ps(inside) != 0xff) {                                               \
        sines_scalar(phase, i, i + 8, out);                                                   \
        continue;                                                                             \
      }                                                                                       \
      _mm256_storeu_ps(out + i, sine(arg));                                                   \
    }                                                                                         \
    sines_scalar(phase, i, count, out);                                                       \
  }
// Both builds send a block of eight with any phase out of range to the scalar form, and the
// remainder too: of 250 phases, 248 are worked in blocks and 2 singly.
OSTREL_RING_SINES(sines_avx2, __attribute__((target("avx2,fma"))), detail::sin_f32x8)
OSTREL_RING_SINES(sines_wide, OSTREL_DSP_AVX512, detail::sin_f32x8_wide)
#undef OSTREL_RING_SINES
#endif

void sines(const float* phase, std::size_t count, float* out) {
#if OSTREL_DSP_HAVE_AVX2
  if (simd::wide()) return sines_wide(phase, count, out);
  if (simd::level() == simd::Level::Avx2) return sines_avx2(phase, count, out);
#endif
  sines_scalar(phase, 0, count, out);
}

// 2^x in place of `count` values of magnitude at most 2.
void powers_scalar(float* x, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < count; ++i) x[i] = detail::exp2_f32(x[i]);
}

#if OSTREL_DSP_HAVE_AVX2
__attribute__((target("avx2,fma"))) void powers_avx2(float* x, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 magnitude = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    // NaN fails the ordered compare, so its block goes to the scalar form like any block with a
    // magnitude of 128 or more.
    if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(128.0f), _CMP_LT_OQ)) != 0xff) {
      powers_scalar(x, i, i + 8);
      continue;
    }
    _mm256_storeu_ps(x + i, detail::exp2_f32x8(v));
  }
  powers_scalar(x, i, count);
}
#endif

void powers_of_two(float* x, std::size_t count) {
#if OSTREL_DSP_HAVE_AVX2
  if (simd::level() == simd::Level::Avx2) return powers_avx2(x, count);
#endif
  powers_scalar(x, 0, count);
}

}  // namespace

void RingModPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, lines_.size(), frames);
  const std::uint32_t effect = choice_index(params_.value(0));
  if (effect != active_effect_) {
    // A new effect starts from silence rather than the old effect's history.
    for (auto& l : lines_) l.clear();
    active_effect_ = effect;
  }
  const std::uint32_t source = choice_index(params_.value(3));
  const float mod_rate = params_.value(4);
  const float inc = lfo_increment(mod_rate, rate_);
  // Frames between two random values: 12000 for 4 Hz at 48 kHz. The floor of 0.05 Hz avoids
  // dividing by zero, and the bounds below keep the count from 1 to 4e9, which fits 32 bits.
  const float period_f = std::floor(rate_ / std::max(mod_rate, 0.05f));
  const std::uint32_t period =
      std::isfinite(period_f) && period_f >= 1.0f ? static_cast<std::uint32_t>(std::min(period_f, 4e9f)) : 1;
  const float fc_max = 0.45f * rate_;
  const float longest = lines_.empty() ? 2.0f : lines_.front().max_delay();

  // A chunk's settings first, frame by frame as the modulation defines them
  // (the phases and the envelope are recursions), the sines and powers of
  // the whole chunk at once, then each channel.
  constexpr std::size_t kChunk = 256;
  float lfo_phase[kChunk], lfo[kChunk], m[kChunk], freq[kChunk], depth[kChunk], g[kChunk], w[kChunk];
  // `fc` is used three times over: first the exponent in octaves, then the factor, then the
  // carrier frequency in Hz.
  float fc[kChunk], carrier_phase[kChunk], carrier[kChunk], peak[kChunk];
  for (std::size_t at = 0; at < ext.frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, ext.frames - at);
    // The peaks side by side first: their maximum is exact in any order.
    std::fill_n(peak, n, 0.0f);
    // The loudest channel sets the peak, so one envelope drives all channels and they sweep
    // together.
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float* x = buffers[c].data() + at;
      for (std::size_t i = 0; i < n; ++i) {
        float a = std::fabs(x[i]);
        a = a <= FLT_MAX ? a : 0.0f;  // non-finite samples count as silence
        peak[i] = peak[i] < a ? a : peak[i];
      }
    }
    float envelope = envelope_, phase = lfo_phase_;
    const float attack = attack_, release = release_;
    for (std::size_t i = 0; i < n; ++i) {
      // The flush is a branch off the envelope's chain of dependent steps.
      const float pk = peak[i];
      // The coefficient is the share of the old distance that remains: from 0 towards a peak of 1,
      // a value of 0.9 gives 0.1 after one frame.
      envelope = pk + (envelope - pk) * (pk > envelope ? attack : release);
      if (__builtin_expect(!detail::kept(envelope), 0)) envelope = 0.0f;
      phase += inc;
      if (phase >= 1.0f) phase -= 1.0f;
      lfo_phase[i] = phase;
      // Peaks above full scale count as 1, so the envelope cannot push the sweep past two octaves
      // at full depth.
      m[i] = std::min(envelope, 1.0f);
    }
    envelope_ = envelope, lfo_phase_ = phase;
    // Source 0 replaces the envelope in `m` with the LFO and 2 or more with held random values;
    // source 1 leaves it. The envelope and the LFO phase advance in all cases, so a switch finds
    // them up to date.
    if (source == 0) {
      sines(lfo_phase, n, lfo);
      std::copy_n(lfo, n, m);
    } else if (source >= 2) {
      for (std::size_t i = 0; i < n; ++i) {
        // A new value is drawn only when the count runs out, so a changed rate first applies after
        // the current hold ends.
        if (countdown_ == 0) {
          held_ = detail::uniform(noise_state_);
          countdown_ = period;
        }
        m[i] = held_;
        --countdown_;
      }
    }
    if (frequency_.moving() || depth_.moving() || resonance_.moving() || mix_.moving()) {
      for (std::size_t i = 0; i < n; ++i) {
        frequency_.step();
        depth_.step();
        resonance_.step();
        mix_.step();
        freq[i] = frequency_.current, depth[i] = depth_.current, g[i] = resonance_.current, w[i] = mix_.current;
      }
    } else {
      // Settled smoothers do not move.
      std::fill_n(freq, n, frequency_.current), std::fill_n(depth, n, depth_.current);
      std::fill_n(g, n, resonance_.current), std::fill_n(w, n, mix_.current);
    }
    // With the LFO at -1 and full depth the exponent is -2 and the factor a quarter. The envelope
    // is never negative, so at positive depth it only raises the frequency.
    for (std::size_t i = 0; i < n; ++i) fc[i] = m[i] * 2.0f * depth[i];
    powers_of_two(fc, n);
    float cp = carrier_phase_;
    for (std::size_t i = 0; i < n; ++i) {
      float f = fc[i] * freq[i];
      f = std::isfinite(f) ? std::clamp(f, 1.0f, fc_max) : 1.0f;
      fc[i] = f;
      // Adding up the phase frame by frame keeps the carrier continuous while its frequency moves.
      cp += f / rate_;
      if (cp >= 1.0f) cp -= std::floor(cp);
      carrier_phase[i] = cp;
    }
    carrier_phase_ = cp;
    sines(carrier_phase, n, carrier);

    // The plain ring modulator is the same few operations on every sample:
    // four at a time, without the effect's switch in the loop.
    const std::size_t whole = effect == 0 ? n / 4 * 4 : 0;
    for (std::size_t c = 0; c < ext.channels && whole > 0; ++c) {
      float* x = buffers[c].data() + at;
      for (std::size_t i = 0; i < whole; i += 4) {
        f4 in, car, mix;
        // memcpy loads and stores the lanes without needing the audio to be 16-byte aligned.
        std::memcpy(&in, x + i, sizeof in);
        std::memcpy(&car, carrier + i, sizeof car);
        std::memcpy(&mix, w + i, sizeof mix);
        in = (f4)((i4)in & ((f4)((i4)in & 0x7fffffff) <= FLT_MAX));  // non-finite samples are 0
        const f4 y = car * in;
        const f4 out = y * mix + in * (1.0f - mix);
        std::memcpy(x + i, &out, sizeof out);
      }
    }
    for (std::size_t c = 0; c < ext.channels; ++c) {
      float* x = buffers[c].data() + at;
      DelayLine& line = lines_[c];
      for (std::size_t i = whole; i < n; ++i) {
        const float in = finite_or_zero(x[i]);
        float y = 0.0f;
        switch (effect) {
          case 0:
            y = carrier[i] * in;
            break;
          case 1: {
            line.write(in);
            // The carrier moves the delay between 2 and 0.002 x rate + 2 samples, so from 2 to 98
            // at 48 kHz.
            float d = (carrier[i] + 1.0f) * 0.001f * rate_ + 2.0f;
            d = std::isfinite(d) ? std::clamp(d, 2.0f, longest) : 2.0f;
            y = line.read_hermite(d);
            break;
          }
          default: {
            // One carrier period, about 109.1 samples for 440 Hz at 48 kHz. The line is read
            // before it is written, since the value written depends on the one read.
            float d = rate_ / fc[i];
            d = std::isfinite(d) ? std::clamp(d, 2.0f, longest) : 2.0f;
            const float v = line.read_hermite(d);
            // Positive feedback resonates at multiples of the carrier frequency, negative feedback
            // at odd multiples of half of it.
            const float gain = effect == 2 ? g[i] : -g[i];
            const float h = flush(gain * v + in);
            line.write(h);
            // Offsets the comb's peak gain of 1 / (1 - g): with g = 0.5 the peaks would double the
            // level, and halving brings them back to 1.
            y = h * (1.0f - g[i]);
            break;
          }
        }
        x[i] = y * w[i] + in * (1.0f - w[i]);
      }
    }
  }
}

}  // namespace ostrel::dsp
