// Names of sample formats and the description of a device from its ranges.
#include "ostrel/playback/audio_config.hpp"

#include <algorithm>

namespace ostrel::playback {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  // Reached only by a value outside the enumerators above; with no default label, a compiler can
  // still warn when a new enumerator lacks its case.
  return "?";
}

// Lower-case names exist just for the three formats is_stream_format accepts, so the two lists
// must change together; others keep their upper-case name.
std::string_view stream_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I16: return "i16";
    default: return sample_format_name(format);
  }
}

bool is_stream_format(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I32 || format == SampleFormat::I16;
}

// A missing bound does not restrict, and present bounds are inclusive: with buffer_min 256 and no
// buffer_max, a choice of 128 is dropped and 256 kept.
std::vector<std::uint32_t> AudioDeviceInfo::buffer_sizes() const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : BUFFER_SIZE_CHOICES)
    if ((!buffer_min || n >= *buffer_min) && (!buffer_max || n <= *buffer_max)) out.push_back(n);
  return out;
}

AudioDeviceInfo describe_audio_device(std::string name, const std::optional<std::string>& default_name,
                                      std::span<const SupportedAudioConfig> configs) {
  AudioDeviceInfo info;
  // Compared before the move below, which leaves `name` unspecified.
  info.is_default = default_name && *default_name == name;
  info.name = std::move(name);
  std::vector<SupportedAudioConfig> counted;
  for (const auto& c : configs)
    if (is_stream_format(c.format)) counted.push_back(c);
  for (const auto& c : counted) info.max_channels = std::max(info.max_channels, c.channels);
  for (std::uint32_t rate : STANDARD_SAMPLE_RATES) {
    // One config must hold the rate by itself: ranges 44100 to 44100 and 96000 to 96000 do not
    // offer 48000.
    const bool held = std::any_of(counted.begin(), counted.end(), [&](const SupportedAudioConfig& c) {
      return c.min_rate <= rate && rate <= c.max_rate;
    });
    if (held) info.sample_rates.push_back(rate);
  }
  // The bounds become the widest span over the counted configs: 64 to 512 and 256 to 2048 give 64
  // to 2048. Configs without a range leave them untouched.
  for (const auto& c : counted) {
    if (!c.buffer_range) continue;
    const auto [lo, hi] = *c.buffer_range;
    info.buffer_min = info.buffer_min ? std::min(*info.buffer_min, lo) : lo;
    info.buffer_max = info.buffer_max ? std::max(*info.buffer_max, hi) : hi;
  }
  return info;
}

}  // namespace ostrel::playback
