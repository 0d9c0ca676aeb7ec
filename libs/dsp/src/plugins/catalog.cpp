// The built-in catalog: ids, display names, categories and parameter tables.
#include "ostrel/dsp/catalog.hpp"

namespace ostrel::dsp {
namespace {

using U = ParamUnit;
using T = ParamTaper;
using C = PluginCategory;

// Takes choices last so that numeric rows can leave them out, while ParamInfo holds them third;
// keep the two orders apart when editing. The span does not own the names, so they must sit in
// static arrays like the ones here. For a choice row, max has to be the number of names minus one,
// and nothing in this function checks that or that def lies between min and max.
constexpr ParamInfo P(std::string_view id, std::string_view name, float min, float max, float def, U unit,
                      T taper, std::span<const std::string_view> choices = {}) {
  return ParamInfo{id, name, choices, min, max, def, unit, taper};
}

// ---- equalisers
constexpr std::string_view kEqTypes[] = {"Peak", "Low Shelf", "High Shelf", "High Pass",
                                         "Low Pass", "Notch", "Band Pass"};
// The order matches the slope_index cases of filter_slope_sections: 0 is one first-order section,
// 1 falls to its default branch, 2 mixes both orders and 3 uses two second-order sections.
// Reordering the names would make a label disagree with the slope built for that index.
constexpr std::string_view kSlopes[] = {"6 dB/oct", "12 dB/oct", "18 dB/oct", "24 dB/oct"};

// The value of "type" is a position in kEqTypes, so 0 to 6 covers its seven names and the default
// 0 is Peak. Rows with a Log taper start above zero, here 20 Hz and a Q of 0.1, since zero has no
// logarithm; keep that when changing a minimum.
constexpr ParamInfo kEq1Band[] = {
    P("type", "Type", 0, 6, 0, U::Choice, T::Linear, kEqTypes),
    P("freq", "Freq", 20, 20000, 1000, U::Hz, T::Log),
    P("gain", "Gain", -24, 24, 0, U::Db, T::Linear),
    P("q", "Q", 0.1f, 10, 1, U::None, T::Log),
    P("output_gain", "Output", -24, 24, 0, U::Db, T::Linear),
};

constexpr ParamInfo kEq7Band[] = {
    P("input_gain", "Input", -24, 24, 0, U::Db, T::Linear),
    P("hpf_on", "HPF", 0, 1, 0, U::Toggle, T::Linear),
    P("hpf_freq", "HPF Freq", 10, 2000, 80, U::Hz, T::Log),
    P("hpf_slope", "HPF Slope", 0, 3, 1, U::Choice, T::Linear, kSlopes),
    P("low_shelf_freq", "LF Freq", 20, 1000, 100, U::Hz, T::Log),
    P("low_shelf_gain", "LF Gain", -24, 24, 0, U::Db, T::Linear),
    P("low_shelf_q", "LF Q", 0.3f, 2, 0.707f, U::None, T::Log),
    P("low_mid_freq", "LMF Freq", 20, 2000, 250, U::Hz, T::Log),
    P("low_mid_gain", "LMF Gain", -24, 24, 0, U::Db, T::Linear),
    P("low_mid_q", "LMF Q", 0.1f, 10, 1, U::None, T::Log),
    P("mid_freq", "MF Freq", 100, 8000, 1000, U::Hz, T::Log),
    P("mid_gain", "MF Gain", -24, 24, 0, U::Db, T::Linear),
    P("mid_q", "MF Q", 0.1f, 10, 1, U::None, T::Log),
    P("high_mid_freq", "HMF Freq", 500, 20000, 4000, U::Hz, T::Log),
    P("high_mid_gain", "HMF Gain", -24, 24, 0, U::Db, T::Linear),
    P("high_mid_q", "HMF Q", 0.1f, 10, 1, U::None, T::Log),
    P("high_shelf_freq", "HF Freq", 1000, 20000, 8000, U::Hz, T::Log),
    P("high_shelf_gain", "HF Gain", -24, 24, 0, U::Db, T::Linear),
    P("high_shelf_q", "HF Q", 0.3f, 2, 0.707f, U::None, T::Log),
    P("lpf_on", "LPF", 0, 1, 0, U::Toggle, T::Linear),
    P("lpf_freq", "LPF Freq", 1000, 20000, 18000, U::Hz, T::Log),
    P("lpf_slope", "LPF Slope", 0, 3, 1, U::Choice, T::Linear, kSlopes),
    P("output_gain", "Output", -24, 24, 0, U::Db, T::Linear),
};

// ---- dynamics
constexpr ParamInfo kCompressor[] = {
    P("threshold", "Threshold", -60, 0, -20, U::Db, T::Linear),
    P("ratio", "Ratio", 1, 100, 4, U::Ratio, T::Log),
    P("attack", "Attack", 0.01f, 300, 10, U::Ms, T::Log),
    P("release", "Release", 5, 3000, 100, U::Ms, T::Log),
    P("knee", "Knee", 0, 24, 6, U::Db, T::Linear),
    P("makeup", "Makeup", 0, 40, 0, U::Db, T::Linear),
    P("sc_hpf_on", "SC HPF", 0, 1, 0, U::Toggle, T::Linear),
    P("sc_hpf_freq", "SC HPF Freq", 20, 500, 100, U::Hz, T::Log),
    P("limiter", "Limit", 0, 1, 0, U::Toggle, T::Linear),
    P("lookahead", "Lookahead", 0, 10, 0, U::Ms, T::Linear),
    P("mix", "Mix", 0, 100, 100, U::Percent, T::Linear),
};

// Ratio and range both default to their maximum, so the starting point is the gate end of the
// scale and not a gentle expander. Hold is Linear because it starts at 0 ms, where a Log taper
// could not. Ids such as "threshold" recur in other tables without clashing, because a
// BuiltinPlugin fills its params_ from one descriptor's rows.
constexpr ParamInfo kExpanderGate[] = {
    P("threshold", "Threshold", -80, 0, -40, U::Db, T::Linear),
    P("ratio", "Ratio", 1, 100, 100, U::Ratio, T::Log),
    P("range", "Range", 0, 80, 80, U::Db, T::Linear),
    P("attack", "Attack", 0.01f, 100, 0.5f, U::Ms, T::Log),
    P("hold", "Hold", 0, 2000, 50, U::Ms, T::Linear),
    P("release", "Release", 1, 4000, 100, U::Ms, T::Log),
};

// Range is a positive number of dB, an amount, while threshold is a level at or below 0 dB. Keep
// the signs apart when adding rows.
constexpr ParamInfo kDeEsser[] = {
    P("freq", "Freq", 2000, 16000, 6000, U::Hz, T::Log),
    P("range", "Range", 0, 40, 10, U::Db, T::Linear),
    P("threshold", "Threshold", -60, 0, -30, U::Db, T::Linear),
    P("listen", "Listen", 0, 1, 0, U::Toggle, T::Linear),
};

// The default ceiling of -0.3 dB is a linear peak of about 0.966, just under full scale, while the
// default threshold sits at the top of its range.
constexpr ParamInfo kMaximizer[] = {
    P("threshold", "Threshold", -30, 0, 0, U::Db, T::Linear),
    P("ceiling", "Ceiling", -30, 0, -0.3f, U::Db, T::Linear),
    P("release", "Release", 1, 1000, 50, U::Ms, T::Log),
};

// One flat table for several stages, so prefixes such as "gate_" and "comp_" keep the ids
// distinct. The gate and compressor rows use the ranges of kExpanderGate and kCompressor but their
// own defaults, for example a ratio of 3 where kCompressor has 4. The ranges are written out again
// here, so a change there does not carry over. The EQ starts switched on, but with its gains at 0
// dB and its high pass off.
constexpr ParamInfo kChannelStrip[] = {
    P("input_gain", "Input", -24, 24, 0, U::Db, T::Linear),
    P("gate_on", "Gate", 0, 1, 0, U::Toggle, T::Linear),
    P("gate_threshold", "Gate Thresh", -80, 0, -50, U::Db, T::Linear),
    P("gate_range", "Gate Range", 0, 80, 40, U::Db, T::Linear),
    P("gate_release", "Gate Release", 1, 4000, 150, U::Ms, T::Log),
    P("comp_on", "Comp", 0, 1, 0, U::Toggle, T::Linear),
    P("comp_threshold", "Comp Thresh", -60, 0, -18, U::Db, T::Linear),
    P("comp_ratio", "Comp Ratio", 1, 100, 3, U::Ratio, T::Log),
    P("comp_attack", "Comp Attack", 0.01f, 300, 10, U::Ms, T::Log),
    P("comp_release", "Comp Release", 5, 3000, 120, U::Ms, T::Log),
    P("comp_makeup", "Comp Makeup", 0, 40, 0, U::Db, T::Linear),
    P("eq_on", "EQ", 0, 1, 1, U::Toggle, T::Linear),
    P("hpf_on", "HPF", 0, 1, 0, U::Toggle, T::Linear),
    P("hpf_freq", "HPF Freq", 10, 2000, 80, U::Hz, T::Log),
    P("low_gain", "Low Gain", -24, 24, 0, U::Db, T::Linear),
    P("low_freq", "Low Freq", 20, 1000, 100, U::Hz, T::Log),
    P("mid_gain", "Mid Gain", -24, 24, 0, U::Db, T::Linear),
    P("mid_freq", "Mid Freq", 100, 8000, 1000, U::Hz, T::Log),
    P("mid_q", "Mid Q", 0.1f, 10, 1, U::None, T::Log),
    P("high_gain", "High Gain", -24, 24, 0, U::Db, T::Linear),
    P("high_freq", "High Freq", 1000, 20000, 8000, U::Hz, T::Log),
    P("output_gain", "Output", -24, 24, 0, U::Db, T::Linear),
};

// ---- reverbs
constexpr ParamInfo kRoomReverb[] = {
    P("mix", "Mix", 0, 100, 25, U::Percent, T::Linear),
    P("pre_delay", "Pre-Delay", 0, 250, 10, U::Ms, T::Linear),
    P("decay", "Decay", 0.1f, 20, 1.2f, U::Seconds, T::Log),
    P("size", "Size", 0, 100, 50, U::Percent, T::Linear),
    P("damping", "HF Damping", 1000, 20000, 6000, U::Hz, T::Log),
    P("diffusion", "Diffusion", 0, 100, 70, U::Percent, T::Linear),
    P("width", "Width", 0, 100, 100, U::Percent, T::Linear),
    P("low_cut", "Low Cut", 20, 1000, 20, U::Hz, T::Log),
};

// Same ids, order and ranges as kRoomReverb; the two differ in defaults alone. Mix, pre-delay,
// decay, damping and diffusion start higher here, for example a decay of 2.5 s against 1.2 s. A
// new row or range meant for both reverbs has to be entered twice.
constexpr ParamInfo kPlateReverb[] = {
    P("mix", "Mix", 0, 100, 30, U::Percent, T::Linear),
    P("pre_delay", "Pre-Delay", 0, 250, 20, U::Ms, T::Linear),
    P("decay", "Decay", 0.1f, 20, 2.5f, U::Seconds, T::Log),
    P("size", "Size", 0, 100, 50, U::Percent, T::Linear),
    P("damping", "HF Damping", 1000, 20000, 10000, U::Hz, T::Log),
    P("diffusion", "Diffusion", 0, 100, 85, U::Percent, T::Linear),
    P("width", "Width", 0, 100, 100, U::Percent, T::Linear),
    P("low_cut", "Low Cut", 20, 1000, 20, U::Hz, T::Log),
};

// ---- delay and modulation
constexpr ParamInfo kModDelay[] = {
    P("time", "Time", 1, 2000, 250, U::Ms, T::Log),
    P("feedback", "Feedback", -99, 99, 30, U::Percent, T::Linear),
    P("mix", "Mix", 0, 100, 30, U::Percent, T::Linear),
    P("mod_rate", "Mod Rate", 0.01f, 10, 0.5f, U::Hz, T::Log),
    P("mod_depth", "Mod Depth", 0, 100, 0, U::Percent, T::Linear),
    P("lpf", "LPF", 500, 20000, 12000, U::Hz, T::Log),
};

// Feedback stops at 90 percent, short of the 100 at which a feedback loop no longer dies away.
// Unlike in kModDelay and kFlanger it cannot go negative.
constexpr ParamInfo kChorus[] = {
    P("rate", "Rate", 0.05f, 5, 0.8f, U::Hz, T::Log),
    P("depth", "Depth", 0, 100, 50, U::Percent, T::Linear),
    P("delay", "Delay", 5, 30, 12, U::Ms, T::Linear),
    P("feedback", "Feedback", 0, 90, 0, U::Percent, T::Linear),
    P("mix", "Mix", 0, 100, 50, U::Percent, T::Linear),
    P("spread", "Spread", 0, 100, 100, U::Percent, T::Linear),
};

// The delay range of 0.1 to 10 ms lies mostly below the 5 to 30 ms of kChorus. Feedback is signed,
// so its polarity can be flipped, and both ends stay short of 100 percent.
constexpr ParamInfo kFlanger[] = {
    P("rate", "Rate", 0.02f, 5, 0.25f, U::Hz, T::Log),
    P("depth", "Depth", 0, 100, 70, U::Percent, T::Linear),
    P("delay", "Delay", 0.1f, 10, 2, U::Ms, T::Linear),
    P("feedback", "Feedback", -95, 95, 50, U::Percent, T::Linear),
    P("mix", "Mix", 0, 100, 50, U::Percent, T::Linear),
};

// The parameter holds an index, not the stage count. The steps are uneven: 2 * (index + 1) fits
// the first four names, but index 4 is "12" and not 10, so the count has to come from a lookup.
constexpr std::string_view kPhaserStages[] = {"2", "4", "6", "8", "12"};
// Stages defaults to index 2, which is "6" in kPhaserStages. Adding a name there means raising
// this row's max of 4 as well.
constexpr ParamInfo kPhaser[] = {
    P("rate", "Rate", 0.02f, 5, 0.5f, U::Hz, T::Log),
    P("depth", "Depth", 0, 100, 70, U::Percent, T::Linear),
    P("stages", "Stages", 0, 4, 2, U::Choice, T::Linear, kPhaserStages),
    P("feedback", "Feedback", -95, 95, 40, U::Percent, T::Linear),
    P("center", "Center", 100, 4000, 800, U::Hz, T::Log),
    P("mix", "Mix", 0, 100, 50, U::Percent, T::Linear),
};

constexpr std::string_view kRingEffects[] = {"Ring", "Frequency Mod", "Resonator +", "Resonator -"};
constexpr std::string_view kRingSources[] = {"LFO", "Envelope", "Sample & Hold"};
// Effect runs to 3 for four names and mod_source to 2 for three. Modulation depth defaults to 0,
// so the chosen source and its rate start with no depth behind them.
constexpr ParamInfo kRingMod[] = {
    P("effect", "Effect", 0, 3, 0, U::Choice, T::Linear, kRingEffects),
    P("frequency", "Frequency", 20, 5000, 440, U::Hz, T::Log),
    P("resonance", "Resonance", 0, 95, 50, U::Percent, T::Linear),
    P("mod_source", "Mod Source", 0, 2, 0, U::Choice, T::Linear, kRingSources),
    P("mod_rate", "Mod Rate", 0.05f, 20, 1, U::Hz, T::Log),
    P("mod_depth", "Mod Depth", 0, 100, 0, U::Percent, T::Linear),
    P("mix", "Mix", 0, 100, 100, U::Percent, T::Linear),
};

// ---- harmonic
constexpr ParamInfo kSaturator[] = {
    P("drive", "Drive", 0, 36, 6, U::Db, T::Linear),
    P("bias", "Asymmetry", 0, 100, 0, U::Percent, T::Linear),
    P("tone", "Tone", 1000, 20000, 20000, U::Hz, T::Log),
    P("mix", "Mix", 0, 100, 100, U::Percent, T::Linear),
    P("output", "Output", -24, 12, 0, U::Db, T::Linear),
};

// Here "bits" is the depth itself, so the default 8 means 8 bits, or 256 levels. The row of the
// same id in kDither holds an index instead.
constexpr ParamInfo kLofi[] = {
    P("bits", "Bit Depth", 1, 24, 8, U::None, T::Linear),
    P("sample_rate", "Sample Rate", 500, 48000, 11025, U::Hz, T::Log),
    P("noise", "Noise", 0, 100, 0, U::Percent, T::Linear),
    P("mix", "Mix", 0, 100, 100, U::Percent, T::Linear),
};

constexpr std::string_view kRectifierModes[] = {"Half Wave", "Full Wave"};
// The default mode 1 is the last name, "Full Wave", not the first as in most choice rows.
constexpr ParamInfo kRectifier[] = {
    P("mode", "Mode", 0, 1, 1, U::Choice, T::Linear, kRectifierModes),
    P("mix", "Mix", 0, 100, 100, U::Percent, T::Linear),
    P("output", "Output", -24, 12, 0, U::Db, T::Linear),
};

// ---- pitch and time
constexpr ParamInfo kPitchShifter[] = {
    P("semitones", "Semitones", -24, 24, 0, U::Semitones, T::Linear),
    P("cents", "Fine", -100, 100, 0, U::Cents, T::Linear),
    P("mix", "Mix", 0, 100, 100, U::Percent, T::Linear),
};

// Two ways to state a delay, both 0 at the start. At 48 kHz the 10000 sample limit is about 208
// ms, while the 1000 ms limit is 48000 samples. The sample row uses U::None because its value is a
// plain count.
constexpr ParamInfo kTimeShift[] = {
    P("delay_ms", "Delay", 0, 1000, 0, U::Ms, T::Linear),
    P("delay_samples", "Samples", 0, 10000, 0, U::None, T::Linear),
};

// ---- utilities
constexpr ParamInfo kGain[] = {
    P("gain", "Gain", -96, 24, 0, U::Db, T::Linear),
};

// Tops out at 12 dB where kGain reaches 24. The -96 dB floor they share is a factor of about
// 0.000016, which is very quiet but not zero.
constexpr ParamInfo kTrim[] = {
    P("gain", "Trim", -96, 12, 0, U::Db, T::Linear),
    P("invert", "Phase Invert", 0, 1, 0, U::Toggle, T::Linear),
};

constexpr ParamInfo kDcOffsetRemoval[] = {
    P("cutoff", "Cutoff", 1, 40, 5, U::Hz, T::Log),
};

constexpr std::string_view kWaveforms[] = {"Sine", "Square", "Saw", "Triangle", "White Noise", "Pink Noise"};
// Six waveforms give a maximum of 5, and the default 0 is Sine. A level of -20 dB is an amplitude
// factor of 0.1.
constexpr ParamInfo kSignalGenerator[] = {
    P("waveform", "Waveform", 0, 5, 0, U::Choice, T::Linear, kWaveforms),
    P("freq", "Frequency", 20, 20000, 1000, U::Hz, T::Log),
    P("level", "Level", -96, 0, -20, U::Db, T::Linear),
};

constexpr std::string_view kDitherBits[] = {"16", "20", "24"};
// Bits is an index into kDitherBits: the default 0 stands for 16 bits and 2 for 24. Reading the
// value as a depth would give 0 to 2 bits.
constexpr ParamInfo kDither[] = {
    P("bits", "Bit Depth", 0, 2, 0, U::Choice, T::Linear, kDitherBits),
    P("noise_shaping", "Noise Shaping", 0, 1, 0, U::Toggle, T::Linear),
};

// ---- instruments
constexpr std::string_view kSynthWaves[] = {"Saw", "Square", "Sine", "Triangle"};
// Both oscillators default to index 0, which is Saw in kSynthWaves but would be Sine in
// kWaveforms, so the two lists are not interchangeable. The default detune of 7 cents is a ratio
// of about 1.004: against 440 Hz the second oscillator runs near 441.8 Hz, a slow beat. Envelope
// times are Log and start above zero; glide needs a true 0 ms and is Linear.
constexpr ParamInfo kSubtractiveSynth[] = {
    P("osc1_wave", "Osc 1", 0, 3, 0, U::Choice, T::Linear, kSynthWaves),
    P("osc2_wave", "Osc 2", 0, 3, 0, U::Choice, T::Linear, kSynthWaves),
    P("osc2_semitones", "Osc 2 Pitch", -24, 24, 0, U::Semitones, T::Linear),
    P("osc2_detune", "Osc 2 Detune", -100, 100, 7, U::Cents, T::Linear),
    P("osc_mix", "Osc Mix", 0, 100, 50, U::Percent, T::Linear),
    P("cutoff", "Cutoff", 20, 20000, 2000, U::Hz, T::Log),
    P("resonance", "Resonance", 0, 100, 20, U::Percent, T::Linear),
    P("filter_env_amount", "Filter Env", -100, 100, 30, U::Percent, T::Linear),
    P("amp_attack", "Amp Attack", 0.5f, 5000, 5, U::Ms, T::Log),
    P("amp_decay", "Amp Decay", 1, 5000, 200, U::Ms, T::Log),
    P("amp_sustain", "Amp Sustain", 0, 100, 70, U::Percent, T::Linear),
    P("amp_release", "Amp Release", 1, 10000, 300, U::Ms, T::Log),
    P("filter_attack", "Filter Attack", 0.5f, 5000, 5, U::Ms, T::Log),
    P("filter_decay", "Filter Decay", 1, 5000, 300, U::Ms, T::Log),
    P("filter_sustain", "Filter Sustain", 0, 100, 30, U::Percent, T::Linear),
    P("filter_release", "Filter Release", 1, 10000, 300, U::Ms, T::Log),
    P("glide", "Glide", 0, 1000, 0, U::Ms, T::Linear),
    P("velocity", "Velocity Sens", 0, 100, 70, U::Percent, T::Linear),
    P("level", "Level", -48, 6, -6, U::Db, T::Linear),
};

// Kick, snare and tom have a tune row of an octave either way, while the hats and the cymbal have
// a decay alone. The closed and open hat ranges overlap from 100 to 500 ms, so the open one can be
// set shorter than the closed one.
constexpr ParamInfo kDrumSynth[] = {
    P("level", "Level", -48, 6, -6, U::Db, T::Linear),
    P("kick_tune", "Kick Tune", -12, 12, 0, U::Semitones, T::Linear),
    P("kick_decay", "Kick Decay", 50, 2000, 450, U::Ms, T::Log),
    P("snare_tune", "Snare Tune", -12, 12, 0, U::Semitones, T::Linear),
    P("snare_snappy", "Snare Snappy", 0, 100, 60, U::Percent, T::Linear),
    P("snare_decay", "Snare Decay", 50, 1000, 220, U::Ms, T::Log),
    P("hat_decay", "Closed Hat Decay", 20, 500, 80, U::Ms, T::Log),
    P("open_hat_decay", "Open Hat Decay", 100, 3000, 600, U::Ms, T::Log),
    P("tom_tune", "Tom Tune", -12, 12, 0, U::Semitones, T::Linear),
    P("tom_decay", "Tom Decay", 50, 2000, 500, U::Ms, T::Log),
    P("cymbal_decay", "Cymbal Decay", 200, 6000, 2000, U::Ms, T::Log),
};

constexpr std::string_view kPlayModes[] = {"Gate", "One Shot"};
constexpr std::string_view kLoopModes[] = {"Off", "Forward", "Ping-Pong"};
// The key and velocity limits default to their full span, so no note is excluded until they are
// narrowed. Velocity starts at 1 because MIDI treats a note-on with velocity 0 as a note-off. Each
// row is bounded on its own: the table cannot express that key_low should stay at or below
// key_high, or loop_start below loop_end. With sustain at 100 percent the default decay has no
// lower level to fall to.
constexpr ParamInfo kSampler[] = {
    P("root_note", "Root Note", 0, 127, 60, U::None, T::Linear),
    P("transpose", "Transpose", -48, 48, 0, U::Semitones, T::Linear),
    P("fine_tune", "Fine Tune", -100, 100, 0, U::Cents, T::Linear),
    P("key_track", "Key Tracking", 0, 1, 1, U::Toggle, T::Linear),
    P("key_low", "Lowest Key", 0, 127, 0, U::None, T::Linear),
    P("key_high", "Highest Key", 0, 127, 127, U::None, T::Linear),
    P("vel_low", "Lowest Velocity", 1, 127, 1, U::None, T::Linear),
    P("vel_high", "Highest Velocity", 1, 127, 127, U::None, T::Linear),
    P("velocity", "Velocity Sens", 0, 100, 70, U::Percent, T::Linear),
    P("attack", "Attack", 0.1f, 5000, 1, U::Ms, T::Log),
    P("decay", "Decay", 1, 10000, 300, U::Ms, T::Log),
    P("sustain", "Sustain", 0, 100, 100, U::Percent, T::Linear),
    P("release", "Release", 1, 10000, 150, U::Ms, T::Log),
    P("play_mode", "Play Mode", 0, 1, 0, U::Choice, T::Linear, kPlayModes),
    P("start", "Sample Start", 0, 100, 0, U::Percent, T::Linear),
    P("loop_mode", "Loop", 0, 2, 0, U::Choice, T::Linear, kLoopModes),
    P("loop_start", "Loop Start", 0, 100, 0, U::Percent, T::Linear),
    P("loop_end", "Loop End", 0, 100, 100, U::Percent, T::Linear),
    P("level", "Level", -48, 12, 0, U::Db, T::Linear),
};

// Category and instrument are given separately, so a new instrument row must set both; in
// BUILTIN_PLUGINS the flag is true exactly where the category is Instrument. Flags is 0 for those
// rows and for "time_shift", and 1 for the others. The params span refers to the static tables
// above and may be empty, as for "invert".
constexpr PluginDescriptor D(std::string_view id, std::string_view name, std::string_view short_name,
                             std::span<const ParamInfo> params, C category, bool instrument,
                             std::uint8_t flags) {
  return PluginDescriptor{id, name, short_name, params, category, instrument, flags};
}

}  // namespace

// Constant-initialised, so processors built during static initialisation elsewhere see it.
constinit const std::array<PluginDescriptor, kBuiltinPluginCount> BUILTIN_PLUGINS = {
    D("eq_1band", "EQ 1-Band", "EQ1", kEq1Band, C::Eq, false, 1),
    D("eq_7band", "EQ 7-Band", "EQ7", kEq7Band, C::Eq, false, 1),
    D("compressor", "Compressor/Limiter", "Comp", kCompressor, C::Dynamics, false, 1),
    D("expander_gate", "Expander/Gate", "Gate", kExpanderGate, C::Dynamics, false, 1),
    D("de_esser", "De-Esser", "DeEss", kDeEsser, C::Dynamics, false, 1),
    D("maximizer", "Maximizer", "Max", kMaximizer, C::Dynamics, false, 1),
    D("channel_strip", "Channel Strip", "Strip", kChannelStrip, C::Dynamics, false, 1),
    D("room_reverb", "Room Reverb", "Room", kRoomReverb, C::Reverb, false, 1),
    D("plate_reverb", "Plate Reverb", "Plate", kPlateReverb, C::Reverb, false, 1),
    D("mod_delay", "Modulated Delay", "ModDly", kModDelay, C::Delay, false, 1),
    D("chorus", "Chorus", "Chorus", kChorus, C::Modulation, false, 1),
    D("flanger", "Flanger", "Flanger", kFlanger, C::Modulation, false, 1),
    D("phaser", "Phaser", "Phaser", kPhaser, C::Modulation, false, 1),
    D("ring_mod", "Ring Modulator", "RingMod", kRingMod, C::Modulation, false, 1),
    D("saturator", "Saturator", "Satur", kSaturator, C::Harmonic, false, 1),
    D("lofi", "Lo-Fi", "LoFi", kLofi, C::Harmonic, false, 1),
    D("rectifier", "Rectifier", "Rectify", kRectifier, C::Harmonic, false, 1),
    D("pitch_shifter", "Pitch Shifter", "Pitch", kPitchShifter, C::PitchShift, false, 1),
    D("time_shift", "Time Shift", "TShift", kTimeShift, C::Other, false, 0),
    D("gain", "Gain", "Gain", kGain, C::Other, false, 1),
    D("trim", "Trim", "Trim", kTrim, C::Other, false, 1),
    D("invert", "Invert", "Invert", {}, C::Other, false, 1),
    D("dc_offset_removal", "DC Offset Removal", "DC Rmv", kDcOffsetRemoval, C::Other, false, 1),
    D("signal_generator", "Signal Generator", "SigGen", kSignalGenerator, C::Other, false, 1),
    D("dither", "Dither", "Dither", kDither, C::Dither, false, 1),
    D("subtractive_synth", "Subtractive Synth", "SubSynth", kSubtractiveSynth, C::Instrument, true, 0),
    D("drum_synth", "Drum Synth", "Drums", kDrumSynth, C::Instrument, true, 0),
    D("sampler", "Sampler", "Sampler", kSampler, C::Instrument, true, 0),
};

// Finds a descriptor by exact, case-sensitive id. The result points into BUILTIN_PLUGINS, so it
// stays valid for the life of the program and must not be freed, which suits BuiltinPlugin, as it
// keeps a descriptor pointer and no copy.
const PluginDescriptor* builtin_descriptor(std::string_view id) {
  // The loop variable has to be a reference: with a copy, &d would point at a local that is gone
  // after the return. The scan stops at the first match, so a second row with the same id could
  // never be reached.
  for (const auto& d : BUILTIN_PLUGINS)
    if (d.id == id) return &d;
  // An unknown id is an ordinary outcome here, so callers must test for null before using the
  // result.
  return nullptr;
}

}  // namespace ostrel::dsp
