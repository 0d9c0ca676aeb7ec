#include "pitch_time.hpp"

#include <cmath>

#include "common.hpp"

namespace ostrel::dsp {

namespace {

constexpr std::uint32_t kCrossfadeFrames = 256;

float window_for(float rate) { return std::max(0.05f * rate, 16.0f); }

}  // namespace

std::vector<DelayLine> build_window_delay_lines(std::size_t channels, float window) {
  // DelayLine adds its own 4 samples of headroom.
  const auto base = static_cast<std::size_t>(std::floor(std::max(window, 0.0f)));
  return build_delay_lines(channels, base + 8);
}

float read_linear(const DelayLine& line, float x) {
  const float limit = std::max(static_cast<float>(line.length()) - 3.0f, 1.0f);
  x = std::isfinite(x) ? std::clamp(x, 1.0f, limit) : 1.0f;
  const auto i = static_cast<std::size_t>(x);
  const float t = x - static_cast<float>(i);
  const float a = line.at(i);
  const float b = line.at(i + 1);
  return a + (b - a) * t;
}

// ----------------------------------------------------------- pitch shifter

PitchShifterPlugin::PitchShifterPlugin() : BuiltinPlugin("pitch_shifter") {}

void PitchShifterPlugin::update_targets() {
  const float pitch = params_.value(0) + params_.value(1) / 100.0f;
  if (std::isfinite(pitch)) pitch_.target = pitch;
  const float mix = params_.value(2) / 100.0f;
  if (std::isfinite(mix)) mix_.target = mix;
}

bool PitchShifterPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  update_targets();
  return true;
}

void PitchShifterPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  window_ = window_for(rate_);
  lines_.clear();
  lines_ = build_window_delay_lines(detail::capped_channels(channels), window_);
  pitch_.coefficient = one_pole_coefficient(rate_ * 0.030000001f);
  mix_.coefficient = one_pole_coefficient(rate_ * 0.020000001f);
  update_targets();
  reset();
}

void PitchShifterPlugin::reset() {
  for (auto& l : lines_) l.clear();
  phase_ = 0.0f;
  pitch_.jump();
  mix_.jump();
}

std::uint64_t PitchShifterPlugin::latency() const {
  return static_cast<std::uint64_t>(std::round(0.5f * window_ + 1.0f));
}

void PitchShifterPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, lines_.size(), frames);
  const float W = window_;
  // The dry path lies exactly the reported latency behind the input (a read
  // at x lies x - 1 behind): a whole number of samples, so it is never
  // interpolated. Where half the window is fractional (2205 samples at
  // 44.1 kHz) the taps move by the same fraction and stay aligned with it;
  // at 48 kHz the offset is 0.
  const auto dry_delay = static_cast<float>(latency() + 1);
  const float offset = dry_delay - std::max(0.5f * W + 2.0f, 1.0f);
  float phase = phase_;
  for (std::size_t i = 0; i < ext.frames; ++i) {
    pitch_.step();
    mix_.step();
    const float q = std::exp2(pitch_.current / 12.0f);
    const float w = mix_.current;
    phase += (1.0f - q) / W;
    phase -= std::floor(phase);
    if (!std::isfinite(phase)) phase = 0.0f;
    const float s = std::sin(3.1415927f * phase);
    const float gain_a = s * s;
    const float gain_b = 1.0f - gain_a;
    const float phase_b = phase < 0.5f ? phase + 0.5f : phase - 0.5f;
    const float delay_a = std::max(W * phase + 2.0f + offset, 1.0f);
    const float delay_b = std::max(W * phase_b + 2.0f + offset, 1.0f);
    for (std::size_t c = 0; c < ext.channels; ++c) {
      DelayLine& line = lines_[c];
      line.write(detail::finite_or_zero(buffers[c][i]));
      const float a = read_linear(line, delay_a);
      const float b = read_linear(line, delay_b);
      const float d = read_linear(line, dry_delay);
      buffers[c][i] = (a * gain_a + b * gain_b) * w + d * (1.0f - w);
    }
  }
  phase_ = phase;
}

