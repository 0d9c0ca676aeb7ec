#pragma once
// A native window that a larger interface scale grew to its new minimum
// size goes back to the size it had once a smaller scale lets it, unless
// the person sized it in between.
#include <array>
#include <optional>

namespace ostrel::app {

// What a window remembers of being grown, in window pixels.
struct GrownSize {
  std::optional<std::array<int, 2>> before;  // its size before it was grown
  std::array<int, 2> grown_to{};             // the size it was given
};

// The size to give a window of `size` when its minimum becomes `minimum`
// (none: leave it as it is). A window smaller than the minimum grows to it
// and remembers its size; a grown window still at the size it was given
// goes back towards the remembered size as far as the minimum allows.
std::optional<std::array<int, 2>> size_for_new_minimum(GrownSize& memory, std::array<int, 2> size,
                                                       std::array<int, 2> minimum);

}  // namespace ostrel::app
