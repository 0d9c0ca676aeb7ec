#pragma once
// Offline sample-rate conversion, time stretching and pitch shifting of whole
// multichannel buffers, and the stretch fed a block at a time. For the calling
// thread (not the audio thread): they allocate freely.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ostrel::dsp {

// Channels of f32 samples; lengths may differ.
using AudioChannels = std::vector<std::vector<float>>;

// No result channel holds more than this many samples (frames); the count
// of channels does not change it. What a whole result holds over all its
// channels is for the caller to take from the memory for audio beforehand.
inline constexpr std::uint64_t kMaxOfflineSamples = std::uint64_t{1} << 28;

// The length resample_offline gives a channel of `n` samples converted from
// `from_rate` to `to_rate` Hz, round(n x to / from) exactly, or the refusal
// when it would pass kMaxOfflineSamples. Equal rates or a rate of 0 give n.
tl::expected<std::uint64_t, std::string> resampled_channel_length(std::uint64_t n, std::uint32_t from_rate,
                                                                  std::uint32_t to_rate);

// The length of every channel the stretch gives for an input whose longest
// channel holds `n` samples: round(n x ratio), the ratio taken as the
// stretch takes it (NaN as 1, limited to 0.1..10), or the refusal when it
// would pass kMaxOfflineSamples.
tl::expected<std::uint64_t, std::string> stretched_channel_length(std::uint64_t n, double ratio);

// Kaiser-windowed sinc conversion from `from_rate` to `to_rate` Hz; each
// channel of n samples becomes round(n x to / from) samples. Equal rates or
// a rate of 0 return copies. Fails when a result channel would be too long.
tl::expected<AudioChannels, std::string> resample_offline(const AudioChannels& channels, std::uint32_t from_rate,
                                                          std::uint32_t to_rate);

// WSOLA stretch: ratio = output duration / input duration (NaN counts as 1,
// limited to 0.1..10); every channel comes back round(n x ratio) samples
// long, n being the longest input channel. The rate sets only the window.
tl::expected<AudioChannels, std::string> time_stretch_offline(const AudioChannels& channels, double ratio,
                                                              float sample_rate);

// The same stretch of channels held elsewhere (n being the longest), every
// result channel `length` samples long when given: cut, or silent past the
// stretch's round(n x ratio). Fed to a TimeStretcher a block at a time, so it
// holds the result and the stretch's window, nothing the size of the input.
tl::expected<AudioChannels, std::string> time_stretch_offline(std::span<const std::span<const float>> channels,
                                                              double ratio, float sample_rate,
                                                              std::optional<std::size_t> length = std::nullopt);

// The same WSOLA stretch fed and drained a block at a time, so a long render
// holds the block and the stretch's window rather than the whole input and
// output. The input's length is given up front: it fixes the output's,
// round(n x ratio). Feeding the n frames in any blocks gives, pulled in any
// blocks, exactly time_stretch_offline's samples (channels shorter than n
// are fed zeros past their end).
class TimeStretcher {
 public:
  // Fails, as time_stretch_offline does, when a result channel would be too
  // long.
  static tl::expected<TimeStretcher, std::string> create(std::size_t channels, std::uint64_t input_frames,
                                                         double ratio, float sample_rate);
  TimeStretcher(TimeStretcher&&) noexcept;
  TimeStretcher& operator=(TimeStretcher&&) noexcept;
  ~TimeStretcher();

  std::size_t channels() const;
  std::uint64_t input_frames() const;
  std::uint64_t output_frames() const;
  std::uint64_t frames_pushed() const;
  std::uint64_t frames_pulled() const;

  // The next `frames` frames, in[c] pointing at channel c's. Refused when
  // they would pass input_frames() or `in` has the wrong channel count.
  tl::expected<void, std::string> push(std::span<const float* const> in, std::size_t frames);
  // Finished frames waiting to be pulled; all of them once every input frame
  // has been pushed.
  std::size_t available() const;
  // Up to `max` finished frames into out[c][0..); returns how many.
  std::size_t pull(std::span<float* const> out, std::size_t max);

 private:
  struct State;
  explicit TimeStretcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Pitch change by `semitones` (limited to -48..48) keeping each channel's
// length.
tl::expected<AudioChannels, std::string> pitch_shift_offline(const AudioChannels& channels, float semitones,
                                                             float sample_rate);

}  // namespace ostrel::dsp
