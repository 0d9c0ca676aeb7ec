/*
 * Renders notes on a fixed pool of voices, each mixing two oscillators into a resonant low-pass
 * whose cutoff follows a second envelope. Notes and MIDI messages are queued, and process lets
 * run_events call apply for events and render_frame for frames. Parameter changes are turned into
 * live values at once, with level and cutoff gliding to their targets. Pedal and bend are shared
 * by the voices and last until a controller event or reset changes them.
 */
#include "subtractive_synth.hpp"

#include <cmath>
#include <numbers>

namespace ostrel::dsp {
namespace {

// Positions in params_, so the order has to match the synth's parameter table.
enum Index : std::size_t {
  kOsc1Wave = 0,
  kOsc2Wave,
  kOsc2Semitones,
  kOsc2Detune,
  kOscMix,
  kCutoff,
  kResonance,
  kFilterEnvAmount,
  kAmpAttack,
  kAmpDecay,
  kAmpSustain,
  kAmpRelease,
  kFilterAttack,
  kFilterDecay,
  kFilterSustain,
  kFilterRelease,
  kGlide,
  kVelocity,
  kLevel,
};

Waveform waveform(float value) {
  // Rounds to the nearest choice, so 1.4 is Square; non-finite and unlisted values give Saw.
  switch (static_cast<int>(std::round(std::isfinite(value) ? value : 0.0f))) {
    case 1:
      return Waveform::Square;
    case 2:
      return Waveform::Sine;
    case 3:
      return Waveform::Triangle;
    default:
      return Waveform::Saw;
  }
}

// Correction that smooths a jump at phase 0 over one increment on either side, and 0 elsewhere.
// With d = 0.1, t = 0.05 gives -0.25 and t = 0.95 gives 0.25.
float blep(float t, float d) {
  if (t < d) {
    const float x = t / d;
    return 2.0f * x - x * x - 1.0f;
  }
  if (t > 1.0f - d) {
    const float x = (t - 1.0f) / d;
    return x * x + 2.0f * x + 1.0f;
  }
  return 0.0f;
}

float frac(float x) { return x - std::floor(x); }

}  // namespace

float polyblep_oscillator(Waveform wave, float& phase, float increment) {
  // NaN is tested first because std::clamp would pass it on. The cap keeps the phase step below
  // half a cycle.
  const float d = std::isnan(increment) ? 0.0f : std::clamp(increment, 0.0f, 0.49f);
  const float p = phase;
  float out = 0.0f;
  switch (wave) {
    case Waveform::Sine:
      out = std::sin(2.0f * std::numbers::pi_v<float> * p);
      break;
    case Waveform::Saw:
      // The raw saw drops from 1 to -1 at the wrap; with the correction it is 0 at p = 0.
      out = 2.0f * p - 1.0f - (d > 0.0f ? blep(p, d) : 0.0f);
      break;
    case Waveform::Square:
      out = p < 0.5f ? 1.0f : -1.0f;
      // Two edges per cycle: the rise at phase 0 and, seen through a phase shifted by half a
      // cycle, the fall at 0.5.
      if (d > 0.0f) out += blep(p, d) - blep(frac(p + 0.5f), d);
      break;
    case Waveform::Triangle:
      // Has no jump to correct; it is 0 at phase 0 and peaks at 0.25.
      out = 1.0f - 4.0f * std::fabs(frac(p + 0.25f) - 0.5f);
      break;
  }
  phase = p + d;
  // One subtraction is enough, since the phase is below 1 and the step at most 0.49.
  if (phase >= 1.0f) phase -= 1.0f;
  return out;
}

SubtractiveSynth::SubtractiveSynth() : InstrumentPlugin("subtractive_synth") {
  const float c = control_smoothing(rate_);
  level_.coefficient = c;
  cutoff_.coefficient = c;
  // Sets the targets that the jumps below move to, so it has to come before them.
  apply_params();
  level_.jump();
  cutoff_.jump();
  clear_voices();
}

void SubtractiveSynth::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = instrument_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  const float c = control_smoothing(rate_);
  level_.coefficient = c;
  cutoff_.coefficient = c;
  apply_params();
  reset();
}

// Silences voices without a release and forgets pedal, bend and the last pitch, so the next note
// does not glide. Parameters stay.
void SubtractiveSynth::reset() {
  clear_voices();
  queue_.clear();
  played_ = false;
  pedal_ = false;
  bend_ = 1.0f;
  level_.jump();
  cutoff_.jump();
}

void SubtractiveSynth::clear_voices() {
  for (auto& v : voices_) v = Voice{};
}

bool SubtractiveSynth::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  apply_params();
  return true;
}

