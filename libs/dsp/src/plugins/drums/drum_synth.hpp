/*
 * Voices sit in a fixed array, so a hit allocates none. Each one carries its own envelopes,
 * filters and noise, set at the hit, and is then rendered without looking at the parameters again.
 */
#pragma once
// The one-shot drum machine on the General MIDI drum keys, synthesized from
// sines, square waves and noise.
#include <array>

#include "../synth/instrument_base.hpp"
#include "ostrel/dsp/biquad.hpp"

namespace ostrel::dsp {

enum class DrumSound : std::int32_t {
  // Doubles as the mark of a free voice, so a default Voice is free.
  None = -1,
  Kick = 0,
  Snare = 1,
  Clap = 2,
  ClosedHat = 3,
  OpenHat = 4,
  Tom = 5,
  Crash = 6,
  Ride = 7,
};

class DrumSynth final : public InstrumentPlugin {
 public:
  static constexpr std::size_t kVoices = 24;

  struct Voice {
    DrumSound sound = DrumSound::None;
    float tom_base = 0.0f;
    // Frames rendered since the hit; it times the clap's bursts and the shortest life of a voice.
    std::uint64_t counter = 0;
    std::array<float, 6> phases{};
    // Value of note_counter_ at the hit; the smallest is stolen first.
    std::uint64_t stamp = 0;
    float velocity_gain = 0.0f;
    float amplitude = 0.0f;
    // The factors are multiplied in once per frame; below 1 they give an exponential fade.
    float amplitude_factor = 0.0f;
    float noise_level = 0.0f;
    float noise_factor = 0.0f;
    float pitch = 0.0f;
    float pitch_factor = 0.0f;
    float sweep_start = 0.0f;
    // The frequency in Hz that the glide approaches as pitch nears 0.
    float sweep_end = 0.0f;
    float sine_phase = 0.0f;
    Biquad filter1;
    Biquad filter2;
    // Must not be 0, or the noise would stop.
    std::uint32_t noise_state = 0;

    bool playing() const { return sound != DrumSound::None; }
  };

  DrumSynth();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;

  const Voice& voice(std::size_t i) const { return voices_[i]; }
  std::uint64_t note_count() const { return note_counter_; }

 private:
  void free_voices();
  void apply(const InstrumentEvent& e);
  void hit(std::uint8_t key, std::uint8_t velocity);
  float render_voice(Voice& v);

  std::array<Voice, kVoices> voices_{};
  std::uint32_t channels_ = 0;
  std::uint64_t note_counter_ = 0;
  float rate_ = 48000.0f;
  SmoothedValue level_;
};

}  // namespace ostrel::dsp
