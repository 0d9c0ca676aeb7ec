#pragma once
// Stereo algorithmic reverb: pre-delay, all-pass diffusion and an eight-line
// feedback delay network, voiced as a room or a plate.
#include <array>
#include <memory>
#include <vector>

#include "builtin_plugin.hpp"
#include "ostrel/dsp/biquad.hpp"

namespace ostrel::dsp {

struct ReverbVoicing {
  std::array<float, 8> line_ms;
  std::array<float, 4> diffuser_ms;
  float mod_depth_ms;
  float mod_rate_hz;
};

extern const ReverbVoicing kRoomVoicing;
extern const ReverbVoicing kPlateVoicing;

class ReverbProcessor final : public BuiltinPlugin {
 public:
  ReverbProcessor(const PluginDescriptor& descriptor, const ReverbVoicing& voicing);

  static std::unique_ptr<Plugin> room();
  static std::unique_ptr<Plugin> plate();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  std::uint64_t tail() const override;

  // Inspection for tests: buffer sizes and the current loop gains.
  std::size_t diffuser_length(std::size_t i) const { return diffusers_[i].buffer.size(); }
  std::size_t line_length(std::size_t i) const { return lines_[i].mask + 1; }
  std::size_t pre_delay_length() const { return pre_delay_[0].buffer.size(); }
  float feedback_gain(std::size_t i) const { return gains_[i]; }

 private:
  struct Ring {
    std::vector<float> buffer;
    std::size_t mask = 0;
    std::size_t write = 0;

    void allocate(std::size_t length);
    // Indices are masked, so the unchecked access is in range.
    void push(float v) {
      buffer.data()[write] = v;
      write = (write + 1) & mask;
    }
    // Linear read `d` samples behind the write index (1 = the newest sample).
    // d lies in 1..2^26: a signed conversion is exact and cheaper.
    float read(float d) const {
      const auto i = static_cast<std::size_t>(static_cast<std::int32_t>(d));
      const float t = d - static_cast<float>(i);
      const float a = buffer.data()[(write - i) & mask];
      const float b = buffer.data()[(write - i - 1) & mask];
      return a + (b - a) * t;
    }
  };
  struct Diffuser {
    std::vector<float> buffer;
    std::size_t pos = 0;
  };
  // The eight feedback lines share one buffer, so that a vector lane per
  // line can reach its own line: line l occupies offset .. offset + mask.
  struct Line {
    std::uint32_t offset = 0;
    std::uint32_t mask = 0;
    std::uint32_t write = 0;
  };

  void apply_params();
  void update_feedback_gains();
  // Inlined into each build below, so that it is compiled for that target.
  template <bool kWide>
  [[gnu::always_inline]] inline void run_frames(ChannelBuffers buffers, std::size_t channels, std::size_t frames);
  void run_frames_baseline(ChannelBuffers buffers, std::size_t channels, std::size_t frames);
  void run_frames_avx2(ChannelBuffers buffers, std::size_t channels, std::size_t frames);

  std::array<Ring, 2> pre_delay_;
  std::array<Diffuser, 8> diffusers_;
  std::array<Line, 8> lines_;
  std::vector<float> line_storage_;
  const ReverbVoicing* voicing_;
  std::uint32_t channels_ = 0;
  std::array<float, 8> damping_states_{};
  std::array<float, 8> gains_{};
  std::array<Biquad, 2> high_pass_;
  float rate_ = 48000.0f;
  float damping_coefficient_ = 0.0f;
  SmoothedValue mix_;
  SmoothedValue size_;
  SmoothedValue pre_delay_ms_;
  SmoothedValue width_;
  float mod_phase_ = 0.0f;
};

}  // namespace ostrel::dsp