void SubtractiveSynth::apply_params() {
  const auto p = [this](std::size_t i) { return params_.value(i); };
  amp_env_ = AdsrConstants::from_params(p(kAmpAttack), p(kAmpDecay), p(kAmpSustain), p(kAmpRelease), rate_);
  filter_env_ =
      AdsrConstants::from_params(p(kFilterAttack), p(kFilterDecay), p(kFilterSustain), p(kFilterRelease), rate_);
  const double glide_ms = static_cast<double>(p(kGlide));
  // The glide time counts as three time constants, after which about 5% of the distance is left.
  // 300 ms at 48000 Hz gives 4800 samples and a factor of about 0.9998.
  const double glide_samples = static_cast<double>(rate_) * glide_ms / 3.0 * 0.001;
  // Glides under 0.5 ms give 0, which start_note and render_frame take as off.
  glide_ = (glide_ms >= 0.5 && glide_samples >= 0.001) ? static_cast<float>(std::exp(-1.0 / glide_samples)) : 0.0f;
  level_.target = detail::db_to_gain(p(kLevel), -144.0f);
  // A non-finite cutoff keeps the last target.
  if (std::isfinite(p(kCutoff))) cutoff_.target = p(kCutoff);
  wave1_ = waveform(p(kOsc1Wave));
  wave2_ = waveform(p(kOsc2Wave));
  osc2_ratio_ = static_cast<float>(
      std::exp2((static_cast<double>(p(kOsc2Semitones)) + static_cast<double>(p(kOsc2Detune)) / 100.0) / 12.0));
  mix_ = p(kOscMix) / 100.0f;
  // From 2.0 at no resonance to 0.05 at 100%; 50% gives 1.025. It stays above 0 so that the filter
  // keeps some damping.
  damping_ = static_cast<float>(2.0 - 1.95 * static_cast<double>(p(kResonance)) / 100.0);
  // Full amount is six octaves at envelope level 1.
  env_octaves_ = p(kFilterEnvAmount) / 100.0f * 6.0f;
  velocity_sens_ = std::clamp(p(kVelocity) / 100.0f, 0.0f, 1.0f);
}

// Only the amplitude release counts, because a voice ends with that envelope. The cap keeps the
// cast in range.
std::uint64_t SubtractiveSynth::tail() const {
  const double samples = static_cast<double>(params_.value(kAmpRelease)) * 0.001 * static_cast<double>(rate_);
  if (!std::isfinite(samples) || samples <= 0.0) return 0;
  return static_cast<std::uint64_t>(std::min(samples, 1e18));
}

void SubtractiveSynth::midi_event(std::uint64_t offset, std::uint32_t message) {
  if (auto e = decode_midi_message(offset, message)) queue_.push(*e);
}

void SubtractiveSynth::apply(const InstrumentEvent& e) {
  switch (e.kind) {
    case EventKind::NoteOn:
      if (e.velocity == 0)
        stop_note(e.key);
      else
        start_note(e.key, e.velocity);
      break;
    case EventKind::NoteOff:
      stop_note(e.key);
      break;
    case EventKind::AllNotesOff:
      for (auto& v : voices_) {
        v.held = false;
        v.sustained = false;
        if (v.amp.active()) {
          v.amp.release();
          v.filter.release();
        }
      }
      break;
    case EventKind::SustainPedal:
      // For this event the key field carries the pedal state.
      pedal_ = e.key != 0;
      if (!pedal_) release_sustained();
      break;
    case EventKind::PitchBend:
      bend_ = e.bend;
      break;
    // Acts like lifting the pedal and centring the bend; keys still held keep sounding.
    case EventKind::ResetControllers:
      pedal_ = false;
      release_sustained();
      bend_ = 1.0f;
      break;
  }
}

void SubtractiveSynth::release_sustained() {
  for (auto& v : voices_) {
    if (!v.sustained) continue;
    v.sustained = false;
    v.amp.release();
    v.filter.release();
  }
}

// With the pedal down a note passes from held to sustained and sounds on until release_sustained
// finds it.
void SubtractiveSynth::stop_note(std::uint8_t key) {
  for (auto& v : voices_) {
    if (!v.held || v.key != key) continue;
    v.held = false;
    if (pedal_) {
      v.sustained = true;
    } else {
      v.amp.release();
      v.filter.release();
    }
  }
}

