// The one incremental WAV / AIFF / FLAC writer: bounces stream through it to
// a file, and the whole-file writers run it over a byte buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/audio_sink.hpp"
#include "ostrel/audio_io/decoded_audio.hpp"
#include "ostrel/audio_io/pcm.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io {

inline constexpr const char* kStreamFailedText =
    "the stream encoder already failed on an earlier write; its output is incomplete";

class StreamEncoder {
 public:
  enum class Kind : std::uint8_t { Wav, Aiff, Flac };

  // Each writes a provisional header at the sink's position. On failure the
  // sink is closed.
  static tl::expected<StreamEncoder, AudioError> new_wav(AudioSink sink, std::size_t channels,
                                                         std::uint32_t sample_rate, SampleEncoding encoding,
                                                         bool dither, std::optional<BroadcastInfo> bext,
                                                         std::optional<std::uint32_t> channel_mask,
                                                         bool force_rf64 = false);
  static tl::expected<StreamEncoder, AudioError> new_aiff(AudioSink sink, std::size_t channels,
                                                          std::uint32_t sample_rate, SampleEncoding encoding,
                                                          bool dither);
  static tl::expected<StreamEncoder, AudioError> new_flac(AudioSink sink, std::size_t channels,
                                                          std::uint32_t sample_rate, SampleEncoding encoding,
                                                          bool dither);

  StreamEncoder(StreamEncoder&&) noexcept = default;
  StreamEncoder& operator=(StreamEncoder&&) noexcept = default;

  // `count` frames from the start of each channel; short or missing channels
  // give silence. A size limit leaves the writer usable; a sink failure
  // poisons it.
  tl::expected<void, AudioError> write_frames(ChannelSlices channels, std::uint64_t count);
  tl::expected<void, AudioError> write_frames(const std::vector<std::vector<float>>& channels, std::uint64_t count);

  // Writes the pad byte or last FLAC frame and the final header; returns the
  // sink (a memory sink holds the finished file).
  tl::expected<AudioSink, AudioError> finish() &&;

  // Whether the final header could still describe `more` further frames.
  tl::expected<void, AudioError> check_room(std::uint64_t more) const;

  Kind kind() const { return kind_; }
  std::uint64_t frames_written() const { return frames_; }
  std::size_t channels() const { return channels_; }
  std::uint32_t sample_rate() const { return rate_; }
  bool failed() const { return failed_; }

 private:
  StreamEncoder(Kind kind, AudioSink sink) : kind_(kind), sink_(std::move(sink)) {}
  tl::expected<void, AudioError> check_total(std::uint64_t total) const;
  tl::expected<AudioSink, AudioError> finish_impl();
  tl::expected<std::vector<std::uint8_t>, AudioError> header_for(std::uint64_t frames) const;
  tl::expected<void, AudioError> write_flac(ChannelSlices channels, std::uint64_t count);
  static tl::expected<StreamEncoder, AudioError> start(StreamEncoder enc);

  Kind kind_;
  AudioSink sink_;
  std::uint64_t header_pos_ = 0;
  std::size_t channels_ = 0;
  std::uint32_t rate_ = 0;
  std::uint64_t frames_ = 0;
  std::vector<DitherState> dither_;
  bool failed_ = false;
  SampleEncoding encoding_ = SampleEncoding::Int16;
  unsigned bits_ = 16;
  // WAV
  std::optional<BroadcastInfo> bext_;
  std::optional<std::uint32_t> mask_;
  bool force_rf64_ = false;
  std::vector<std::uint8_t> scratch_;
  // FLAC
  std::vector<std::vector<std::int64_t>> blocks_;
  std::uint64_t flac_frame_ = 0;
};

// Whole files in memory: all frames of the shortest channel.
tl::expected<std::vector<std::uint8_t>, AudioError> write_wav(const DecodedAudio& audio, SampleEncoding encoding,
                                                              bool dither, const std::optional<BroadcastInfo>& bext);
tl::expected<std::vector<std::uint8_t>, AudioError> write_aiff(const DecodedAudio& audio, SampleEncoding encoding,
                                                               bool dither);
tl::expected<std::vector<std::uint8_t>, AudioError> write_flac(const DecodedAudio& audio, SampleEncoding encoding,
                                                               bool dither);

}  // namespace ostrel::audio_io
