#pragma once
// The user's audio device choice, and the descriptions of the audio systems
// and devices that the device layer offers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/json/error.hpp"

namespace ostrel::json {
class TextWriter;
}

namespace ostrel::ui_shell {

struct AudioConfig {
  std::optional<std::string> system;  // none: the default system
  std::optional<std::string> output;  // none: the default output device
  std::optional<std::string> input;   // none: the default input device
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> buffer_size;
  bool operator==(const AudioConfig&) const = default;
};

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  std::uint16_t max_channels = 0;
  std::vector<std::uint32_t> sample_rates;
  std::optional<std::uint32_t> buffer_min;
  std::optional<std::uint32_t> buffer_max;
  bool operator==(const AudioDeviceInfo&) const = default;
};

struct AudioSystemInfo {
  std::string name;
  bool is_default = false;
  std::vector<AudioDeviceInfo> outputs;
  std::vector<AudioDeviceInfo> inputs;
  bool operator==(const AudioSystemInfo&) const = default;
};

// One supported configuration of a device in one direction, as the device
// layer reports it.
struct SupportedAudioConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;  // min, max frames
};

// The six rates a device is described by, in this order.
inline constexpr std::uint32_t kCandidateRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

AudioDeviceInfo describe_audio_device(std::string name, const std::optional<std::string>& default_name,
                                      std::span<const SupportedAudioConfig> configs);

json::Result<AudioConfig> audio_config_from_value(const nlohmann::json& v);
nlohmann::json to_json_value(const AudioConfig& config);
nlohmann::json to_json_value(const AudioDeviceInfo& device);
nlohmann::json to_json_value(const AudioSystemInfo& system);
nlohmann::json to_json_value(const std::vector<AudioSystemInfo>& systems);
void write_json(json::TextWriter& w, const AudioConfig& config);

// The parameters of `ui.audio_device` laid over the current choice.
struct AudioDeviceRequest {
  AudioConfig config;
  bool changed = false;  // one of the five keys was given: reopen the devices
  bool list = false;     // "list" was true: answer with the systems too
};
tl::expected<AudioDeviceRequest, std::string> read_audio_device_params(const AudioConfig& current,
                                                                       const nlohmann::json& params);

}  // namespace ostrel::ui_shell
