// Memory locations: named, numbered places on the timeline (a marker, a
// stored selection, or a location without a position).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/model/color.hpp"

namespace ostrel::model {

// Written as the variant name.
enum class MarkerKind : std::uint8_t { Marker = 0, Selection = 1, None = 2 };

std::string_view marker_kind_name(MarkerKind kind);
// The variant named exactly by `name`, if any.
std::optional<MarkerKind> marker_kind_from_name(std::string_view name);

// Fields in the order of the session file.
struct MemoryLocation {
  std::uint64_t id = 0;
  // Recall number; a new location takes the highest number in use plus 1.
  std::uint32_t number = 0;
  std::string name{};
  MarkerKind kind = MarkerKind::Marker;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string comments{};
  std::optional<Rgb> color{};
  // Marker ruler 1..5 of the edit window.
  std::uint8_t ruler = 1;
  // The track the location belongs to; none for the whole session.
  std::optional<std::uint64_t> track{};

  friend bool operator==(const MemoryLocation&, const MemoryLocation&) = default;
};

}  // namespace ostrel::model
