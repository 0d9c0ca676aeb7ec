/*
 * Distorts audio in place through three processors: a biased tanh curve with a tone filter, a
 * sample-and-hold quantiser with noise, and a half- or full-wave rectifier. In each, set_param
 * stores a value and update_targets derives smoother targets from the levels and the mix, which
 * process then approaches gradually. prepare sizes the per-channel state and sets the
 * coefficients, so it has to run before process; it ends in reset, which clears the state and
 * jumps the smoothers to their targets.
 */
#include "harmonic.hpp"

#include <cfloat>
#include <cmath>

#include "common.hpp"
#include "exact_math.hpp"

namespace ostrel::dsp {

using detail::finite_or_zero;
using detail::flush;

namespace {

constexpr float kSmooth20ms = 0.020000001f;

// Output levels reach down to -144 dB here, not to the utilities' -96 dB.
void set_level_target(SmoothedValue& s, float db) {
  // A non-finite gain leaves the old target standing, since a NaN would stay in the smoother's
  // recursion.
  const float g = detail::db_to_gain(db, -144.0f);
  if (std::isfinite(g)) s.target = g;
}

void set_target(SmoothedValue& s, float value) {
  if (std::isfinite(value)) s.target = value;
}

}  // namespace

float DcBlocker10::coefficient_for(float rate) { return std::exp(-62.831856f / effective_sample_rate(rate)); }

// Passes changes and lets a constant decay, with a corner near 10 Hz: from a zero state at 48 kHz,
// a steady input of 1 gives 1, then 0.9987, then 0.9974.
float DcBlocker10::step(float u) {
  const float y = coefficient * previous_output + (u - previous_input);
  previous_input = u;
  previous_output = flush(y);
  return previous_output;
}

// ----------------------------------------------------------- saturator

SaturatorPlugin::SaturatorPlugin() : BuiltinPlugin("saturator") {}

void SaturatorPlugin::update_targets() {
  set_level_target(drive_, params_.value(0));
  set_target(bias_, params_.value(1) / 100.0f * 0.5f);
  const float tone = params_.value(2);
  // Zero switches the tone filter off in process; at 1000 and a 48 kHz rate the value is about
  // 0.877. It is not smoothed, so a change takes hold at the next process call.
  tone_coefficient_ = tone >= 19999.0f ? 0.0f : std::exp(-6.2831855f * tone / rate_);
  if (!std::isfinite(tone_coefficient_)) tone_coefficient_ = 0.0f;
  set_target(mix_, params_.value(3) / 100.0f);
  set_level_target(output_, params_.value(4));
}

bool SaturatorPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

// The order matters: the blocker coefficient and update_targets read rate_, and reset comes last
// so that the smoothers start on the new targets instead of gliding from old values.
void SaturatorPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  const std::uint32_t n = detail::capped_channels(channels);
  blockers_.assign(n, DcBlocker10{DcBlocker10::coefficient_for(rate_)});
  tone_.assign(n, 0.0f);
  const float c = one_pole_coefficient(rate_ * kSmooth20ms);
  drive_.coefficient = bias_.coefficient = mix_.coefficient = output_.coefficient = c;
  update_targets();
  reset();
}

void SaturatorPlugin::reset() {
  for (auto& b : blockers_) b.clear();
  std::fill(tone_.begin(), tone_.end(), 0.0f);
  drive_.jump();
  bias_.jump();
  mix_.jump();
  output_.jump();
}

namespace {

constexpr std::size_t kChunk = 256;

// The curve's value before the normaliser of each sample: tanh(a x + b) - d.
void shape_scalar(const float* x, const float* a, const float* b, const float* d, std::size_t from, std::size_t n,
                  float* out) {
  for (std::size_t i = from; i < n; ++i) out[i] = detail::tanh_f32(a[i] * finite_or_zero(x[i]) + b[i]) - d[i];
}

#if OSTREL_DSP_HAVE_AVX2
// Eight samples at a time; a vector with a non-finite argument (an input so
// loud that a x overflows) is taken one by one.
__attribute__((target("avx2,fma"))) void shape_avx2(const float* x, const float* a, const float* b, const float* d,
                                                    std::size_t n, float* out) {
  std::size_t i = 0;
  // Clears the sign bit, giving the absolute value. The ordered compare with FLT_MAX then fails
  // for infinity and NaN alike, and the mask turns those inputs into zero, as finite_or_zero does.
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (; i + 8 <= n; i += 8) {
    __m256 in = _mm256_loadu_ps(x + i);
    in = _mm256_and_ps(in, _mm256_cmp_ps(_mm256_and_ps(in, magnitude), _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ));
    const __m256 arg = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a + i), in), _mm256_loadu_ps(b + i));
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(arg, magnitude), _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ)) != 0xff) {
      shape_scalar(x, a, b, d, i, i + 8, out);
      continue;
    }
    _mm256_storeu_ps(out + i, _mm256_sub_ps(detail::tanh_f32x8(arg), _mm256_loadu_ps(d + i)));
  }
  shape_scalar(x, a, b, d, i, n, out);
}
#endif

