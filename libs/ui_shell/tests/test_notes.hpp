#pragma once
// Notes for the piano-roll and culling tests.
#include <cstdint>

#include "ostrel/model/session.hpp"

namespace ostrel::ui_shell::test {

inline model::Note note(int pitch, std::int64_t start, std::int64_t length, int velocity = 100) {
  model::Note n;
  n.pitch = static_cast<std::uint8_t>(pitch);
  n.start = start;
  n.length = length;
  n.velocity = static_cast<std::uint8_t>(velocity);
  return n;
}

}  // namespace ostrel::ui_shell::test
