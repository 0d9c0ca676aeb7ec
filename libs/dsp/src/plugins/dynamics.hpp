/*
 * Declares four dynamics processors that a host drives through the BuiltinPlugin interface. Each
 * pairs parameter handling (set_param and a private update) with detector state that persists from
 * one process call to the next, and exposes its result through gain_reduction_db. Filters and
 * delay lines sit in vectors, while each class has a single envelope_, so no envelope is held per
 * channel. Two of the classes override latency, which a caller needs to line their output up with
 * other signals.
 */
#pragma once
// Compressor/limiter, expander/gate, de-esser and maximizer.
#include <vector>

#include "builtin_plugin.hpp"
#include "ostrel/dsp/biquad.hpp"
#include "ostrel/dsp/delay_line.hpp"

namespace ostrel::dsp {

// Static curve of the compressor: reduction in dB for a detector level.
float compressor_gain_computer(float level_db, float threshold_db, float ratio, float knee_db);

class CompressorPlugin final : public BuiltinPlugin {
 public:
  static constexpr std::size_t kChunk = 256;

  CompressorPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  // Read straight from lookahead_, so a caller that caches the latency must ask again once that
  // field changes.
  std::uint64_t latency() const override { return lookahead_; }
  float gain_reduction_db() const override { return reported_; }

  float envelope_db() const { return envelope_; }

 private:
  void update();
  float quiet_limit(float threshold, float knee) const;

  std::vector<Biquad> sidechain_;
  std::vector<DelayLine> delays_;
  std::uint64_t lookahead_ = 0;
  float sample_rate_ = 48000.0f;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  SmoothedValue makeup_;
  SmoothedValue mix_;
  float reported_ = 0.0f;
};

// Holds neither filters nor delay lines: its state is scalar and common to the channels. It does
// not override latency, so the base class's answer stands.
class ExpanderGatePlugin final : public BuiltinPlugin {
 public:
  ExpanderGatePlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  float gain_reduction_db() const override { return reported_; }

  float envelope_db() const { return envelope_; }

 private:
  void update();

  std::uint32_t channels_ = 0;
  std::uint64_t hold_length_ = 0;
  std::uint64_t hold_counter_ = 0;
  float sample_rate_ = 48000.0f;
  float detector_ = 0.0f;
  float decay_ = 0.0f;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  float reported_ = 0.0f;
};

class DeEsserPlugin final : public BuiltinPlugin {
 public:
  // Sixteen frames last a third of a millisecond at 48 kHz, against 5.3 ms for the compressor's
  // 256.
  static constexpr std::size_t kChunk = 16;

  DeEsserPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  float gain_reduction_db() const override { return reported_; }

 private:
  void update();
  void design_shelves();

  std::vector<Biquad> detectors_;
  std::vector<Biquad> shelves_;
  float sample_rate_ = 48000.0f;
  float envelope_ = 0.0f;
  float attack_ = 0.0f;
  float release_ = 0.0f;
  float reduction_ = 0.0f;
  float reported_ = 0.0f;
};

class MaximizerPlugin final : public BuiltinPlugin {
 public:
  MaximizerPlugin();

  void prepare(float sample_rate, std::uint32_t max_block, std::uint32_t channels) override;
  void reset() override;
  bool set_param(std::string_view id, float value) override;
  void process(ChannelBuffers channels, std::size_t frames) override;
  // The window counts the current sample too, so a window of 1 means no delay and one of 64 means
  // 63 samples. window_ must stay at least 1: it is unsigned, and 0 - 1 would wrap to a huge
  // latency.
  std::uint64_t latency() const override { return window_ - 1; }
  float gain_reduction_db() const override { return reported_; }

 private:
  void update();
  void clear_window();

  std::vector<DelayLine> delays_;
  // Per chunk: each channel's driven samples, and one channel's delayed
  // ones (the window's history before the chunk, then the chunk).
  static constexpr std::size_t kChunk = 256;
  std::vector<float> driven_;
  std::vector<float> history_;
  std::size_t window_ = 1;
  // The window minimum of the required gains, kept as a monotonic queue of
  // (gain, time) so each sample costs O(1) instead of a scan of the window.
  struct Required {
    float gain;
    std::uint64_t time;
  };
  // With gains 0.9, 0.5, 0.7 arriving in turn, 0.5 evicts 0.9, which is older and larger and can
  // never be the minimum again. 0.7 waits behind 0.5 and takes over once the time of 0.5 falls out
  // of the window.
  std::vector<Required> minima_;
  std::size_t minima_head_ = 0;
  std::size_t minima_size_ = 0;
  std::uint64_t time_ = 0;
  std::vector<float> smoothed_;
  std::size_t position_ = 0;
  double sum_ = 1.0;
  float sample_rate_ = 48000.0f;
  // Starts at 1.0, as sum_ does, whereas the envelopes of the other classes start at 0.0.
  float envelope_ = 1.0f;
  float release_ = 0.0f;
  SmoothedValue drive_;
  SmoothedValue ceiling_;
  float reported_ = 0.0f;
};

}  // namespace ostrel::dsp
