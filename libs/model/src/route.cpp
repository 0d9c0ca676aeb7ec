/*
 * Converts route kinds to their names and back through one shared table.
 */
#include "ostrel/model/route.hpp"

#include <array>

namespace ostrel::model {

namespace {
// Entries stand in the order of the enumerator values, because both functions convert by index.
constexpr std::array<std::string_view, 4> kNames{"None", "Main", "Bus", "Hardware"};
}

std::string_view route_kind_name(Route::Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<Route::Kind> route_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Route::Kind>(i);
  return std::nullopt;
}

}  // namespace ostrel::model
