// Reopening, reconnecting and listing the audio devices, and the
// `ui.audio_device` command built on them.
#include "ostrel/ui_shell/audio_device.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/engine/engine.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/playback/devices.hpp"
#include "ostrel/ui_shell/audio_config.hpp"
#include "ostrel/ui_shell/ui_app.hpp"

namespace ostrel::ui_shell {

namespace {

constexpr std::string_view kTarget = "ostrel_ui_shell::audio";
constexpr std::string_view kRecordingRefusal = "stop recording before changing the audio device";
constexpr std::string_view kNoDeviceOpened =
    "Audio output: no audio device could be opened (see the log); playing on the silent clock. "
    "Use Reconnect audio device in Setup \u25b8 Playback Engine.";

std::shared_ptr<playback::DeviceLayer> new_layer(UiApp& app) {
  return app.audio_layer ? app.audio_layer() : playback::system_layer();
}

}  // namespace

void UiApp::restart_audio(std::shared_ptr<playback::DeviceLayer> layer, bool silent) {
  // Without a handle (no audio) only a given layer starts one.
  if (!playback_ && !layer) return;
  if (playback_) {
    if (engine_->transport().playing || engine_->transport().recording) stop_transport();
    // The instances go with the handle: the new one starts them from the
    // states the session holds, so those must be what they sound like now.
    store_plugin_states(playback_->all_plugin_states());
  }
  const auto started = std::chrono::steady_clock::now();
  audio_input.reset();
  input_failed = false;
  audio_lost = silent;
  device_stop_report.reset();  // a failure of the reopened device is news
  playback_.reset();
  if (silent) {
    playback_ = playback::start_silent_clock(engine_->snapshot());
  } else {
    if (!layer) layer = new_layer(*this);
    playback_ = playback::start_engine(std::move(layer), engine_->snapshot(), ui_state.audio);
    // The reason is in the log (start-up warns why no device opened).
    if (playback_->silent()) ui_state.status = std::string(kNoDeviceOpened);
  }
  hand_over_session();
  playback_->locate(engine_->transport().position);
  meters.clear();
  master_meter = MeterState{};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  platform::log_info(kTarget, fmt::format("audio reopened on {} in {} ms", playback_->device_name(), ms.count()));
}

tl::expected<void, std::string> UiApp::reopen_audio_device(const AudioConfig& config) {
  if (engine_->transport().recording) return tl::unexpected(std::string(kRecordingRefusal));
  ui_state.audio = config;
  restart_audio(nullptr);
  return {};
}

void UiApp::play_on_silent_clock() {
  if (playback_ && !playback_->silent()) restart_audio(nullptr, true);
}

void UiApp::reconnect_audio_device() {
  if (engine_->transport().recording || engine_->transport().playing) stop_transport();
  restart_audio(nullptr);
}

std::vector<playback::AudioSystemInfo> UiApp::list_audio_systems() {
  // Stops nothing: JACK's ports come from the server, and PortAudio lists
  // afresh unless running streams hold it (the log then says so).
  auto layer = new_layer(*this);
  return playback::list_audio_devices(*layer);
}

nlohmann::json audio_device_json(const PlaybackHandle* playback) {
  if (playback == nullptr) return nullptr;
  nlohmann::json d = nlohmann::json::object();
  d["name"] = playback->device_name();
  d["sample_rate"] = playback->sample_rate();
  d["channels"] = playback->channels();
  d["buffer_size"] = playback->buffer_size() ? nlohmann::json(*playback->buffer_size()) : nlohmann::json(nullptr);
  d["silent"] = playback->silent();
  return d;
}

tl::expected<nlohmann::json, std::string> parse_audio_device_params(UiApp& app, const nlohmann::json& params) {
  auto request = read_audio_device_params(app.ui_state.audio, params);
  if (!request) return tl::unexpected(request.error());
  if (request->changed) {
    if (auto r = app.reopen_audio_device(request->config); !r) return tl::unexpected(r.error());
  }
  nlohmann::json out = nlohmann::json::object();
  out["config"] = to_json_value(app.ui_state.audio);
  out["device"] = audio_device_json(app.playback());
  if (request->list) out["systems"] = to_json_value(app.list_audio_systems());
  return out;
}

}  // namespace ostrel::ui_shell
