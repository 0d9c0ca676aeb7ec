/*
 * Owns the stages by value and puts one parameter set in front of them, so that a host sees a
 * single plugin.
 */
#pragma once
// Input gain, expander/gate, compressor, equaliser and output gain in one
// insert, each stage switchable.
#include "dynamics.hpp"
#include "eq_engine.hpp"

namespace ostrel::dsp {

class ChannelStripPlugin final : public BuiltinPlugin {
 public:
  ChannelStripPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  float gain_reduction_db() const override;

  // Const access only: a setting changed directly on a stage would no longer match the strip's own
  // parameters.
  const ExpanderGatePlugin& gate() const { return gate_; }
  const CompressorPlugin& compressor() const { return compressor_; }
  const EqEngine& equaliser() const { return eq_; }

 private:
  void update_gains();

  ExpanderGatePlugin gate_;
  CompressorPlugin compressor_;
  EqEngine eq_;
  // Stays 0 until prepare, which makes process touch no samples before then.
  std::uint32_t channels_ = 0;
  SmoothedValue input_gain_{1.0f, 1.0f, 0.0f};
  SmoothedValue output_gain_{1.0f, 1.0f, 0.0f};
};

}  // namespace ostrel::dsp