// ----------------------------------------------------------- time shift

TimeShiftPlugin::TimeShiftPlugin() : BuiltinPlugin("time_shift") {}

std::size_t TimeShiftPlugin::target_from_values() const {
  float ms_part = params_.value(0) * 0.001f * rate_;
  if (!std::isfinite(ms_part)) ms_part = 0.0f;
  const float total = std::max(ms_part, 0.0f) + std::max(params_.value(1), 0.0f);
  const std::size_t limit = lines_.empty() ? 0 : lines_.front().length() - 5;
  if (!std::isfinite(total)) return limit;
  const double n = std::round(static_cast<double>(total));
  return n >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(n);
}

bool TimeShiftPlugin::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  const std::size_t n = target_from_values();
  if (n != target_) {
    // A running crossfade keeps its count and simply heads for the new delay.
    if (countdown_ == 0) countdown_ = kCrossfadeFrames;
    target_ = n;
  }
  return true;
}

void TimeShiftPlugin::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = effective_sample_rate(sample_rate);
  lines_.clear();
  lines_ =
      build_delay_lines(detail::capped_channels(channels), static_cast<std::size_t>(std::floor(rate_ + 10000.0f)) + 8);
  // The lines are new and silent.
  reset_position();
}

void TimeShiftPlugin::reset() {
  for (auto& l : lines_) l.clear();
  reset_position();
}

void TimeShiftPlugin::reset_position() {
  current_ = target_ = target_from_values();
  countdown_ = 0;
}

void TimeShiftPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, lines_.size(), frames);
  std::size_t i = 0;
  // Without a crossfade each channel is a plain delay: the output of frame
  // i is the input of frame i - target, from the line or from this block.
  if (countdown_ == 0) {
    constexpr std::size_t kPart = 512;
    float in[kPart];
    for (std::size_t c = 0; c < ext.channels; ++c) {
      DelayLine& line = lines_[c];
      float* x = buffers[c].data();
      for (std::size_t at = 0; at < ext.frames; at += kPart) {
        const std::size_t n = std::min(kPart, ext.frames - at);
        if (target_ + n <= line.length()) {
          // The part goes into the line first (non-finite samples as 0) and
          // comes back `target_` frames later: two passes instead of four.
          float* store = line.data();
          const std::size_t w = line.write_index(), first = std::min(n, line.length() - w);
          for (std::size_t j = 0; j < first; ++j) store[w + j] = detail::finite_or_zero(x[at + j]);
          for (std::size_t j = first; j < n; ++j) store[j - first] = detail::finite_or_zero(x[at + j]);
          line.written(n);
          line.read(target_ + n, std::span<float>(x + at, n));
          continue;
        }
        for (std::size_t j = 0; j < n; ++j) in[j] = detail::finite_or_zero(x[at + j]);
        const std::size_t from_line = std::min<std::size_t>(target_, n);
        line.read(target_, std::span<float>(x + at, from_line));
        std::copy_n(in, n - from_line, x + at + from_line);
        line.write(std::span<const float>(in, n));
      }
    }
    i = ext.frames;
  }
  for (; i < ext.frames; ++i) {
    const std::uint32_t k = countdown_;
    const float m = 1.0f - static_cast<float>(k) / static_cast<float>(kCrossfadeFrames);
    for (std::size_t c = 0; c < ext.channels; ++c) {
      DelayLine& line = lines_[c];
      line.write(detail::finite_or_zero(buffers[c][i]));
      // at(1) is the sample just written.
      const float now = line.at(target_ + 1);
      buffers[c][i] = k == 0 ? now : m * now + (1.0f - m) * line.at(current_ + 1);
    }
    if (countdown_ > 0 && --countdown_ == 0) current_ = target_;
  }
}

}  // namespace ostrel::dsp
