#pragma once
// The user's audio device choice and the descriptions of the audio systems
// and devices, as JSON for the settings file and `ui.audio_device`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/json/error.hpp"
#include "ostrel/playback/audio_config.hpp"

namespace ostrel::json {
class TextWriter;
}

namespace ostrel::ui_shell {

// The records live with the device layer (playback); the settings file and
// `ui.audio_device` read and write them here.
using playback::AudioConfig;
using playback::AudioDeviceInfo;
using playback::AudioSystemInfo;
using playback::SupportedAudioConfig;
using playback::describe_audio_device;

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
