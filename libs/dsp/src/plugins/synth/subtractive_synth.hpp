/*
 * Declares a polyphonic synthesizer whose notes and controller messages wait in the inherited
 * queue until process applies them. Each voice owns its phases, filter state and envelopes; the
 * settings derived from parameters exist once and are shared by the voices.
 */
#pragma once
// The 16-voice two-oscillator synthesizer with a resonant low-pass filter.
#include <array>

#include "instrument_base.hpp"

namespace ostrel::dsp {

enum class Waveform : std::uint8_t { Saw, Square, Sine, Triangle };

// Band-limited (polyBLEP) oscillator sample at phase p for increment d;
// advances p.
float polyblep_oscillator(Waveform wave, float& phase, float increment);

class SubtractiveSynth final : public InstrumentPlugin {
 public:
  static constexpr std::size_t kVoices = 16;

  // A voice is free when its amp envelope is inactive.
  struct Voice {
    // Filter state carried from one frame to the next.
    float s1 = 0.0f;
    float s2 = 0.0f;
    std::uint64_t stamp = 0;
    AdsrEnvelope amp;
    AdsrEnvelope filter;
    float velocity_gain = 1.0f;
    // Present pitch in Hz before bend, gliding towards target_frequency.
    float frequency = 440.0f;
    float target_frequency = 440.0f;
    float phase1 = 0.0f;
    float phase2 = 0.0f;
    // Stored as received; note offs are compared with it.
    std::uint8_t key = 0;
    // Key is down. Never set together with sustained, which takes over when the key goes up under
    // the pedal.
    bool held = false;
    bool sustained = false;
  };

  SubtractiveSynth();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;
  void note_off(std::uint64_t offset, std::uint8_t key) override { queue_note_off(offset, key); }
  void midi_event(std::uint64_t offset, std::uint32_t message) override;

  const Voice& voice(std::size_t i) const { return voices_[i]; }
  float bend() const { return bend_; }
  bool pedal() const { return pedal_; }
  float damping() const { return damping_; }
  // Cutoff of a voice for a filter envelope level, as the filter uses it.
  float voice_cutoff(float filter_level) const;

 private:
  void apply_params();
  void clear_voices();
  void apply(const InstrumentEvent& e);
  void start_note(std::uint8_t key, std::uint8_t velocity);
  void stop_note(std::uint8_t key);
  void release_sustained();
  float render_frame();

  std::array<Voice, kVoices> voices_{};
  std::uint64_t note_counter_ = 0;
  // Whether last_frequency_ holds a pitch to glide from.
  bool played_ = false;
  float last_frequency_ = 440.0f;
  std::uint32_t channels_ = 0;
  float rate_ = 48000.0f;
  AdsrConstants amp_env_;
  AdsrConstants filter_env_;
  // Fraction of the pitch distance kept per frame; 0 is off.
  float glide_ = 0.0f;
  SmoothedValue level_;
  SmoothedValue cutoff_;
  // Frequency factor; 1 is no bend.
  float bend_ = 1.0f;
  bool pedal_ = false;
  // Live values derived from the parameters.
  Waveform wave1_ = Waveform::Saw;
  Waveform wave2_ = Waveform::Saw;
  float osc2_ratio_ = 1.0f;
  float mix_ = 0.5f;
  float damping_ = 2.0f;
  float env_octaves_ = 0.0f;
  float velocity_sens_ = 0.7f;
};

}  // namespace ostrel::dsp
