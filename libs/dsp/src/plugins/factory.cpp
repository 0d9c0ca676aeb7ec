// Builds a built-in processor from its catalog id.
#include <iterator>

#include <fmt/format.h>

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

// The maker is a bare function pointer, not a std::function, so the table can be constexpr;
// function templates, static functions and captureless lambdas all convert to it.
struct Maker {
  std::string_view id;
  std::unique_ptr<Plugin> (*make)();
};

// Covers the processors that need no constructor argument. The others get a lambda: chorus and
// flanger share one class and differ only in the bool passed to it.
template <typename T>
std::unique_ptr<Plugin> make() {
  return std::make_unique<T>();
}

// One processor for every catalog id.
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
// Compares counts only, so a catalog entry added without a row here stops the build, while a
// misspelt id still compiles and fails at lookup.
static_assert(std::size(kMakers) == kBuiltinPluginCount);

}  // namespace

tl::expected<std::unique_ptr<Plugin>, PluginError> create_builtin_plugin(std::string_view id) {
  // A linear scan with exact, case-sensitive matching; the first hit wins, so ids must be unique
  // in the table.
  for (const auto& maker : kMakers)
    if (maker.id == id) return maker.make();
  // An id outside the table, the empty one included, comes back as an error that carries the id,
  // not as a null pointer.
  return tl::unexpected(PluginError{PluginErrorKind::UnknownId, fmt::format("unknown built-in plug-in `{}`", id)});
}

}  // namespace ostrel::dsp