void shape(const float* x, const float* a, const float* b, const float* d, std::size_t n, float* out) {
#if OSTREL_DSP_HAVE_AVX2
  // shape_avx2 is compiled for AVX2 whatever the build's baseline, so it may run only after this
  // runtime check.
  if (simd::level() == simd::Level::Avx2) return shape_avx2(x, a, b, d, n, out);
#endif
  shape_scalar(x, a, b, d, 0, n, out);
}

}  // namespace

void SaturatorPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, blockers_.size(), frames);
  const float p = tone_coefficient_;
  float a[kChunk], b[kChunk], w[kChunk], o[kChunk], d[kChunk], k[kChunk], y[2][kChunk];
  for (std::size_t at = 0; at < ext.frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, ext.frames - at);
    // Settled smoothers do not move: the curve's offset and normaliser then
    // hold for the whole chunk.
    const bool moving = drive_.moving() || bias_.moving() || mix_.moving() || output_.moving();
    for (std::size_t i = 0; i < n; ++i) {
      // While any smoother glides, both tanh calls run per sample; otherwise sample 0 is computed
      // and copied. The choice is made once a chunk, so smoothers that settle midway keep stepping
      // until its end.
      if (moving || i == 0) {
        if (moving) {
          drive_.step();
          bias_.step();
          mix_.step();
          output_.step();
        }
        a[i] = drive_.current, b[i] = bias_.current, w[i] = mix_.current, o[i] = output_.current;
        // The curve's value at zero input, subtracted in shape so that silence stays silence under
        // bias.
        d[i] = detail::tanh_f32(b[i]);
        // Scales a full-scale positive input to 1: with a = 1 and b = 0.5, tanh(1.5) - tanh(0.5)
        // is 0.443 and k is 2.257. The floor caps k at 1000 when a tiny drive brings the
        // difference near zero.
        k[i] = 1.0f / std::max(detail::tanh_f32(a[i] + b[i]) - d[i], 0.001f);
      } else {
        a[i] = a[0], b[i] = b[0], w[i] = w[0], o[i] = o[0], d[i] = d[0], k[i] = k[0];
      }
    }
    // The recursions' states in locals, out of the buffers' way. A flushed
    // state is the raw one unless flushing took something other than +0, so
    // the recursions run on the raw value and only such samples (decays into
    // silence) wait for the test.
    struct Voice {
      float* x;
      const float* y;
      DcBlocker10 blocker;
      float lp;
    };
    auto step = [&](Voice & c, std::size_t i) __attribute__((always_inline)) {
      const float in = finite_or_zero(c.x[i]);
      float v = c.y[i] * k[i];
      // The blocker only runs while the curve is asymmetric, so symmetric
      // settings keep DC.
      if (b[i] > 0.0f) {
        DcBlocker10& blocker = c.blocker;
        const float raw = blocker.coefficient * blocker.previous_output + (v - blocker.previous_input);
        blocker.previous_input = v;
        blocker.previous_output = raw;
        // The signbit test is needed because -0 compares equal to +0 and would slip past the first
        // one.
        if (__builtin_expect(flush(raw) != raw || std::signbit(raw) != std::signbit(flush(raw)), 0))
          blocker.previous_output = flush(raw);
        v = blocker.previous_output;
      }
      if (p > 0.0f) {
        c.lp = v + (c.lp - v) * p;
        if (__builtin_expect(flush(c.lp) != c.lp || std::signbit(c.lp) != std::signbit(flush(c.lp)), 0))
          c.lp = flush(c.lp);
        v = c.lp;
      }
      // The output gain covers the dry share too. This overwrites the input, which is why shape
      // has to read the chunk before step runs.
      c.x[i] = (v * w[i] + in * (1.0f - w[i])) * o[i];
    };
    // Two channels together, so that their recursions overlap.
    for (std::size_t c = 0; c < ext.channels; c += 2) {
      const bool pair = c + 1 < ext.channels;
      // Voice takes copies of the blocker and the low-pass state; they have to be written back
      // after the loop, or the filters would resume from old state at the next chunk.
      Voice first{buffers[c].data() + at, y[0], blockers_[c], tone_[c]};
      shape(first.x, a, b, d, n, y[0]);
      if (pair) {
        Voice second{buffers[c + 1].data() + at, y[1], blockers_[c + 1], tone_[c + 1]};
        shape(second.x, a, b, d, n, y[1]);
        for (std::size_t i = 0; i < n; ++i) step(first, i), step(second, i);
        blockers_[c + 1] = second.blocker, tone_[c + 1] = second.lp;
      } else {
        for (std::size_t i = 0; i < n; ++i) step(first, i);
      }
      blockers_[c] = first.blocker, tone_[c] = first.lp;
    }
  }
}

