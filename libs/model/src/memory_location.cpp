/*
 * Converts marker kinds to and from their exact, case-sensitive names through one table whose
 * order must match the enum; an unknown name gives an empty optional.
 */
#include "ostrel/model/memory_location.hpp"

#include <array>

namespace ostrel::model {

namespace {
constexpr std::array<std::string_view, 3> kNames{"Marker", "Selection", "None"};
}

std::string_view marker_kind_name(MarkerKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<MarkerKind> marker_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<MarkerKind>(i);
  return std::nullopt;
}

}  // namespace ostrel::model
