#pragma once
// The user's audio device choice and the descriptions of the audio systems
// and devices that the device layer offers, as the settings, the Playback
// Engine window and `ui.audio_device` show them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::playback {

struct AudioConfig {
  std::optional<std::string> system{};  // none: the default system
  std::optional<std::string> output{};  // none: the default output device
  std::optional<std::string> input{};   // none: the default input device
  std::optional<std::uint32_t> sample_rate{};
  std::optional<std::uint32_t> buffer_size{};
  bool operator==(const AudioConfig&) const = default;
};

// Sample formats a device may offer; streams run in F32, I32 or I16 only.
enum class SampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "I8", "F32", "DsdU16" ...
std::string_view sample_format_name(SampleFormat format);
// "f32", "i32", "i16" for the stream formats (the name otherwise).
std::string_view stream_format_name(SampleFormat format);
// F32, I32 and I16: the formats output and input streams can run in.
bool is_stream_format(SampleFormat format);

// One supported configuration range of a device in one direction.
struct SupportedAudioConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;  // min, max frames
  SampleFormat format = SampleFormat::F32;
  bool operator==(const SupportedAudioConfig&) const = default;
};

inline constexpr std::array<std::uint32_t, 6> STANDARD_SAMPLE_RATES = {44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr std::array<std::uint32_t, 9> BUFFER_SIZE_CHOICES = {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  std::uint16_t max_channels = 0;
  std::vector<std::uint32_t> sample_rates;
  std::optional<std::uint32_t> buffer_min;
  std::optional<std::uint32_t> buffer_max;
  bool operator==(const AudioDeviceInfo&) const = default;

  // The entries of BUFFER_SIZE_CHOICES within the bounds (an absent bound
  // does not limit).
  std::vector<std::uint32_t> buffer_sizes() const;
};

struct AudioSystemInfo {
  std::string name;
  bool is_default = false;
  std::vector<AudioDeviceInfo> outputs;
  std::vector<AudioDeviceInfo> inputs;
  bool operator==(const AudioSystemInfo&) const = default;
};

// A device's description from its configurations: only the ranges in a
// stream format count.
AudioDeviceInfo describe_audio_device(std::string name, const std::optional<std::string>& default_name,
                                      std::span<const SupportedAudioConfig> configs);

}  // namespace ostrel::playback