// ----------------------------------------------------------- lo-fi

LofiPlugin::LofiPlugin() : BuiltinPlugin("lofi") {}

void LofiPlugin::update_targets() {
  set_target(mix_, params_.value(3) / 100.0f);
  const float amount = params_.value(2) / 100.0f;
  set_target(noise_, amount * amount * 0.1f);
}

bool LofiPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void LofiPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  held_.assign(detail::capped_channels(channels), 0.0f);
  mix_.coefficient = noise_.coefficient = one_pole_coefficient(rate_ * kSmooth20ms);
  update_targets();
  reset();
}

void LofiPlugin::reset() {
  std::fill(held_.begin(), held_.end(), 0.0f);
  // Starting at 1 makes the first frame after a reset take a new sample instead of playing the
  // cleared hold.
  accumulator_ = 1.0f;
  mix_.jump();
  noise_.jump();
}

void LofiPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, held_.size(), frames);
  // Quantiser step for a range of -1 to 1: a value of 8 gives 2^-7, or 0.0078125.
  const float step = std::exp2(1.0f - params_.value(0));
  // The share of a hold period that passes per frame. 12000 at 48 kHz gives 0.25, so after a reset
  // frames 0, 3, 7 and 11 take a new sample; the cap of 1 means one per frame at most.
  float hold = std::min(params_.value(1) / rate_, 1.0f);
  if (!std::isfinite(hold)) hold = 1.0f;
  for (std::size_t i = 0; i < ext.frames; ++i) {
    mix_.step();
    noise_.step();
    const float w = mix_.current, n = noise_.current;
    accumulator_ += hold;
    const bool take = accumulator_ >= 1.0f;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float in = finite_or_zero(buffers[c][i]);
      if (take) {
        // Drawn per channel and added before rounding, so the noise is quantised along with the
        // signal; at zero level the generator is not called.
        const float e = n > 0.0f ? detail::uniform(noise_state_) * n : 0.0f;
        // Not limited to full scale, but never allowed to overflow.
        held_[c] = finite_or_zero(std::round((in + e) / step) * step);
      }
      buffers[c][i] = held_[c] * w + in * (1.0f - w);
    }
    // Subtracting 1 instead of zeroing keeps the remainder, so rates that do not divide evenly
    // still hold on average.
    if (take) accumulator_ -= 1.0f;
  }
}

// ----------------------------------------------------------- rectifier

RectifierPlugin::RectifierPlugin() : BuiltinPlugin("rectifier") {}

void RectifierPlugin::update_targets() {
  set_target(mix_, params_.value(1) / 100.0f);
  set_level_target(output_, params_.value(2));
}

bool RectifierPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void RectifierPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  blockers_.assign(detail::capped_channels(channels), DcBlocker10{DcBlocker10::coefficient_for(rate_)});
  mix_.coefficient = output_.coefficient = one_pole_coefficient(rate_ * kSmooth20ms);
  update_targets();
  reset();
}

void RectifierPlugin::reset() {
  for (auto& b : blockers_) b.clear();
  mix_.jump();
  output_.jump();
}

void RectifierPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, blockers_.size(), frames);
  const bool full_wave = std::round(params_.value(0)) == 1.0f;
  for (std::size_t i = 0; i < ext.frames; ++i) {
    mix_.step();
    output_.step();
    const float w = mix_.current, o = output_.current;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float in = finite_or_zero(buffers[c][i]);
      const float u = full_wave ? std::fabs(in) : std::max(in, 0.0f);
      // Rectifying leaves a positive offset, such as 0.5 in full-wave mode for a steady -0.5,
      // which the blocker removes. It runs at zero mix as well, so its state is current when the
      // mix comes up.
      const float y = blockers_[c].step(u);
      buffers[c][i] = (y * w + in * (1.0f - w)) * o;
    }
  }
}

}  // namespace ostrel::dsp
