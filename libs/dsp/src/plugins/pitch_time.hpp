#pragma once
// Real-time pitch shifting by two crossfaded delay taps, and a plain delay
// that moves with a short crossfade.
#include <vector>

#include "builtin_plugin.hpp"
#include "ostrel/dsp/delay_line.hpp"

namespace ostrel::dsp {

// One line per channel, long enough for a pitch-shift window of `window`
// samples: the next power of two of min(floor(window) + 12, 2^26).
std::vector<DelayLine> build_window_delay_lines(std::size_t channels, float window);

// Linear read after the current input was written: x is limited to
// 1..max(length - 3, 1) (1 when not finite) and the result lies x - 1
// samples behind the newest sample.
float read_linear(const DelayLine& line, float x);

class PitchShifterPlugin final : public BuiltinPlugin {
 public:
  PitchShifterPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t latency() const override;

  float window() const { return window_; }

 private:
  void update_targets();

  std::vector<DelayLine> lines_;
  float rate_ = 48000.0f;
  float window_ = 2400.0f;
  float phase_ = 0.0f;
  SmoothedValue pitch_{0.0f, 0.0f, 0.0f};
  SmoothedValue mix_{1.0f, 1.0f, 0.0f};
};

class TimeShiftPlugin final : public BuiltinPlugin {
 public:
  TimeShiftPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override { return target_; }

 private:
  std::size_t target_from_values() const;
  // Everything reset() clears but the delay lines.
  void reset_position();

  std::vector<DelayLine> lines_;
  std::size_t current_ = 0;
  std::size_t target_ = 0;
  std::uint32_t countdown_ = 0;
  float rate_ = 48000.0f;
};

}  // namespace ostrel::dsp
