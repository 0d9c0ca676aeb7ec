// The refusals of files beyond kMaxReadChannels, kMaxReadSampleRate and
// kDecodeSampleLimit, worded alike by every reader; `what` names the file
// ("WAV", "AIFF", "the file").
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "ostrel/audio_io/audio_error.hpp"
#include "ostrel/audio_io/records.hpp"

namespace ostrel::audio_io::detail {

inline AudioError too_many_channels(std::string_view what, std::uint64_t channels) {
  return AudioError::unsupported(
      fmt::format("{} declares {} channels; at most {} are supported", what, channels, kMaxReadChannels));
}

inline AudioError rate_too_high(std::string_view what, std::uint64_t rate) {
  return AudioError::unsupported(fmt::format("{} declares a sample rate of {} Hz; at most {} Hz is supported", what,
                                             rate, kMaxReadSampleRate));
}

// More samples than one decode may hold: what a file declares, or what a
// decode has reached when it passes the limit.
inline AudioError too_many_samples(std::uint64_t samples) {
  return AudioError::too_large(
      fmt::format("{} samples exceeds the {}-sample decode limit", samples, kDecodeSampleLimit));
}

}  // namespace ostrel::audio_io::detail
