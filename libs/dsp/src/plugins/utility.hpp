/*
 * Six processors share one life cycle: prepare() takes the sample rate, the largest block and the
 * channel count, and process() then rewrites the caller's buffers in place. What must last from
 * one block to the next sits in members, such as gain smoothers, per-channel filter history,
 * oscillator phase and noise state. Parameters may be set before prepare() and outlive it, while
 * reset() concerns the running audio state.
 */
#pragma once
// Gain, trim, polarity, DC removal, test signals and dither.
#include <array>
#include <vector>

#include "builtin_plugin.hpp"

namespace ostrel::dsp {

// Gain that glides while it moves and leaves the buffers untouched at unity.
void apply_smoothed_gain(SmoothedValue& gain, ChannelBuffers buffers, std::size_t prepared, std::size_t frames);

class GainPlugin final : public BuiltinPlugin {
 public:
  GainPlugin();
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  // Touches the smoother alone, so the parameter values outlive a reset.
  void reset() override { gain_.jump(); }
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  const SmoothedValue& gain() const { return gain_; }

 private:
  void update();
  // Zero means not prepared: process() then has no channel to work on and leaves the buffers as
  // they are.
  std::uint32_t channels_ = 0;
  SmoothedValue gain_{1.0f, 1.0f, 0.0f};
};

class TrimPlugin final : public BuiltinPlugin {
 public:
  TrimPlugin();
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override { gain_.jump(); }
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  const SmoothedValue& gain() const { return gain_; }

 private:
  void update();
  std::uint32_t channels_ = 0;
  SmoothedValue gain_{1.0f, 1.0f, 0.0f};
};

// Holds no audio history, so it declares no reset(). It has no parameters either, and the
// inherited set_param() refuses each id.
class InvertPlugin final : public BuiltinPlugin {
 public:
  InvertPlugin() : BuiltinPlugin("invert") {}
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

 private:
  std::uint32_t channels_ = 0;
};

class DcOffsetRemovalPlugin final : public BuiltinPlugin {
 public:
  DcOffsetRemovalPlugin();
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

  // One channel's filter memory. Sharing it between channels would leak one signal into another.
  struct Channel {
    float coefficient = 0.0f;
    float previous_input = 0.0f;
    float previous_output = 0.0f;
  };

 private:
  float coefficient() const;
  // Empty until prepared, which makes an early process() call a no-op.
  std::vector<Channel> channels_;
  float sample_rate_ = 48000.0f;
};

class SignalGeneratorPlugin final : public BuiltinPlugin {
 public:
  SignalGeneratorPlugin();
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

 private:
  void update();
  std::uint32_t channels_ = 0;
  float sample_rate_ = 48000.0f;
  float phase_ = 0.0f;
  std::uint32_t noise_ = 12648430;  // 0xC0FFEE
  std::array<float, 7> pink_{};
  SmoothedValue level_{0.1f, 0.1f, 0.0f};
  SmoothedValue frequency_{1000.0f, 1000.0f, 0.0f};
};

class DitherPlugin final : public BuiltinPlugin {
 public:
  DitherPlugin();
  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  // Only stores the value: unlike the gain plug-ins, this class declares no update() step. An
  // unknown id gives false.
  bool set_param(std::string_view id, float value) override { return params_.set(id, value).has_value(); }
  void process(ChannelBuffers channels, std::size_t frames) override;

 private:
  std::vector<float> errors_;
  std::uint32_t noise_ = 53630;
};

}  // namespace ostrel::dsp
