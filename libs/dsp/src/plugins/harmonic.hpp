/*
 * Declares three built-in effects that share one plugin interface: prepare takes the sample rate
 * and channel count, set_param takes changes by id, and process works on a block of channel
 * buffers. Filter memory and smoothed settings are members, so they carry over from one block to
 * the next. The saturator and the rectifier also hold DC blockers.
 */
#pragma once
// Distortion effects: waveshaping saturation, lo-fi decimation and
// rectification.
#include <vector>

#include "builtin_plugin.hpp"

namespace ostrel::dsp {

// 10 Hz DC blocker of one channel.
struct DcBlocker10 {
  // The default is for 48000 Hz, the rate the plugins start with: exp(-2 pi 10 / 48000) =
  // exp(-0.001309) = 0.99869186.
  float coefficient = 0.99869186f;
  float previous_input = 0.0f;
  float previous_output = 0.0f;

  // exp(-2 pi 10 / rate), the rate taken through the sample-rate rule.
  static float coefficient_for(float rate);
  // Depends on the previous input and output, so feed it one channel's samples in order.
  float step(float u);
  // Leaves the coefficient alone, as it depends on the rate and not on the signal.
  void clear() { previous_input = previous_output = 0.0f; }
};

class SaturatorPlugin final : public BuiltinPlugin {
 public:
  SaturatorPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

  float tone_coefficient() const { return tone_coefficient_; }

 private:
  void update_targets();

  std::vector<DcBlocker10> blockers_;
  std::vector<float> tone_;
  float rate_ = 48000.0f;
  SmoothedValue drive_{1.0f, 1.9952624f, 0.0f};
  SmoothedValue bias_{0.0f, 0.0f, 0.0f};
  SmoothedValue mix_{1.0f, 1.0f, 0.0f};
  SmoothedValue output_{1.0f, 1.0f, 0.0f};
  float tone_coefficient_ = 0.0f;
};

class LofiPlugin final : public BuiltinPlugin {
 public:
  LofiPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

 private:
  void update_targets();

  std::vector<float> held_;
  float rate_ = 48000.0f;
  float accumulator_ = 1.0f;
  std::uint32_t noise_state_ = 77;
  SmoothedValue mix_{1.0f, 1.0f, 0.0f};
  SmoothedValue noise_{0.0f, 0.0f, 0.0f};
};

class RectifierPlugin final : public BuiltinPlugin {
 public:
  RectifierPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

 private:
  void update_targets();

  // Rectifying adds a constant offset: a fully rectified sine averages 2 / pi, about 0.64 of its
  // peak.
  std::vector<DcBlocker10> blockers_;
  float rate_ = 48000.0f;
  SmoothedValue mix_{1.0f, 1.0f, 0.0f};
  SmoothedValue output_{1.0f, 1.0f, 0.0f};
};

}  // namespace ostrel::dsp
