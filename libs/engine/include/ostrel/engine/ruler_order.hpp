#pragma once
// The two display orders of the visible-ruler list of the edit state: the
// ten rulers of `view.ruler`, and the fifteen of the ruler set commands
// (second timecode and marker rulers), which place "markers" after "chords".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::engine {

// The position of a ruler among the ten of `view.ruler` (0..9), or none.
std::optional<std::uint64_t> ruler_order_key(std::string_view name);
// The position among the fifteen known rulers (0..14); any other name gets
// the largest 64-bit value.
std::uint64_t ruler_set_order_key(std::string_view name);

// Stable sorts of a ruler list: by `ruler_order_key` with unknown names
// first, and by `ruler_set_order_key` (unknown names last).
void sort_rulers_by_order_key(std::vector<std::string>& rulers);
void sort_rulers_by_set_order_key(std::vector<std::string>& rulers);

// The ten names of `view.ruler` and the fifteen known names, each in its order.
std::span<const std::string_view> ruler_order_names();
std::span<const std::string_view> ruler_set_order_names();

}  // namespace ostrel::engine
