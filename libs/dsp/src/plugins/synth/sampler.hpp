#pragma once
// The 32-voice sampler: one shared sample played chromatically with
// Catmull-Rom interpolation, an ADSR envelope and optional loops.
#include <array>
#include <memory>

#include "instrument_base.hpp"

namespace ostrel::dsp {

class SamplerInstrument final : public InstrumentPlugin {
 public:
  static constexpr std::size_t kVoices = 32;

  enum class LoopMode : std::uint8_t { Off = 0, Forward = 1, PingPong = 2 };

  struct Voice {
    double position = 0.0;  // frames into the sample
    double step = 1.0;      // frames per output sample
    AdsrEnvelope envelope;
    float velocity_gain = 1.0f;
    std::uint8_t key = 0;
    bool held = false;
    bool forward = true;
    bool loops = false;

    bool sounding() const { return envelope.active(); }
  };

  SamplerInstrument();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;
  void note_off(std::uint64_t offset, std::uint8_t key) override { queue_note_off(offset, key); }
  // The previous sample is released here; the mixer keeps its own reference,
  // so the last share never goes on the audio thread.
  void set_sample(std::shared_ptr<const SampleData> sample) override;

  const Voice& voice(std::size_t i) const { return voices_[i]; }
  double sample_rate() const { return sample_rate_; }

 private:
  void apply_params();
  void free_voices();
  void apply(const InstrumentEvent& e);
  void start_note(std::uint8_t key, std::uint8_t velocity);
  void stop_note(std::uint8_t key);

  std::array<Voice, kVoices> voices_{};
  // Derived settings.
  double loop_start_ = 0.0;
  double loop_end_ = 1.0;
  double root_ = 60.0;
  double tuning_ = 0.0;
  double start_ = 0.0;
  float velocity_sens_ = 0.7f;
  std::uint8_t key_low_ = 0;
  std::uint8_t key_high_ = 127;
  std::uint8_t vel_low_ = 1;
  std::uint8_t vel_high_ = 127;
  LoopMode loop_mode_ = LoopMode::Off;
  bool key_track_ = true;
  bool one_shot_ = false;

  std::uint32_t channels_ = 0;
  std::shared_ptr<const SampleData> sample_;
  std::size_t frames_ = 0;
  AdsrConstants envelope_;
  float rate_ = 48000.0f;
  double sample_rate_ = 48000.0;
  SmoothedValue level_;
};

}  // namespace ostrel::dsp
