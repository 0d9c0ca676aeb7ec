#include "modulation.hpp"

#include <cmath>

#include "common.hpp"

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

float lfo_value(float phase, std::size_t channel, float odd_offset) {
  float ph = phase;
  if (channel % 2 == 1) {
    ph += odd_offset;
    ph -= std::floor(ph);
  }
  return std::sin(kTwoPi * ph);
}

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
  for (std::size_t i = 0; i < ext.frames; ++i) {
    time_.step();
    feedback_.step();
    mix_.step();
    depth_.step();
    phase_ += inc;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float in = detail::finite_or_zero(buffers[c][i]);
      const float s = lfo_value(phase_, c, 0.25f);
      float d = (depth_.current * 0.5f * (s + 1.0f) + time_.current) * 0.001f * sample_rate_;
      if (!std::isfinite(d) || d <= 0.0f) d = 0.0f;
      DelayLine& line = lines_[c];
      const float v = line.read_hermite(d);
      float& lp = lowpass_[c];
      lp = flush(v + (lp - v) * p);
      line.write(flush(in + lp * feedback_.current));
      buffers[c][i] = lp * mix_.current + in * (1.0f - mix_.current);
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
  for (std::size_t i = 0; i < ext.frames; ++i) {
    delay_.step();
    depth_.step();
    feedback_.step();
    mix_.step();
    phase_ += inc;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    const float D = delay_.current, g = depth_.current, b = feedback_.current, w = mix_.current;
    for (std::size_t c = 0; c < ext.channels; ++c) {
      const float in = detail::finite_or_zero(buffers[c][i]);
      const float s = lfo_value(phase_, c, odd_offset);
      DelayLine& line = lines_[c];
      line.write(flush(in + feedback_samples_[c] * b));
      const float ms = flanger_ ? std::max((1.0f - (1.0f - s) * g * 0.5f) * D, 0.05f) : (s + 1.0f) * g * 3.0f + D;
      float d = ms * 0.001f * sample_rate_;
      d = std::isfinite(d) ? std::max(d, 2.0f) : 2.0f;
      const float v = line.read_hermite(d);
      feedback_samples_[c] = flush(v);
      buffers[c][i] = v * w + in * (1.0f - w);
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
