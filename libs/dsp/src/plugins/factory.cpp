// Builds a built-in processor from its catalog id.
#include "channel_strip.hpp"
#include "drums/drum_synth.hpp"
#include "dynamics.hpp"
#include "eq_engine.hpp"
#include "harmonic.hpp"
#include "modulation.hpp"
#include "ostrel/dsp/catalog.hpp"
#include "phaser_ring.hpp"
#include "pitch_time.hpp"
#include "reverb.hpp"
#include "synth/sampler.hpp"
#include "synth/subtractive_synth.hpp"
#include "utility.hpp"

namespace ostrel::dsp {
namespace {

struct Maker {
  std::string_view id;
  std::unique_ptr<Plugin> (*make)();
};

template <typename T>
std::unique_ptr<Plugin> make() {
  return std::make_unique<T>();
}

// One maker per catalog id (a test checks both lists hold the same ids).
constexpr Maker kMakers[] = {
    {"eq_1band", []() -> std::unique_ptr<Plugin> { return std::make_unique<EqEngine>(EqEngine::one_band()); }},
    {"eq_7band", []() -> std::unique_ptr<Plugin> { return std::make_unique<EqEngine>(EqEngine::seven_band()); }},
    {"compressor", make<CompressorPlugin>},
    {"expander_gate", make<ExpanderGatePlugin>},
    {"de_esser", make<DeEsserPlugin>},
    {"maximizer", make<MaximizerPlugin>},
    {"channel_strip", make<ChannelStripPlugin>},
    {"mod_delay", make<ModDelayPlugin>},
    {"chorus", []() -> std::unique_ptr<Plugin> { return std::make_unique<ChorusFlangerPlugin>(false); }},
    {"flanger", []() -> std::unique_ptr<Plugin> { return std::make_unique<ChorusFlangerPlugin>(true); }},
    {"gain", make<GainPlugin>},
    {"trim", make<TrimPlugin>},
    {"invert", make<InvertPlugin>},
    {"dc_offset_removal", make<DcOffsetRemovalPlugin>},
    {"signal_generator", make<SignalGeneratorPlugin>},
    {"dither", make<DitherPlugin>},
    {"room_reverb", ReverbProcessor::room},
    {"plate_reverb", ReverbProcessor::plate},
    {"phaser", make<PhaserPlugin>},
    {"ring_mod", make<RingModPlugin>},
    {"saturator", make<SaturatorPlugin>},
    {"lofi", make<LofiPlugin>},
    {"rectifier", make<RectifierPlugin>},
    {"pitch_shifter", make<PitchShifterPlugin>},
    {"time_shift", make<TimeShiftPlugin>},
    {"subtractive_synth", make<SubtractiveSynth>},
    {"drum_synth", make<DrumSynth>},
    {"sampler", make<SamplerInstrument>},
};
static_assert(std::size(kMakers) == kBuiltinPluginCount);

}  // namespace

std::optional<std::unique_ptr<Plugin>> create_builtin_plugin(std::string_view id) {
  for (const auto& maker : kMakers)
    if (maker.id == id) return maker.make();
  return std::nullopt;
}

}  // namespace ostrel::dsp
