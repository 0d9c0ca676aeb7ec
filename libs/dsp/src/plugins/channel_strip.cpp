/*
 * Runs input gain, gate, compressor, equaliser and output gain over the same buffers in place. The
 * strip keeps its own parameter set and hands stage settings on through a lookup table, while the
 * on switches and the two gains are read here. The constructor pushes the strip's starting values
 * into the stages. prepare has to come before process, since it sets the channel count and gives
 * the stages their rate.
 */
#include "channel_strip.hpp"

#include <cmath>

#include "common.hpp"

namespace ostrel::dsp {
namespace {

enum class Stage { None, Gate, Compressor, Eq };

struct Forward {
  std::string_view strip_id;
  Stage stage;
  std::string_view stage_id;
};

// Strip id on the left, the stage's own id on the right. The constructor dereferences the lookup
// of each strip id, so a row must name a parameter that params_ holds.
constexpr Forward kForwards[] = {
    {"gate_threshold", Stage::Gate, "threshold"},    {"gate_range", Stage::Gate, "range"},
    {"gate_release", Stage::Gate, "release"},        {"comp_threshold", Stage::Compressor, "threshold"},
    {"comp_ratio", Stage::Compressor, "ratio"},      {"comp_attack", Stage::Compressor, "attack"},
    {"comp_release", Stage::Compressor, "release"},  {"comp_makeup", Stage::Compressor, "makeup"},
    {"hpf_on", Stage::Eq, "hpf_on"},                 {"hpf_freq", Stage::Eq, "hpf_freq"},
    {"low_gain", Stage::Eq, "low_shelf_gain"},       {"low_freq", Stage::Eq, "low_shelf_freq"},
    {"mid_gain", Stage::Eq, "mid_gain"},             {"mid_freq", Stage::Eq, "mid_freq"},
    {"mid_q", Stage::Eq, "mid_q"},                   {"high_gain", Stage::Eq, "high_shelf_gain"},
    {"high_freq", Stage::Eq, "high_shelf_freq"},
};

// Positions in params_; the gaps between them match the three gate, five compressor and nine
// equaliser rows above.
constexpr std::size_t kInputGain = 0, kGateOn = 1, kCompOn = 5, kEqOn = 11, kOutputGain = 21;

// NaN and anything at or below -144 dB mean silence; otherwise the target is 10^(dB/20), so -20 dB
// gives 0.1.
void retarget(SmoothedValue& s, float db) {
  if (std::isnan(db) || db <= -144.0f) {
    s.target = 0.0f;
    return;
  }
  const float g = std::pow(10.0f, std::min(db, 200.0f) / 20.0f);
  if (std::isfinite(g)) s.target = g;
}

}  // namespace

ChannelStripPlugin::ChannelStripPlugin()
    : BuiltinPlugin("channel_strip"), eq_(EqEngine::seven_band()) {
  // The table has no row for the knee, so this value stays.
  compressor_.set_param("knee", 6.0f);
  for (const auto& f : kForwards) set_param(f.strip_id, *params_.get(f.strip_id));
  update_gains();
  // Start at the set gains rather than gliding there from 1.
  input_gain_.jump();
  output_gain_.jump();
}


void ChannelStripPlugin::update_gains() {
  retarget(input_gain_, params_.value(kInputGain));
  retarget(output_gain_, params_.value(kOutputGain));
}

bool ChannelStripPlugin::set_param(std::string_view id, float value) {
  const auto index = params_.set(id, value);
  if (!index) return false;
  // Forward what params_ holds after the set, not the raw argument, so that strip and stage agree.
  const float stored = params_.value(*index);
  for (const auto& f : kForwards) {
    if (f.strip_id != id) continue;
    switch (f.stage) {
      case Stage::Gate: gate_.set_param(f.stage_id, stored); break;
      case Stage::Compressor: compressor_.set_param(f.stage_id, stored); break;
      case Stage::Eq: eq_.set_param(f.stage_id, stored); break;
      case Stage::None: break;
    }
    break;
  }
  update_gains();
  return true;
}

void ChannelStripPlugin::prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) {
  const float rate = effective_sample_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  gate_.prepare(rate, max_block, channels_);
  compressor_.prepare(rate, max_block, channels_);
  eq_.prepare(rate, max_block, channels_);
  // A 20 ms time constant: 960 samples at 48 kHz.
  const float smoothing = one_pole_coefficient(0.02f * rate);
  input_gain_.coefficient = smoothing;
  output_gain_.coefficient = smoothing;
  reset();
}

void ChannelStripPlugin::reset() {
  gate_.reset();
  compressor_.reset();
  eq_.reset();
  input_gain_.jump();
  output_gain_.jump();
}

void ChannelStripPlugin::process(ChannelBuffers buffers, std::size_t frames) {
  const auto ext = detail::extent(buffers, channels_, frames);
  const ChannelBuffers used = buffers.first(ext.channels);
  auto apply_gain = [&](SmoothedValue& gain) {
    for (std::size_t i = 0; i < ext.frames; ++i) {
      // Stepped once per frame, outside the channel loop, so that all channels get the same gain.
      gain.step();
      for (const auto& b : used) b[i] *= gain.current;
    }
  };
  apply_gain(input_gain_);
  if (params_.value(kGateOn) >= 0.5f) gate_.process(used, ext.frames);
  if (params_.value(kCompOn) >= 0.5f) compressor_.process(used, ext.frames);
  if (params_.value(kEqOn) >= 0.5f) eq_.process(used, ext.frames);
  apply_gain(output_gain_);
}

// Gains in series multiply, so reductions add in dB: 6 and 3 give 9. A stage that is off is left
// out, as its figure would come from an earlier block.
float ChannelStripPlugin::gain_reduction_db() const {
  float total = 0.0f;
  if (params_.value(kGateOn) >= 0.5f) total += gate_.gain_reduction_db();
  if (params_.value(kCompOn) >= 0.5f) total += compressor_.gain_reduction_db();
  return total;
}

}  // namespace ostrel::dsp
