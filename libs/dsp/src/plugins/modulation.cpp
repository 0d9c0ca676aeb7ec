#include "modulation.hpp"

#include <cmath>

#include "common.hpp"
#include "exact_math.hpp"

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
__attribute__((target("avx2,fma"))) void lfo_values_avx2(const float* phase, std::size_t count, float odd_offset,
                                                         float* even, float* odd) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 ph = _mm256_loadu_ps(phase + i);
    __m256 shifted = _mm256_add_ps(ph, _mm256_set1_ps(odd_offset));
    shifted = _mm256_sub_ps(shifted, _mm256_floor_ps(shifted));
    const __m256 a = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), ph), b = _mm256_mul_ps(_mm256_set1_ps(kTwoPi), shifted);
    // The vector sine takes [0, 120); a phase outside [0, 1) (none in
    // practice) is worked out one by one.
    const __m256 inside = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GE_OQ),
                                                      _mm256_cmp_ps(a, _mm256_set1_ps(120.0f), _CMP_LT_OQ)),
                                        _mm256_and_ps(_mm256_cmp_ps(b, _mm256_setzero_ps(), _CMP_GE_OQ),
                                                      _mm256_cmp_ps(b, _mm256_set1_ps(120.0f), _CMP_LT_OQ)));
    if (_mm256_movemask_ps(inside) != 0xff) {
      lfo_values_scalar(phase, i, i + 8, odd_offset, even, odd);
      continue;
    }
    _mm256_storeu_ps(even + i, detail::sin_f32x8(a));
    _mm256_storeu_ps(odd + i, detail::sin_f32x8(b));
  }
  lfo_values_scalar(phase, i, count, odd_offset, even, odd);
}
#endif

// The LFO values of `count` frames of phases: sin(2 pi ph) for even channels,
// and for odd channels the same `odd_offset` cycles ahead, wrapped into [0, 1).
void lfo_values(const float* phase, std::size_t count, float odd_offset, float* even, float* odd) {
#if OSTREL_DSP_HAVE_AVX2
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
  reset();
}

void ModDelayPlugin::reset() {
  for (auto& l : lines_) l.clear();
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
    const float *time = settings[0], *feedback = settings[1], *mix = settings[2], *depth = settings[3];
    for (std::size_t c = 0; c < ext.channels; ++c) {
      float* x = buffers[c].data() + at;
      const float* s = lfo[c % 2];
      DelayLine& line = lines_[c];
      float lp = lowpass_[c];
      for (std::size_t i = 0; i < n; ++i) {
        const float in = detail::finite_or_zero(x[i]);
        float d = (depth[i] * 0.5f * (s[i] + 1.0f) + time[i]) * 0.001f * rate;
        if (!std::isfinite(d) || d <= 0.0f) d = 0.0f;
        const float v = line.read_hermite(d);
        lp = flush(v + (lp - v) * p);
        line.write(flush(in + lp * feedback[i]));
        x[i] = lp * mix[i] + in * (1.0f - mix[i]);
      }
      lowpass_[c] = lp;
    }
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
    const float *D = settings[0], *g = settings[1], *b = settings[2], *w = settings[3];
    for (std::size_t c = 0; c < ext.channels; ++c) {
      float* x = buffers[c].data() + at;
      const float* s = lfo[c % 2];
      DelayLine& line = lines_[c];
      float fb = feedback_samples_[c];
      for (std::size_t i = 0; i < n; ++i) {
        const float in = detail::finite_or_zero(x[i]);
        line.write(flush(in + fb * b[i]));
        const float ms = flanger_ ? std::max((1.0f - (1.0f - s[i]) * g[i] * 0.5f) * D[i], 0.05f)
                                  : (s[i] + 1.0f) * g[i] * 3.0f + D[i];
        float d = ms * 0.001f * rate;
        d = std::isfinite(d) ? std::max(d, 2.0f) : 2.0f;
        const float v = line.read_hermite(d);
        fb = flush(v);
        x[i] = v * w[i] + in * (1.0f - w[i]);
      }
      feedback_samples_[c] = fb;
    }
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
