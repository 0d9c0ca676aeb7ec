#include "phaser_ring.hpp"

#include <cmath>

#include "common.hpp"
#include "modulation.hpp"

namespace ostrel::dsp {

using detail::finite_or_zero;
using detail::flush;

namespace {

constexpr float kTwoPi = 6.2831855f;

void set_target(SmoothedValue& s, float value) {
  if (std::isfinite(value)) s.target = value;
}

// A rounded choice value; zero, negative or non-finite values give 0.
std::uint32_t choice_index(float value) {
  if (!std::isfinite(value) || value <= 0.0f) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(value), 255.0f));
}

std::uint64_t samples_or_zero(float samples) {
  if (!std::isfinite(samples) || samples < 0.0f) return 0;
  if (samples >= 1.8e19f) return UINT64_MAX;
  return static_cast<std::uint64_t>(samples);
}

}  // namespace

std::size_t phaser_stage_count(float value) {
  constexpr std::size_t kCounts[] = {2, 4, 6, 8, 12};
  return kCounts[std::min<std::size_t>(choice_index(value), 4)];
}

// ----------------------------------------------------------- phaser

PhaserPlugin::PhaserPlugin() : BuiltinPlugin("phaser") {}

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
  states_.assign(channels_, std::array<float, 12>{});
  feedback_samples_.assign(channels_, 0.0f);
  const float c = one_pole_coefficient(rate_ * 0.030000001f);
  depth_.coefficient = feedback_.coefficient = center_.coefficient = mix_.coefficient = c;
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

std::uint64_t PhaserPlugin::tail() const { return samples_or_zero(0.1f * rate_); }

void PhaserPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  const float inc = lfo_increment(params_.value(0), rate_);
  const std::size_t stages = phaser_stage_count(params_.value(2));
  const float top = 0.45f * rate_;
  for (std::size_t i = 0; i < ext.frames; ++i) {
    depth_.step();
    feedback_.step();
    center_.step();
    mix_.step();
    phase_ += inc;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    const float g = depth_.current, b = feedback_.current, fc = center_.current, w = mix_.current;
    // Even and odd channels differ only in their LFO offset: one all-pass
    // coefficient each.
    float coefficient[2] = {0.0f, 0.0f};
    for (std::size_t parity = 0; parity < std::min<std::size_t>(ext.channels, 2); ++parity) {
      const float s = lfo_value(phase_, parity, 0.25f);
      float f = std::exp2(s * g * 2.0f) * fc;
      f = std::isfinite(f) ? std::clamp(f, 20.0f, top) : 20.0f;
      const float k = std::tan(3.1415927f * f / rate_);
      coefficient[parity] = (k - 1.0f) / (k + 1.0f);
    }
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float in = finite_or_zero(buffers[c][i]);
      const float a = coefficient[c % 2];
      float u = in + feedback_samples_[c] * b;
      auto& z = states_[c];
      for (std::size_t n = 0; n < stages; ++n) {
        const float y = a * u + z[n];
        z[n] = flush(u - a * y);
        u = y;
      }
      feedback_samples_[c] = flush(u);
      buffers[c][i] = u * w + in * (1.0f - w);
    }
  }
}

// ----------------------------------------------------------- ring modulator

RingModPlugin::RingModPlugin() : BuiltinPlugin("ring_mod") {}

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
  const auto longest = static_cast<std::size_t>(std::floor(std::max(0.002f * rate_, rate_ / 5.0f))) + 8;
  lines_ = build_delay_lines(detail::capped_channels(channels), longest);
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
  noise_state_ = kNoiseSeed;
}

void RingModPlugin::reset() {
  clear_state();
  active_effect_ = choice_index(params_.value(0));
  frequency_.jump();
  resonance_.jump();
  depth_.jump();
  mix_.jump();
}

std::uint64_t RingModPlugin::tail() const {
  switch (choice_index(params_.value(0))) {
    case 0: return 0;
    case 1: return samples_or_zero(std::floor(0.002f * rate_) + 4.0f);
    default: {
      const float q = std::clamp(params_.value(2) / 100.0f, 0.0f, 0.99f);
      const float lowest = std::max(std::exp2(-2.0f * params_.value(5) / 100.0f) * params_.value(1), 1.0f);
      return samples_or_zero(echo_repeat_count(q) * rate_ / lowest);
    }
  }
}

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
  const float period_f = std::floor(rate_ / std::max(mod_rate, 0.05f));
  const std::uint32_t period =
      std::isfinite(period_f) && period_f >= 1.0f ? static_cast<std::uint32_t>(std::min(period_f, 4e9f)) : 1;
  const float fc_max = 0.45f * rate_;
  const float longest = lines_.empty() ? 2.0f : lines_.front().max_delay();

  for (std::size_t i = 0; i < ext.frames; ++i) {
    float peak = 0.0f;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float v = buffers[c][i];
      if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    }
    envelope_ = flush(peak + (envelope_ - peak) * (peak > envelope_ ? attack_ : release_));

    lfo_phase_ += inc;
    if (lfo_phase_ >= 1.0f) lfo_phase_ -= 1.0f;
    const float lfo = std::sin(kTwoPi * lfo_phase_);

    float m = lfo;
    if (source == 1) {
      m = std::min(envelope_, 1.0f);
    } else if (source >= 2) {
      if (countdown_ == 0) {
        held_ = detail::uniform(noise_state_);
        countdown_ = period;
      }
      m = held_;
      --countdown_;
    }

    frequency_.step();
    depth_.step();
    resonance_.step();
    mix_.step();
    const float g = resonance_.current, w = mix_.current;

    float fc = std::exp2(m * 2.0f * depth_.current) * frequency_.current;
    fc = std::isfinite(fc) ? std::clamp(fc, 1.0f, fc_max) : 1.0f;
    carrier_phase_ += fc / rate_;
    if (carrier_phase_ >= 1.0f) carrier_phase_ -= std::floor(carrier_phase_);
    const float carrier = std::sin(kTwoPi * carrier_phase_);

    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float in = finite_or_zero(buffers[c][i]);
      float y = 0.0f;
      switch (effect) {
        case 0: y = carrier * in; break;
        case 1: {
          DelayLine& line = lines_[c];
          line.write(in);
          float d = (carrier + 1.0f) * 0.001f * rate_ + 2.0f;
          d = std::isfinite(d) ? std::clamp(d, 2.0f, longest) : 2.0f;
          y = line.read_hermite(d);
          break;
        }
        default: {
          DelayLine& line = lines_[c];
          float d = rate_ / fc;
          d = std::isfinite(d) ? std::clamp(d, 2.0f, longest) : 2.0f;
          const float v = line.read_hermite(d);
          const float gain = effect == 2 ? g : -g;
          const float h = flush(gain * v + in);
          line.write(h);
          y = h * (1.0f - g);
          break;
        }
      }
      buffers[c][i] = y * w + in * (1.0f - w);
    }
  }
}

}  // namespace ostrel::dsp
