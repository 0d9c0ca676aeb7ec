#pragma once
// The audio device layer (systems, devices, configuration ranges, output
// streams) behind one interface, its PortAudio form, and the choice and
// description of systems and devices by the names the settings hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/playback/audio_config.hpp"

namespace ostrel::playback {

inline constexpr std::string_view kDevicesLogTarget = "ostrel_playback::devices";

enum class Direction : std::uint8_t { Output, Input };

// Ids are valid for the life of the layer object that gave them.
using SystemId = int;
using DeviceId = int;

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<std::uint32_t> fixed_buffer;  // none: the device's default size
  bool operator==(const StreamConfig&) const = default;
};
// "StreamConfig { channels: 2, sample_rate: 48000, buffer_size: Fixed(256) }"
std::string debug_form(const StreamConfig& config);

struct DefaultConfig {
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;
};

struct StreamError {
  enum class Kind : std::uint8_t { DeviceNotAvailable, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// Fills `frames` interleaved frames of the stream's format on the device's
// audio thread.
using RenderFunction = void (*)(void* user, void* buffer, std::size_t frames);
// Takes `frames` interleaved frames of the stream's format on the device's
// input thread.
using CaptureFunction = void (*)(void* user, const void* buffer, std::size_t frames);

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual tl::expected<void, StreamError> start() = 0;
  // False once the device stopped the stream without our close (a lost
  // device, a dead server).
  virtual bool active() const = 0;
  // Stops the callbacks for good and closes the device, waiting at most
  // about `wait`: a close that hangs goes on on a detached thread. True when
  // the render function is neither running nor ever called again; false
  // when that cannot be told (what it uses must then be leaked).
  virtual bool close(std::chrono::milliseconds wait) = 0;
  // Cycles the device reported it missed (a JACK server's xruns) so far.
  virtual std::uint64_t xruns() const { return 0; }
  // Frames per callback as the device now delivers them, when it tells (a
  // JACK server's buffer size, which can change while the stream runs).
  virtual std::optional<std::uint32_t> buffer_frames() const { return std::nullopt; }
};

class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;
  virtual std::vector<SystemId> systems() = 0;
  virtual SystemId default_system() = 0;
  virtual std::string system_name(SystemId system) = 0;
  // Called before a listing; a layer that cannot list afresh says so in
  // the log.
  virtual void announce_listing() {}
  virtual tl::expected<std::vector<DeviceId>, std::string> devices(SystemId system, Direction direction) = 0;
  virtual std::optional<DeviceId> default_device(SystemId system, Direction direction) = 0;
  virtual tl::expected<std::string, std::string> device_name(DeviceId device) = 0;
  // Whether the device is a render (output) or capture (input) endpoint.
  virtual bool has_direction(DeviceId device, Direction direction) = 0;
  virtual tl::expected<std::vector<SupportedAudioConfig>, std::string> supported_configs(DeviceId device,
                                                                                          Direction direction) = 0;
  virtual tl::expected<DefaultConfig, std::string> default_config(DeviceId device, Direction direction) = 0;
  // Builds a stream (not started) whose callback calls render(user, ...).
  virtual tl::expected<std::unique_ptr<OutputStream>, StreamError> open_output(DeviceId device,
                                                                               const StreamConfig& config,
                                                                               SampleFormat format,
                                                                               RenderFunction render,
                                                                               void* user) = 0;
  // An input stream (not started) whose callback calls capture(user, ...).
  // The stream type serves both directions.
  virtual tl::expected<std::unique_ptr<OutputStream>, StreamError> open_input(DeviceId device,
                                                                              const StreamConfig& config,
                                                                              SampleFormat format,
                                                                              CaptureFunction capture, void* user) {
    return tl::unexpected(StreamError{StreamError::Kind::Other, "this audio layer opens no input streams"});
  }
};

// Whether a device takes a stream of this many channels in this sample
// format at this rate.
using ConfigProbe = std::function<bool(std::uint16_t channels, SampleFormat format, std::uint32_t rate)>;
// A device's configuration ranges found by probing, for a device of at most
// `max_channels` channels: for each sample format the runs of consecutive
// `rates` that it takes at its largest channel count, reported at every
// channel count it takes (one interval up to the largest, as ALSA constrains
// channel counts), largest first; so the configured rate is found also on a
// device with many more channels than the mix.
std::vector<SupportedAudioConfig> probe_supported_configs(std::uint16_t max_channels,
                                                          std::span<const std::uint32_t> rates,
                                                          const ConfigProbe& accepts);

// A PortAudio layer: its host APIs (ALSA, OSS) are the systems; PortAudio
// never reaches a JACK server. Each layer object holds the library
// initialised; a new one lists the devices afresh when no other holds it,
// else as the library read them when it started (and says so in the log
// when it lists).
std::shared_ptr<DeviceLayer> portaudio_layer();
// The program's device layer: PortAudio's systems, then "JACK" through
// clients of the program's own.
std::shared_ptr<DeviceLayer> system_layer();

// --- choosing and describing (UI thread; nothing cached)

// The name a system goes by now for one it went by before, which saved
// settings may still hold (PortAudio's "JACK Audio Connection Kit" is
// "JACK"; letter case ignored); the name itself otherwise.
std::string current_audio_system_name(const std::string& name);
SystemId select_audio_system(DeviceLayer& layer, const std::optional<std::string>& name);
std::optional<DeviceId> select_audio_device(DeviceLayer& layer, SystemId system, const std::optional<std::string>& name,
                                            Direction direction);
std::optional<std::string> audio_device_name(DeviceLayer& layer, DeviceId device);
std::vector<AudioSystemInfo> list_audio_devices(DeviceLayer& layer);
// With a new system layer.
std::vector<AudioSystemInfo> list_audio_devices();
AudioSystemInfo describe_audio_system(DeviceLayer& layer, SystemId system);
std::optional<AudioDeviceInfo> describe_audio_device(DeviceLayer& layer, DeviceId device,
                                                     const std::optional<std::string>& default_name,
                                                     Direction direction);

}  // namespace ostrel::playback
