// Internal mix buses and named hardware output paths of a session.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/model/channel_format.hpp"

namespace ostrel::model {

struct Bus {
  std::uint64_t id = 0;
  std::string name{};
  ChannelFormat format{};

  friend bool operator==(const Bus&, const Bus&) = default;
};

// Consecutive device output channels; the format gives their count.
struct OutputPath {
  std::string name{};
  // Zero-based index of the first device channel.
  std::uint16_t first_channel = 0;
  ChannelFormat format{};

  friend bool operator==(const OutputPath&, const OutputPath&) = default;
};

}  // namespace ostrel::model
