/*
 * Works out a window's new size and updates the caller's memory of its earlier one, which must
 * persist between calls.
 */
#include "grown_size.hpp"

#include <algorithm>

namespace ostrel::app {

std::optional<std::array<int, 2>> size_for_new_minimum(GrownSize& memory, std::array<int, 2> size,
                                                       std::array<int, 2> minimum) {
  // Sized by the person since it was grown: that size is theirs.
  if (memory.before && size != memory.grown_to) memory.before.reset();
  if (!memory.before) {
    if (size[0] >= minimum[0] && size[1] >= minimum[1]) return std::nullopt;
    memory.before = size;
  }
  // Each side is taken separately: 800 x 600 remembered with minimum 1000 x 500 gives 1000 x 600.
  const std::array<int, 2> target{std::max((*memory.before)[0], minimum[0]), std::max((*memory.before)[1], minimum[1])};
  if (target == *memory.before) memory.before.reset();
  else memory.grown_to = target;
  if (target == size) return std::nullopt;
  return target;
}

}  // namespace ostrel::app
