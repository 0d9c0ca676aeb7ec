#pragma once
// Where a command sits in the registry, for the tests that check a group's
// rows and their order.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine {

// The registry index of the command `id`, or -1 when it is not registered.
inline std::ptrdiff_t index_of(std::string_view id) {
  const auto& r = registry();
  auto it = std::find_if(r.begin(), r.end(), [&](const CommandSpec& s) { return s.id == id; });
  return it == r.end() ? -1 : it - r.begin();
}

}  // namespace ostrel::engine
