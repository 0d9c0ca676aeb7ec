/*
 * Filters each channel through up to kMaxSections biquads and applies one smoothed output gain
 * common to the channels. The designer given to the constructor decides what the parameters mean;
 * the engine itself knows them by index and unit. prepare sizes the channels, set_param moves the
 * targets, and process follows them.
 */
#pragma once
// The cascade of smoothed biquad sections behind eq_1band, eq_7band and the
// channel strip's equaliser.
#include <array>
#include <vector>

#include "ostrel/dsp/biquad.hpp"
#include "ostrel/dsp/eq.hpp"
#include "builtin_plugin.hpp"

namespace ostrel::dsp {

class EqEngine final : public BuiltinPlugin {
 public:
  static constexpr std::size_t kMaxSections = kEq7BandSections;
  static constexpr std::size_t kChunk = 32;
  // Chunks whose coefficients cannot change run through the filters together.
  static constexpr std::size_t kRun = 16 * kChunk;

  EqEngine(const PluginDescriptor& descriptor, EqDesigner design, std::size_t section_count,
           std::span<const std::size_t> gain_params);
  static EqEngine one_band();
  static EqEngine seven_band();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;

  // For tests and editors: the coefficients last designed.
  std::span<const BiquadCoeffs> sections() const { return {sections_.data(), section_count_}; }
  const SmoothedValue& gain() const { return gain_; }
  const SmoothedValue& smoother(std::size_t index) const { return smoothers_[index]; }
  float sample_rate() const { return sample_rate_; }

 private:
  void update();
  void apply_current();
  bool identity_with_state() const;

  EqDesigner design_;
  std::size_t section_count_;
  // Room for two indices; the constructor drops any beyond that.
  std::array<std::size_t, 2> gain_params_{};
  std::size_t gain_param_count_ = 0;

  std::array<SmoothedValue, ParamBlock::kMaxParams> smoothers_{};
  // Values behind the present coefficients. update compares stepped parameters with these to
  // decide whether to redesign at once.
  std::array<float, ParamBlock::kMaxParams> applied_{};
  std::array<float, ParamBlock::kMaxParams> current_values_{};
  std::vector<std::array<Biquad, kMaxSections>> channels_;
  // Master copy of the coefficients: apply_current designs here once, then copies to each channel,
  // whose Biquads add their own state.
  std::array<BiquadCoeffs, kMaxSections> sections_{};
  SmoothedValue gain_;
  float sample_rate_ = 48000.0f;
};

}  // namespace ostrel::dsp
