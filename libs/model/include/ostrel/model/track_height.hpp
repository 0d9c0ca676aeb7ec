// Row height of a track in the Edit window: seven named heights, or a
// number of pixels (Custom, Fit).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::model {

// Custom and Fit carry a height in pixels; the named heights ignore
// `pixels_value` (also in equality).
struct TrackHeight {
  enum class Kind : std::uint8_t { Custom = 0, Micro = 1, Mini = 2, Small = 3, Medium = 4, Large = 5, Jumbo = 6, Extreme = 7, Fit = 8 };

  Kind kind = Kind::Medium;
  std::uint16_t pixels_value = 0;

  constexpr TrackHeight() = default;
  constexpr TrackHeight(Kind k, std::uint16_t px = 0) : kind(k), pixels_value(px) {}  // NOLINT
  static constexpr TrackHeight custom(std::uint16_t px) { return {Kind::Custom, px}; }
  static constexpr TrackHeight fit(std::uint16_t px) { return {Kind::Fit, px}; }

  constexpr bool has_payload() const { return kind == Kind::Custom || kind == Kind::Fit; }

  // Row height in pixels: Custom limited to 16..440, Fit at least 16.
  float pixels() const;
  // One of the seven named heights, ASCII letters in any case.
  static std::optional<TrackHeight> parse(std::string_view text);

  friend constexpr bool operator==(const TrackHeight& a, const TrackHeight& b) {
    return a.kind == b.kind && (!a.has_payload() || a.pixels_value == b.pixels_value);
  }
};

// Variant name as written in files ("Custom", "Micro", ..., "Fit").
std::string_view track_height_name(TrackHeight::Kind kind);
std::optional<TrackHeight::Kind> track_height_kind_from_name(std::string_view name);

}  // namespace ostrel::model
