// The program's device layer: PortAudio's systems (ALSA, OSS) and the JACK
// system of our own clients side by side, each asked about the ids it gave.
#include "jack_layer.hpp"
#include "ostrel/playback/devices.hpp"

namespace ostrel::playback {
namespace {

// Forwards each call to one of two layers, chosen by the id alone. This works only while the two
// layers give out ids that do not overlap.
class SystemLayer final : public DeviceLayer {
 public:
  SystemLayer(std::shared_ptr<DeviceLayer> portaudio, std::shared_ptr<DeviceLayer> jack)
      : pa_(std::move(portaudio)), jack_(std::move(jack)) {}

  std::vector<SystemId> systems() override {
    // PortAudio's systems come first in the list, JACK's after them.
    auto out = pa_->systems();
    for (SystemId s : jack_->systems()) out.push_back(s);
    return out;
  }
  // PortAudio's default (ALSA) unless it has no system at all.
  SystemId default_system() override { return pa_->systems().empty() ? kJackSystemId : pa_->default_system(); }
  std::string system_name(SystemId system) override { return of_system(system).system_name(system); }
  void announce_listing() override {
    // A listing covers the systems of both layers, so both are told.
    pa_->announce_listing();
    jack_->announce_listing();
  }
  tl::expected<std::vector<DeviceId>, std::string> devices(SystemId system, Direction direction) override {
    return of_system(system).devices(system, direction);
  }
  std::optional<DeviceId> default_device(SystemId system, Direction direction) override {
    return of_system(system).default_device(system, direction);
  }
  tl::expected<std::string, std::string> device_name(DeviceId device) override {
    return of_device(device).device_name(device);
  }
  bool has_direction(DeviceId device, Direction direction) override {
    return of_device(device).has_direction(device, direction);
  }
  tl::expected<std::vector<SupportedAudioConfig>, std::string> supported_configs(DeviceId device,
                                                                                  Direction direction) override {
    return of_device(device).supported_configs(device, direction);
  }
  tl::expected<DefaultConfig, std::string> default_config(DeviceId device, Direction direction) override {
    return of_device(device).default_config(device, direction);
  }
  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_output(DeviceId device, const StreamConfig& config,
                                                                       SampleFormat format, RenderFunction render,
                                                                       void* user) override {
    // The caller gets the layer's own stream, and `render` and `user` pass through unchanged, so
    // nothing of this class stands between the device and the callback.
    return of_device(device).open_output(device, config, format, render, user);
  }
  tl::expected<std::unique_ptr<OutputStream>, StreamError> open_input(DeviceId device, const StreamConfig& config,
                                                                      SampleFormat format, CaptureFunction capture,
                                                                      void* user) override {
    return of_device(device).open_input(device, config, format, capture, user);
  }

 private:
  // One exact id means JACK; every other system id, even one nobody gave out, goes to PortAudio.
  DeviceLayer& of_system(SystemId system) { return system == kJackSystemId ? *jack_ : *pa_; }
  // Device ids are split by range: those from kJackDeviceBase up are JACK's, those below it
  // PortAudio's. A layer that gave out ids across this border would have its devices asked of the
  // other one.
  DeviceLayer& of_device(DeviceId device) { return device >= kJackDeviceBase ? *jack_ : *pa_; }

  std::shared_ptr<DeviceLayer> pa_;
  std::shared_ptr<DeviceLayer> jack_;
};

}  // namespace

// Each call makes a new wrapper, which shares ownership of both layers and so keeps them alive for
// as long as it is held.
std::shared_ptr<DeviceLayer> system_layer() {
  return std::make_shared<SystemLayer>(portaudio_layer(), jack_layer());
}

}  // namespace ostrel::playback