void SubtractiveSynth::start_note(std::uint8_t key, std::uint8_t velocity) {
  ++note_counter_;
  const std::uint8_t k = std::min<std::uint8_t>(key, 127);
  // Equal temperament around key 69 at 440 Hz; key 81 gives 880.
  const float f = static_cast<float>(440.0 * std::exp2((static_cast<double>(k) - 69.0) / 12.0));

  Voice* chosen = nullptr;
  // A key that still sounds gets its own voice back, so repeated notes do not use up the pool.
  // Next comes the first idle voice, and only then is one stolen.
  for (auto& v : voices_)
    if (v.amp.active() && v.key == key) {
      chosen = &v;
      break;
    }
  if (chosen == nullptr)
    for (auto& v : voices_)
      if (!v.amp.active()) {
        chosen = &v;
        break;
      }
  if (chosen == nullptr) {
    // Released voices go before held ones, then the quietest; ties keep the lower index.
    chosen = &voices_[0];
    for (auto& v : voices_) {
      // Voices kept by the pedal are no longer held, so they can be stolen before held ones.
      if (v.held < chosen->held || (v.held == chosen->held && v.amp.level < chosen->amp.level)) chosen = &v;
    }
  }

  const bool glide_on = glide_ > 0.0f;
  const float start = (glide_on && played_) ? last_frequency_ : f;
  Voice& v = *chosen;
  // Read before attack() below changes the envelope's state.
  const bool sounding = v.amp.active();
  v.key = key;
  v.velocity_gain = velocity_gain(velocity, velocity_sens_);
  v.target_frequency = f;
  // A sounding voice keeps its phases and filter state, since clearing them would click. With
  // glide on it also slides from its present pitch.
  if (sounding) {
    if (!glide_on) v.frequency = f;
  } else {
    // An idle voice slides from the last note's pitch, or starts at its own if glide is off or
    // nothing was played since reset.
    v.frequency = start;
    v.phase1 = 0.0f;
    v.phase2 = 0.37f;
    v.s1 = 0.0f;
    v.s2 = 0.0f;
  }
  v.amp.attack();
  v.filter.attack();
  v.held = true;
  v.sustained = false;
  v.stamp = note_counter_;
  played_ = true;
  last_frequency_ = f;
}

// The envelope shifts the cutoff in octaves: 1000 Hz at level 0.5 with six octaves gives 8000 Hz.
float SubtractiveSynth::voice_cutoff(float filter_level) const {
  const float c = cutoff_.current * std::exp2(filter_level * env_octaves_);
  // Staying below half the rate keeps the tangent in render_frame away from its pole.
  const float top = 0.45f * rate_;
  // Written as a negated test so that NaN also gives 20.
  if (!(c >= 20.0f)) return 20.0f;
  return std::min(c, top);
}

// Advances the shared smoothers and each sounding voice by one sample, so it has to run exactly
// once per output frame.
float SubtractiveSynth::render_frame() {
  cutoff_.step();
  const float inv_rate = 1.0f / rate_;
  const float pi = std::numbers::pi_v<float>;
  const float k = damping_;
  float sum = 0.0f;
  for (auto& v : voices_) {
    if (!v.amp.active()) continue;
    // Keeps the fraction glide_ of the distance: from 220 to 440 Hz, a factor of 0.9 gives 242
    // first.
    v.frequency = glide_ > 0.0f ? v.target_frequency + glide_ * (v.frequency - v.target_frequency) : v.target_frequency;
    const float amp = v.amp.step(amp_env_);
    const float fl = v.filter.step(filter_env_);
    const float base = v.frequency * bend_;
    const float o1 = polyblep_oscillator(wave1_, v.phase1, base * inv_rate);
    const float o2 = polyblep_oscillator(wave2_, v.phase2, base * osc2_ratio_ * inv_rate);
    const float x = o2 * mix_ + o1 * (1.0f - mix_);

    // State-variable low-pass: b is the band-pass and l the low-pass output, and s1 and s2 carry
    // the state to the next frame.
    const float g = std::tan(pi * voice_cutoff(fl) * inv_rate);
    const float a1 = 1.0f / (1.0f + g * (g + k));
    const float u = x - v.s2;
    const float b = a1 * v.s1 + g * a1 * u;
    float l = v.s2 + g * a1 * v.s1 + g * g * a1 * u;
    if (std::isfinite(l)) {
      v.s1 = detail::flush(2.0f * b - v.s1);
      v.s2 = detail::flush(2.0f * l - v.s2);
    } else {
      // Clearing the state lets the voice recover; otherwise a non-finite value would feed back
      // for good.
      v.s1 = v.s2 = 0.0f;
      l = 0.0f;
    }
    sum += amp * l * v.velocity_gain;
  }
  level_.step();
  return sum * 0.3f * level_.current;
}

void SubtractiveSynth::process(ChannelBuffers channels, std::size_t frames) {
  const auto e = detail::extent(channels, channels_, frames);
  run_events(
      queue_, e.frames, [this](const InstrumentEvent& ev) { apply(ev); },
      [&](std::size_t frame) {
        // One mono frame is rendered and copied, so voices advance once whatever the channel
        // count.
        const float out = render_frame();
        for (std::size_t c = 0; c < e.channels; ++c) channels[c][frame] = out;
      });
}

}  // namespace ostrel::dsp
