/*
 * Two plugins that read delay lines at LFO-moved positions, plus the phase step that the phaser
 * and ring modulator also use. Both keep their delay lines and a per-channel float as state, share
 * one LFO phase, and reach new settings through smoothed values.
 */
#pragma once
// Effects built on modulated delay lines: modulated delay, chorus, flanger.
#include <vector>

#include "ostrel/dsp/delay_line.hpp"
#include "builtin_plugin.hpp"

namespace ostrel::dsp {

// The LFO phase step of one frame: rate / sample rate limited to 0..0.5.
float lfo_increment(float rate_hz, float sample_rate);

class ModDelayPlugin final : public BuiltinPlugin {
 public:
  ModDelayPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;

 private:
  void update_targets();
  // Everything reset() clears but the delay lines.
  void reset_state();

  std::vector<DelayLine> lines_;
  std::vector<float> lowpass_;
  float sample_rate_ = 48000.0f;
  float phase_ = 0.0f;
  // Each smoother here starts with two equal leading values, so nothing glides before a parameter
  // changes.
  SmoothedValue time_{250.0f, 250.0f, 0.0f};
  SmoothedValue feedback_{0.3f, 0.3f, 0.0f};
  SmoothedValue mix_{0.3f, 0.3f, 0.0f};
  SmoothedValue depth_{0.0f, 0.0f, 0.0f};
  float lowpass_coefficient_ = 0.20788f;
};

class ChorusFlangerPlugin final : public BuiltinPlugin {
 public:
  explicit ChorusFlangerPlugin(bool flanger);

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;

 private:
  void update_targets();
  // An id the parameter table does not hold reads as 0 instead of failing, so a misspelt id goes
  // unnoticed.
  float value_or_zero(std::string_view id) const { return params_.get(id).value_or(0.0f); }

  std::vector<DelayLine> lines_;
  std::vector<float> feedback_samples_;
  float sample_rate_ = 48000.0f;
  float phase_ = 0.0f;
  SmoothedValue delay_;
  SmoothedValue depth_;
  SmoothedValue feedback_;
  SmoothedValue mix_;
  // Has no default, so the constructor must set it.
  bool flanger_;
};

}  // namespace ostrel::dsp
