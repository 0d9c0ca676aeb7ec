// Choosing the configured audio system and device by name, with the
// defaults as fallback, and describing every system with its devices.
#include "ostrel/playback/devices.hpp"

#include <fmt/format.h>

#include "ostrel/platform/log.hpp"

namespace ostrel::playback {
namespace {

// Only A to Z are folded, independent of locale; bytes outside ASCII must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Empty both when there is no default device and when its name cannot be read.
std::optional<std::string> default_device_name(DeviceLayer& layer, SystemId system, Direction direction) {
  const auto device = layer.default_device(system, direction);
  if (!device) return std::nullopt;
  return audio_device_name(layer, *device);
}

// A failed listing gives the same empty result as a system without devices, and a device that
// cannot be described is left out without stopping the rest.
std::vector<AudioDeviceInfo> describe_devices(DeviceLayer& layer, SystemId system, Direction direction) {
  std::vector<AudioDeviceInfo> out;
  const auto devices = layer.devices(system, direction);
  if (!devices) return out;
  const auto default_name = default_device_name(layer, system, direction);
  for (DeviceId d : *devices)
    if (auto info = describe_audio_device(layer, d, default_name, direction)) out.push_back(std::move(*info));
  return out;
}

}  // namespace

// Finds what a device takes by trial. For each format it tries the rates at max_channels, joins
// neighbouring accepted ones into runs, then searches for the smallest channel count. `rates` must
// ascend, because the first and last rate of a run become its min_rate and max_rate.
std::vector<SupportedAudioConfig> probe_supported_configs(std::uint16_t max_channels,
                                                          std::span<const std::uint32_t> rates,
                                                          const ConfigProbe& accepts) {
  std::vector<SupportedAudioConfig> out;
  if (max_channels == 0) return out;
  for (SampleFormat format : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I24, SampleFormat::I16,
                              SampleFormat::I8, SampleFormat::U8}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> run;
    for (std::uint32_t rate : rates) {
      if (accepts(max_channels, format, rate)) {
        // With rates 44100, 48000 and 96000, refusing only 48000 gives two runs, 44100 to 44100
        // and 96000 to 96000; accepting all three gives one, 44100 to 96000.
        run = run ? std::pair{run->first, rate} : std::pair{rate, rate};
      } else if (run) {
        runs.push_back(*run);
        run.reset();
      }
    }
    // A run that lasts to the final rate has no refusal after it to store it.
    if (run) runs.push_back(*run);
    if (runs.empty()) continue;
    // The fewest channels taken at the first rate that serves the most.
    const std::uint32_t probe_rate = runs.front().first;
    std::uint16_t fewest = max_channels;
    if (accepts(1, format, probe_rate)) {
      fewest = 1;
    } else {
      // Halving relies on every count above an accepted one being accepted too. With max_channels
      // 8 and 6 the fewest taken, it tries 4 (refused), 6 (taken) and 5 (refused), and ends with
      // hi at 6.
      std::uint16_t lo = 1, hi = max_channels;  // lo refused, hi taken
      while (hi - lo > 1) {
        const auto mid = static_cast<std::uint16_t>(lo + (hi - lo) / 2);
        (accepts(mid, format, probe_rate) ? hi : lo) = mid;
      }
      fewest = hi;
    }
    // Larger counts come first, each paired with every run, although counts below the maximum were
    // tried at probe_rate alone. `fewest` is at least 1, so the unsigned counter cannot wrap.
    for (std::uint32_t channels = max_channels; channels >= fewest; --channels)
      for (const auto& [lo, hi] : runs)
        out.push_back(SupportedAudioConfig{static_cast<std::uint16_t>(channels), lo, hi, std::nullopt, format});
  }
  return out;
}

// Doubled braces print as single ones: 2 channels at 48000 with a fixed buffer of 512 give
// "StreamConfig { channels: 2, sample_rate: 48000, buffer_size: Fixed(512) }".
std::string debug_form(const StreamConfig& config) {
  return fmt::format("StreamConfig {{ channels: {}, sample_rate: {}, buffer_size: {} }}", config.channels,
                     config.sample_rate,
                     config.fixed_buffer ? fmt::format("Fixed({})", *config.fixed_buffer) : std::string("Default"));
}

// Lets a setting that holds the long name, in any ASCII case, match a system called "JACK"; other
// names pass through unchanged.
std::string current_audio_system_name(const std::string& name) {
  return equals_ignoring_ascii_case(name, "JACK Audio Connection Kit") ? std::string("JACK") : name;
}

SystemId select_audio_system(DeviceLayer& layer, const std::optional<std::string>& name) {
  if (!name) return layer.default_system();
  const std::string current = current_audio_system_name(*name);
  for (SystemId s : layer.systems())
    if (equals_ignoring_ascii_case(layer.system_name(s), current)) return s;
  // Quotes the name as it was configured, not the form it was mapped to.
  platform::log_warn(kDevicesLogTarget, fmt::format("audio system `{}` is not available; using the default", *name));
  return layer.default_system();
}

// Unlike system names, device names must match exactly, case included, and the first of several
// equal names wins. A failed listing is treated like a missing name: it warns and falls back. The
// result is still empty when the system has no default device.
std::optional<DeviceId> select_audio_device(DeviceLayer& layer, SystemId system, const std::optional<std::string>& name,
                                            Direction direction) {
  if (name) {
    if (const auto devices = layer.devices(system, direction)) {
      for (DeviceId d : *devices) {
        const auto device_name = audio_device_name(layer, d);
        if (device_name && *device_name == *name) return d;
      }
    }
    platform::log_warn(kDevicesLogTarget, fmt::format("audio device `{}` is not available; using the default", *name));
  }
  return layer.default_device(system, direction);
}

std::optional<std::string> audio_device_name(DeviceLayer& layer, DeviceId device) {
  auto name = layer.device_name(device);
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<AudioDeviceInfo> describe_audio_device(DeviceLayer& layer, DeviceId device,
                                                     const std::optional<std::string>& default_name,
                                                     Direction direction) {
  auto name = audio_device_name(layer, device);
  if (!name) return std::nullopt;
  std::vector<SupportedAudioConfig> configs;
  // A device lacking this direction is still described, just without configs, whereas a failed
  // config query drops the device altogether.
  if (layer.has_direction(device, direction)) {
    auto listed = layer.supported_configs(device, direction);
    if (!listed) return std::nullopt;
    configs = std::move(*listed);
  }
  return describe_audio_device(std::move(*name), default_name, configs);
}

AudioSystemInfo describe_audio_system(DeviceLayer& layer, SystemId system) {
  AudioSystemInfo info;
  info.outputs = describe_devices(layer, system, Direction::Output);
  info.inputs = describe_devices(layer, system, Direction::Input);
  info.name = layer.system_name(system);
  info.is_default = system == layer.default_system();
  return info;
}

std::vector<AudioSystemInfo> list_audio_devices(DeviceLayer& layer) {
  std::vector<AudioSystemInfo> out;
  layer.announce_listing();
  // A system whose devices cannot be listed keeps its entry, with empty lists.
  for (SystemId s : layer.systems()) out.push_back(describe_audio_system(layer, s));
  return out;
}

std::vector<AudioSystemInfo> list_audio_devices() { return list_audio_devices(*system_layer()); }

}  // namespace ostrel::playback
