/*
 * Both plugins keep one phase and one set of smoothers for all channels, while filter states and
 * delay lines are per channel. prepare() sizes that memory, and process() carries the state on
 * from block to block until reset() clears it.
 */
#pragma once
// LFO-swept all-pass phaser and a ring modulator with its carrier swept by an
// LFO, an envelope or a random source.
#include <array>
#include <vector>

#include "builtin_plugin.hpp"
#include "ostrel/dsp/delay_line.hpp"

namespace ostrel::dsp {

// The phaser's stage count of a `stages` value: 2, 4, 6, 8 or 12.
std::size_t phaser_stage_count(float value);

class PhaserPlugin final : public BuiltinPlugin {
 public:
  PhaserPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;

 private:
  void update_targets();

  std::vector<std::array<float, 12>> states_;
  // The chain's last output per channel, fed back into its next input.
  std::vector<float> feedback_samples_;
  std::uint32_t channels_ = 0;
  float rate_ = 48000.0f;
  float phase_ = 0.0f;
  SmoothedValue depth_{0.7f, 0.7f, 0.0f};
  SmoothedValue feedback_{0.4f, 0.4f, 0.0f};
  SmoothedValue center_{800.0f, 800.0f, 0.0f};
  SmoothedValue mix_{0.5f, 0.5f, 0.0f};
};

class RingModPlugin final : public BuiltinPlugin {
 public:
  static constexpr std::uint32_t kNoiseSeed = 0x5EED1234u;

  RingModPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;

 private:
  void update_targets();
  // Leaves the smoothers and active_effect_ alone; reset() sets those itself.
  void clear_state();

  std::vector<DelayLine> lines_;
  // Frames left before the next random draw; at 0 the next frame draws at once.
  std::uint32_t countdown_ = 0;
  // The effect whose history the lines hold. When the chosen one differs, process() clears them.
  std::uint32_t active_effect_ = 0;
  float rate_ = 48000.0f;
  float lfo_phase_ = 0.0f;
  std::uint32_t noise_state_ = kNoiseSeed;
  float carrier_phase_ = 0.0f;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  // The random value in use until `countdown_` runs out.
  float held_ = 0.0f;
  SmoothedValue frequency_{440.0f, 440.0f, 0.0f};
  SmoothedValue resonance_{0.5f, 0.5f, 0.0f};
  SmoothedValue depth_{0.0f, 0.0f, 0.0f};
  SmoothedValue mix_{1.0f, 1.0f, 0.0f};
};

}  // namespace ostrel::dsp
