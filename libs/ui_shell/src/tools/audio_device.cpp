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

std::shared_ptr<playback::DeviceLayer> new_layer(UiApp& app) {
  return app.audio_layer ? app.audio_layer() : playback::portaudio_layer();
}

}  // namespace

void UiApp::restart_audio(std::shared_ptr<playback::DeviceLayer> layer) {
  // Without a handle (no audio, or one let go for a fresh listing) only a
  // given layer starts one.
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
  device_stop_report.reset();  // a failure of the reopened device is news
  playback_.reset();
  if (!layer) layer = new_layer(*this);
  playback_ = playback::start_engine(std::move(layer), engine_->snapshot(), ui_state.audio);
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

void UiApp::reconnect_audio_device() {
  if (engine_->transport().recording || engine_->transport().playing) stop_transport();
  restart_audio(nullptr);
}

std::vector<playback::AudioSystemInfo> UiApp::list_audio_systems(bool fresh) {
  // A running recording keeps its streams: list through a layer that shares
  // the running library, which shows what it saw when it started.
  if (!fresh || engine_->transport().recording || !playback_) {
    auto layer = new_layer(*this);
    return playback::list_audio_devices(*layer);
  }
  if (engine_->transport().playing) stop_transport();
  store_plugin_states(playback_->all_plugin_states());
  audio_input.reset();
  input_failed = false;
  playback_.reset();  // the last user of the old library lets it go
  auto layer = new_layer(*this);
  auto systems = playback::list_audio_devices(*layer);
  restart_audio(std::move(layer));
  return systems;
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
  // A fresh listing reopens the device: the report follows it.
  nlohmann::json systems;
  if (request->list) systems = to_json_value(app.list_audio_systems(true));
  nlohmann::json out = nlohmann::json::object();
  out["config"] = to_json_value(app.ui_state.audio);
  out["device"] = audio_device_json(app.playback());
  if (request->list) out["systems"] = std::move(systems);
  return out;
}

}  // namespace ostrel::ui_shell
