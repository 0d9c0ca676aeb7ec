/*
 * Turns drum key events into decaying one-shot voices and mixes them into one signal for all
 * channels. process lets run_events pass queued events to apply, where a note-on claims a voice in
 * hit, which sets its decay factors, filters and sweep from the parameters. render_voice then
 * makes one sample per frame from that voice and frees it once it has faded. Apart from the level,
 * parameters shape a sound at its hit, so a change is heard from the next hit on.
 */
#include "drum_synth.hpp"

#include <cmath>
#include <numbers>

namespace ostrel::dsp {
namespace {

// Positions in params_, so the order here must follow the order of the parameters there.
enum Index : std::size_t {
  kLevel = 0,
  kKickTune,
  kKickDecay,
  kSnareTune,
  kSnareSnappy,
  kSnareDecay,
  kHatDecay,
  kOpenHatDecay,
  kTomTune,
  kTomDecay,
  kCymbalDecay,
};

struct KeyMapping {
  DrumSound sound = DrumSound::None;
  float tom_base = 0.0f;
};

// Several keys may share a sound; toms differ by their base frequency in Hz. A key without a case
// yields None, which hit ignores.
KeyMapping map_key(std::uint8_t key) {
  switch (key) {
    case 35:
    case 36:
      return {DrumSound::Kick};
    case 38:
    case 40:
      return {DrumSound::Snare};
    case 37:
    case 39:
      return {DrumSound::Clap};
    case 42:
    case 44:
      return {DrumSound::ClosedHat};
    case 46:
      return {DrumSound::OpenHat};
    case 41:
    case 43:
      return {DrumSound::Tom, 82.0f};
    case 45:
      return {DrumSound::Tom, 110.0f};
    case 47:
    case 48:
      return {DrumSound::Tom, 147.0f};
    case 50:
      return {DrumSound::Tom, 196.0f};
    case 49:
    case 57:
      return {DrumSound::Crash};
    case 51:
    case 59:
      return {DrumSound::Ride};
    default:
      return {};
  }
}

bool metallic(DrumSound s) {
  return s == DrumSound::ClosedHat || s == DrumSound::OpenHat || s == DrumSound::Crash || s == DrumSound::Ride;
}

// Square wave frequencies in Hz for hats and cymbals. They are not multiples of one base, so the
// sum sounds metallic rather than pitched.
constexpr std::array<float, 6> kMetalFrequencies{263.0f, 400.0f, 421.0f, 474.0f, 587.0f, 845.0f};

float frac(float x) { return x - std::floor(x); }

// Twelve semitones double the frequency, -12 halve it.
double tune_ratio(float semitones) { return std::exp2(static_cast<double>(semitones) / 12.0); }

}  // namespace

DrumSynth::DrumSynth() : InstrumentPlugin("drum_synth") {
  // A different nonzero seed per voice, so that voices hit together do not play the same noise;
  // xorshift would never leave 0.
  for (std::size_t i = 0; i < kVoices; ++i) voices_[i].noise_state = 48879u + 977u * static_cast<std::uint32_t>(i);
  level_.coefficient = control_smoothing(rate_);
  level_.target = detail::db_to_gain(params_.value(kLevel), -144.0f);
  level_.jump();
}

void DrumSynth::prepare(float sample_rate, std::uint32_t, std::uint32_t channels) {
  rate_ = instrument_rate(sample_rate);
  channels_ = detail::capped_channels(channels);
  level_.coefficient = control_smoothing(rate_);
  level_.target = detail::db_to_gain(params_.value(kLevel), -144.0f);
  reset();
}

void DrumSynth::reset() {
  free_voices();
  queue_.clear();
  level_.jump();
}

void DrumSynth::free_voices() {
  // Noise generators keep running, so later hits keep their variety.
  for (auto& v : voices_) v.sound = DrumSound::None;
}

bool DrumSynth::set_param(std::string_view id, float value) {
  if (!params_.set(id, value)) return false;
  level_.target = detail::db_to_gain(params_.value(kLevel), -144.0f);
  return true;
}

// The longer of the kick and cymbal decay settings in samples: 2000 ms at 48 kHz gives 96000. A
// NaN kick decay falls back to the cymbal's, and a result that is not finite or not positive gives
// 0.
std::uint64_t DrumSynth::tail() const {
  const float kick = params_.value(kKickDecay);
  const float cymbal = params_.value(kCymbalDecay);
  const float ms = std::isnan(kick) ? cymbal : std::max(kick, cymbal);
  const double samples = static_cast<double>(ms) * 0.001 * static_cast<double>(rate_);
  if (!std::isfinite(samples) || samples <= 0.0) return 0;
  return static_cast<std::uint64_t>(samples);
}

// Other kinds, note-offs among them, have no effect here: a hit plays out by its own decay.
void DrumSynth::apply(const InstrumentEvent& e) {
  if (e.kind == EventKind::NoteOn) {
    hit(e.key, e.velocity);
  } else if (e.kind == EventKind::AllNotesOff) {
    // Fade everything over about 30 ms rather than cutting.
    const float f = decay_factor(0.03, rate_);
    // The smaller factor is the faster decay, so taking the minimum never lengthens a voice that
    // is already fading quicker.
    for (auto& v : voices_) {
      v.amplitude_factor = std::min(v.amplitude_factor, f);
      v.noise_factor = std::min(v.noise_factor, f);
    }
  }
}

// Picks a voice, wipes it and sets it up for the key's sound. Velocity 0 and unmapped keys return
// before a voice or a stamp is used up.
void DrumSynth::hit(std::uint8_t key, std::uint8_t velocity) {
  const KeyMapping m = map_key(key);
  if (velocity == 0 || m.sound == DrumSound::None) return;
  // A closed hat chokes ringing open hats, as the two share one pair of cymbals; a 15 ms decay
  // avoids a click.
  if (m.sound == DrumSound::ClosedHat) {
    const float f = decay_factor(0.015, rate_);
    for (auto& v : voices_) {
      if (v.sound != DrumSound::OpenHat) continue;
      v.amplitude_factor = std::min(v.amplitude_factor, f);
      v.noise_factor = std::min(v.noise_factor, f);
    }
  }

  ++note_counter_;
  Voice* chosen = nullptr;
  for (auto& v : voices_)
    if (!v.playing()) {
      chosen = &v;
      break;
    }
  // With no free voice the one with the smallest stamp, the oldest hit, is cut off and reused.
  if (chosen == nullptr) {
    chosen = &voices_[0];
    for (auto& v : voices_)
      if (v.stamp < chosen->stamp) chosen = &v;
  }

  Voice& v = *chosen;
  // The noise state is carried over the wipe and advanced once, so that repeated hits on this
  // voice differ. A zero state would stay zero for good, hence the fallback.
  std::uint32_t noise = v.noise_state;
  v = Voice{};
  detail::xorshift32(noise);
  v.noise_state = noise != 0 ? noise : 2654435769u;
  v.sound = m.sound;
  v.tom_base = m.tom_base;
  v.velocity_gain = static_cast<float>(std::min<int>(velocity, 127)) / 127.0f;
  v.stamp = note_counter_;
  v.amplitude = 1.0f;
  v.pitch = 1.0f;

  const auto p = [this](std::size_t i) { return params_.value(i); };
  const auto ms = [&](std::size_t i, double scale = 1.0) { return static_cast<double>(p(i)) * 0.001 * scale; };
  // The pitch falls from `from` to `to` Hz: v.pitch decays from 1 toward 0 and render_voice uses
  // it to blend the two. An untuned kick goes from 170 down to 48 Hz.
  const auto sweep = [&](double from, double to, double seconds) {
    v.sweep_start = static_cast<float>(from);
    v.sweep_end = static_cast<float>(to);
    v.pitch_factor = decay_factor(seconds, rate_);
  };
  const auto design = [this](BiquadKind kind, float hz, float q) { return design_biquad(kind, hz, q, 0.0f, rate_); };

  switch (m.sound) {
    case DrumSound::Kick: {
      const double r = tune_ratio(p(kKickTune));
      sweep(170.0 * r, 48.0 * r, 0.12);
      v.amplitude_factor = decay_factor(ms(kKickDecay), rate_);
      v.noise_level = 0.5f;
      v.noise_factor = decay_factor(0.006, rate_);
      v.filter1.coeffs = design(BiquadKind::LowPass, 3000.0f, 0.7f);
      break;
    }
    case DrumSound::Snare: {
      const double r = tune_ratio(p(kSnareTune));
      sweep(260.0 * r, 185.0 * r, 0.04);
      v.amplitude_factor = decay_factor(ms(kSnareDecay, 0.6), rate_);
      // Some noise remains at zero: a setting of 0 gives 0.3, 50 gives 0.8.
      v.noise_level = p(kSnareSnappy) / 100.0f + 0.3f;
      v.noise_factor = decay_factor(ms(kSnareDecay), rate_);
      v.filter1.coeffs = design(BiquadKind::HighPass, 1200.0f, 0.7f);
      v.filter2.coeffs = design(BiquadKind::LowPass, 9000.0f, 0.7f);
      break;
    }
    case DrumSound::Clap:
      // render_voice raises this to 1 at the start of each of the three bursts.
      v.amplitude = 0.0f;
      v.amplitude_factor = decay_factor(0.025, rate_);
      v.noise_level = 1.0f;
      v.noise_factor = decay_factor(0.25, rate_);
      v.filter1.coeffs = design(BiquadKind::BandPass, 1150.0f, 1.6f);
      break;
    case DrumSound::Tom: {
      const double r = tune_ratio(p(kTomTune));
      const double b = static_cast<double>(m.tom_base);
      sweep(1.6 * b * r, b * r, 0.18);
      v.amplitude_factor = decay_factor(ms(kTomDecay), rate_);
      v.noise_level = 0.15f;
      v.noise_factor = decay_factor(0.01, rate_);
      v.filter1.coeffs = design(BiquadKind::LowPass, 4000.0f, 0.7f);
      break;
    }
    case DrumSound::ClosedHat:
    case DrumSound::OpenHat:
    case DrumSound::Crash:
    case DrumSound::Ride: {
      double seconds = 0.0;
      float hz = 0.0f;
      if (m.sound == DrumSound::ClosedHat) {
        seconds = ms(kHatDecay), hz = 7000.0f, v.noise_level = 0.6f;
      } else if (m.sound == DrumSound::OpenHat) {
        seconds = ms(kOpenHatDecay), hz = 6500.0f, v.noise_level = 0.6f;
      } else if (m.sound == DrumSound::Crash) {
        seconds = ms(kCymbalDecay), hz = 4500.0f, v.noise_level = 0.9f;
      } else {
        seconds = ms(kCymbalDecay, 0.6), hz = 5500.0f, v.noise_level = 0.25f;
      }
      v.amplitude_factor = decay_factor(seconds, rate_);
      // For these sounds the amplitude fades noise and squares together; noise_level is a fixed
      // mix weight that render_voice does not decay.
      v.noise_factor = v.amplitude_factor;
      v.filter1.coeffs = design(BiquadKind::HighPass, hz, 0.7f);
      v.filter2.coeffs = v.filter1.coeffs;
      // Staggered phases, 0 to 0.65 of a cycle, keep the six squares from all starting on the same
      // edge.
      for (std::size_t i = 0; i < 6; ++i) v.phases[i] = 0.13f * static_cast<float>(i);
      break;
    }
    case DrumSound::None:
      break;
  }
}

// One sample of one voice: the sound first, then the decays, then the test that may free the
// voice. The noise generator advances once per call whether or not the sound is noisy.
float DrumSynth::render_voice(Voice& v) {
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  const float n = detail::uniform(v.noise_state);
  const std::uint64_t c = v.counter;
  const auto sine = [&] {
    v.pitch *= v.pitch_factor;
    // The glide is linear in Hz over v.pitch, so it is fast at first and settles on sweep_end.
    const float hz = v.sweep_end + (v.sweep_start - v.sweep_end) * v.pitch;
    v.sine_phase = frac(v.sine_phase + hz / rate_);
    return std::sin(two_pi * v.sine_phase);
  };

  float out = 0.0f;
  // Spacing of the clap's bursts, 11 ms: 528 frames at 48 kHz, so they start at 0, 528 and 1056.
  // At least 1, so that the bounds below stay apart.
  const std::uint64_t w = std::max<std::uint64_t>(static_cast<std::uint64_t>(0.011 * static_cast<double>(rate_)), 1);
  switch (v.sound) {
    case DrumSound::Kick:
    case DrumSound::Tom: {
      const float s = sine();
      out = v.filter1.process(n) * v.noise_level + s * v.amplitude;
      break;
    }
    case DrumSound::Snare: {
      const float s = sine();
      out = s * v.amplitude * 0.6f + v.filter2.process(v.filter1.process(n)) * v.noise_level * 0.7f;
      break;
    }
    case DrumSound::Clap: {
      float burst = 0.0f;
      if (c < 3 * w) {
        if (c == 0 || c == w || c == 2 * w) v.amplitude = 1.0f;
        burst = v.amplitude;
      }
      // The longer tail starts along with the third burst; the louder of the two shapes the noise.
      const float tail = c >= 2 * w ? v.noise_level * 0.6f : 0.0f;
      out = std::max(burst, tail) * v.filter1.process(n) * 2.0f;
      break;
    }
    default: {
      // Hats use the same six squares pitched up: 263 Hz becomes about 500.
      const float r = (v.sound == DrumSound::ClosedHat || v.sound == DrumSound::OpenHat) ? 1.9f : 1.0f;
      float metal = 0.0f;
      for (std::size_t i = 0; i < 6; ++i) {
        v.phases[i] = frac(v.phases[i] + r * kMetalFrequencies[i] / rate_);
        metal += v.phases[i] < 0.5f ? 1.0f : -1.0f;
      }
      metal /= 6.0f;
      const float g = v.noise_level;
      // More noise means less of the squares: a weight of 0.6 leaves them 0.7, a weight of 0.9
      // leaves 0.55.
      const float x = n * g + (1.0f - g / 2.0f) * metal;
      out = v.filter2.process(v.filter1.process(x)) * v.amplitude;
      break;
    }
  }

  v.amplitude *= v.amplitude_factor;
  if (v.sound == DrumSound::Clap) {
    // The tail's level is held until the third burst starts, so that it begins at full strength.
    if (c >= 2 * w) v.noise_level *= v.noise_factor;
  } else if (!metallic(v.sound)) {
    v.noise_level *= v.noise_factor;
  }
  ++v.counter;

  const float contribution = out * v.velocity_gain;
  bool done = false;
  if (v.sound == DrumSound::Clap) {
    done = c >= 3 * w && v.noise_level <= 1e-4f;
  } else {
    const std::uint64_t minimum = static_cast<std::uint64_t>(0.05 * static_cast<double>(rate_));
    // Once 50 ms have passed (2400 frames at 48 kHz) the amplitude alone decides; before that the
    // noise must have faded too, so that a very short decay setting does not cut it off.
    done = v.amplitude <= 1e-4f && (v.counter >= minimum || v.noise_level * v.noise_factor <= 1e-4f);
  }
  if (done) v.sound = DrumSound::None;
  return contribution;
}

void DrumSynth::process(ChannelBuffers channels, std::size_t frames) {
  const auto e = detail::extent(channels, channels_, frames);
  run_events(
      queue_, e.frames, [this](const InstrumentEvent& ev) { apply(ev); },
      [&](std::size_t frame) {
        // Voices are summed, halved for headroom and scaled by the smoothed level, which steps in
        // silent frames too. The same sample goes to each channel.
        float sum = 0.0f;
        for (auto& v : voices_)
          if (v.playing()) sum += render_voice(v);
        level_.step();
        const float out = sum * 0.5f * level_.current;
        for (std::size_t c = 0; c < e.channels; ++c) channels[c][frame] = out;
      });
}

}  // namespace ostrel::dsp
