// Mix and edit groups of tracks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/model/color.hpp"

namespace ostrel::model {

// Fields in the order of the session file.
struct Group {
  std::uint64_t id = 0;
  std::string name{};
  // One Unicode character, as a code point.
  char32_t letter = U'A';
  // Ids of the member tracks.
  std::vector<std::uint64_t> members{};
  bool edit = false;
  bool mix = false;
  bool active = false;
  Rgb color{};
  std::vector<std::string> attributes{};

  friend bool operator==(const Group&, const Group&) = default;
};

}  // namespace ostrel::model
