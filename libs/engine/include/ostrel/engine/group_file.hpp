#pragma once
// A clip-group file (.osgrp): clips in lanes, one lane per source track,
// with the paths of the WAV files that hold their audio.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/clip.hpp"

namespace ostrel::engine {

inline constexpr std::string_view kGroupFileFormat = "ostrel.clipgroup";

// Fields in the file's key order.
struct GroupFile {
  // "ostrel.clipgroup" in files this program writes.
  std::string format{};
  // Written as 1; no reader looks at it.
  std::uint32_t version = 1;
  // The rate at which the clips' positions and lengths are counted.
  std::uint32_t sample_rate = 0;
  // Samples from the earliest clip start to the latest clip end.
  std::int64_t length = 0;
  std::vector<std::vector<model::Clip>> lanes{};
  // Source id -> WAV path relative to the group file's folder.
  std::map<std::uint64_t, std::string> audio{};

  friend bool operator==(const GroupFile&, const GroupFile&) = default;
};

}  // namespace ostrel::engine
