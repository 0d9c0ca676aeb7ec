// A colour of the session: red, green and blue as 8-bit values.
#pragma once

#include <cstdint>

namespace ostrel::model {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

}  // namespace ostrel::model
