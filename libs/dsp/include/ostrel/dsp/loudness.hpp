#pragma once
// Integrated loudness (K-weighted, gated, ITU-R BS.1770-4) and true peak
// (4x oversampled) of a rendered programme. A plain value owned by its
// caller: no locking; `process` never allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostrel/dsp/pan_law.hpp"

namespace ostrel::dsp {

// BS.1770-4 channel weight of a speaker: 0 for the LFE, 1.41 for ear-level
// speakers (elevation under 30 degrees) between 60 and 120 degrees off the
// front, 1 for all others.
float loudness_channel_weight(const SpeakerPosition& speaker);

// The weights of a channel format's channels (the format value as the
// session model numbers it; see format_speaker_labels). Empty for
// ambisonics and unknown values.
std::vector<float> loudness_weights_for_format(std::uint8_t format);

class LoudnessMeter {
 public:
  static constexpr std::uint32_t kMaxChannels = 64;
  // The gating histogram counts blocks in steps of 0.05 LU: kBins from -70
  // to +20 LUFS, then kLoudBins up to +100 LUFS, so that a float programme
  // above full scale still meets the relative gate at its own level. The
  // last bin also takes every louder block and is gated by its mean.
  static constexpr std::size_t kBins = 1800;
  static constexpr std::size_t kLoudBins = 1600;
  static constexpr std::size_t kAllBins = kBins + kLoudBins;
  static constexpr float kSilence = -144.0f;

  // One weight per channel (at most 64 are kept; none gives one channel of
  // weight 1). Non-finite or negative weights count as 0.
  LoudnessMeter(float sample_rate, std::span<const float> weights);

  // Feeds one block: the first min(buffers, channels) buffers, no more than
  // `frames` frames of each. Channels without a buffer contribute nothing.
  void process(std::span<const std::span<const float>> channels, std::size_t frames);

  // Gated integrated loudness in LUFS, or -144 when nothing passed the gates.
  float integrated() const;

  // Largest magnitude seen, linear (0 before any signal).
  float true_peak() const { return true_peak_; }
  // The true peak in dB as reports show it: at least -144, an infinite peak
  // as the largest finite float, NaN as -144.
  float true_peak_db() const;

  float sample_rate() const { return rate_; }
  std::uint32_t channels() const { return static_cast<std::uint32_t>(channels_.size()); }
  std::uint32_t block_length() const { return block_len_; }
  std::span<const float> weights() const;

 private:
  struct Stage {
    float b0, b1, b2, a1, a2;
  };
  struct Channel {
    float weight = 1.0f;
    float z[4] = {0, 0, 0, 0};  // stage 1 z1 z2, stage 2 z1 z2
    double energy = 0.0;
    std::array<float, 12> history{};  // newest first
  };

  void init(float sample_rate, std::span<const float> weights);
  void end_block();
  // The loudness a bin is gated by: its centre, or the mean of the top bin.
  float bin_level(std::size_t i) const;

  float rate_ = 48000.0f;
  Stage shelf_{};
  Stage highpass_{};
  std::vector<Channel> channels_;
  std::vector<float> weight_view_;
  std::uint32_t block_len_ = 4800;
  std::uint32_t in_block_ = 0;
  std::array<double, 4> ring_{};
  std::uint32_t ring_pos_ = 0;
  std::uint32_t ring_count_ = 0;
  std::vector<std::uint64_t> bin_count_;
  std::vector<double> bin_energy_;
  float table_[4][12] = {};  // phase, tap
  float taps_[12][4] = {};   // the same, tap-major
  float true_peak_ = 0.0f;
};

}  // namespace ostrel::dsp
