// Records shared by every audio reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/audio_io/decoded_audio.hpp"

namespace ostrel::audio_io {

// The kind of an audio container; display names are the variant names.
enum class FileFormat : std::uint8_t { Wav, Aiff, Flac, Mp3, Ogg, Aac, Alac, Caf, Other };
std::string_view format_name(FileFormat f);

// How the source stored its samples.
enum class SampleFormat : std::uint8_t { Int8, Int16, Int24, Int32, Float32, Float64, Other };
std::string_view sample_format_name(SampleFormat f);
// Int8 up to 8 bits, Int16 up to 16, Int24 up to 24, Int32 above (bits >= 1).
SampleFormat int_format_for_bits(unsigned bits);

// What a file said about itself.
struct SourceInfo {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::Other;
  FileFormat container = FileFormat::Other;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// The broadcast-wave description of a WAV `bext` chunk (version 1 fields).
struct BroadcastInfo {
  std::string description;
  std::string originator;
  std::string originator_reference;
  std::string origination_date;
  std::string origination_time;
  std::uint64_t time_reference = 0;
  friend bool operator==(const BroadcastInfo&, const BroadcastInfo&) = default;
};

// The result of decoding one file.
struct DecodedFile {
  std::optional<BroadcastInfo> broadcast;
  SourceInfo info;
  DecodedAudio audio;
};

// How raw sample bytes are stored.
struct PcmLayout {
  bool is_float = false;
  bool big_endian = false;
  bool offset_binary = false;  // integers stored unsigned with the midpoint as zero
  std::uint64_t bytes_per_sample = 2;
  friend bool operator==(const PcmLayout&, const PcmLayout&) = default;
};

// The most samples one decode may hold (4 GiB of floats).
inline constexpr std::uint64_t kDecodeSampleLimit = 1ull << 30;

// The most channels and the highest sample rate of a file that is read, by
// every reader alike: the decoding library opens no more channels, and the
// AIFF reader takes no higher rate.
inline constexpr std::uint32_t kMaxReadChannels = 512;
inline constexpr std::uint32_t kMaxReadSampleRate = 10000000;

}  // namespace ostrel::audio_io
