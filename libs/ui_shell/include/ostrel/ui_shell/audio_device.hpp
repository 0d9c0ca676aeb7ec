#pragma once
// `ui.audio_device`: reads and changes the audio device choice, reports the
// opened device and on request lists the audio systems.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tl/expected.hpp>

#include "ostrel/playback/playback.hpp"

namespace ostrel::ui_shell {

class UiApp;

// {"name", "sample_rate", "channels", "buffer_size", "silent"} of the opened
// output; null without a playback handle.
nlohmann::json audio_device_json(const playback::Playback* playback);

// The whole command: {"config", "device"} and, for {"list": true},
// "systems". A changed setting reopens the devices, even to the same choice.
tl::expected<nlohmann::json, std::string> parse_audio_device_params(UiApp& app, const nlohmann::json& params);

}  // namespace ostrel::ui_shell
