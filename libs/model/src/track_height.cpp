/*
 * Converts track heights between kinds, stored names, user text and pixels, using one table whose
 * row order must follow TrackHeight::Kind. Custom and Fit take their pixels from the height object
 * instead of the table, and the parser does not accept them.
 */
#include "ostrel/model/track_height.hpp"

#include <algorithm>
#include <array>

#include "ostrel/model/text.hpp"

namespace ostrel::model {

namespace {

struct HeightInfo {
  std::string_view name;
  std::string_view parse_name;  // empty: not accepted by the parser
  float pixels;
};

constexpr std::array<HeightInfo, 9> kHeights{{
    {"Custom", "", 0.0f},
    {"Micro", "micro", 16.0f},
    {"Mini", "mini", 24.0f},
    {"Small", "small", 46.0f},
    {"Medium", "medium", 88.0f},
    {"Large", "large", 132.0f},
    {"Jumbo", "jumbo", 220.0f},
    {"Extreme", "extreme", 440.0f},
    {"Fit", "", 0.0f},
}};

}  // namespace

float TrackHeight::pixels() const {
  switch (kind) {
    // Held to the span of the fixed sizes: 5 gives 16 and 500 gives 440.
    case Kind::Custom: return static_cast<float>(std::clamp<std::uint16_t>(pixels_value, 16, 440));
    // Has a lower limit but no upper one, so 500 stays 500.
    case Kind::Fit: return static_cast<float>(std::max<std::uint16_t>(pixels_value, 16));
    default: return kHeights[static_cast<std::size_t>(kind)].pixels;
  }
}

std::optional<TrackHeight> TrackHeight::parse(std::string_view text) {
  for (std::size_t i = 0; i < kHeights.size(); ++i) {
    // Skipping empty parse names keeps empty text from matching Custom or Fit.
    if (!kHeights[i].parse_name.empty() && equals_ascii_ci(text, kHeights[i].parse_name))
      return TrackHeight(static_cast<Kind>(i));
  }
  return std::nullopt;
}

std::string_view track_height_name(TrackHeight::Kind kind) { return kHeights[static_cast<std::size_t>(kind)].name; }

std::optional<TrackHeight::Kind> track_height_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHeights.size(); ++i)
    if (kHeights[i].name == name) return static_cast<TrackHeight::Kind>(i);
  return std::nullopt;
}

}  // namespace ostrel::model
