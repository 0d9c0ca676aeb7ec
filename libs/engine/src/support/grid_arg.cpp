/*
 * Turns a JSON command argument into a grid value, either by moving the current one a number of
 * steps or by reading a new one from text or an object. An integer `step` wins over everything
 * else; failing that, `value` is read, and if neither key is present the top-level object is read
 * in its place. Numbers outside the accepted range are clamped, while input that cannot be
 * understood gives nullopt. No state is kept between calls.
 */
#include "ostrel/engine/grid_arg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ostrel/timebase/text.hpp"

namespace ostrel::engine {

namespace {

using timebase::GridValue;
using timebase::NoteValue;

// Bounds the loop in stepped, so a huge step count costs at most 16 resizes.
constexpr std::uint64_t kMaxSteps = 16;

// A JSON integer that fits a signed 64-bit value; floats do not count.
std::optional<std::int64_t> json_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

GridValue stepped(GridValue value, std::int64_t n) {
  // Negating after the cast to unsigned keeps the smallest int64 well defined: -2^63 becomes 2^63,
  // which is then capped. A step of -3 calls resize(false) three times; 0 returns the value
  // unchanged.
  std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  magnitude = std::min(magnitude, kMaxSteps);
  for (std::uint64_t i = 0; i < magnitude; ++i) value = value.resize(n > 0);
  return value;
}

std::optional<GridValue> from_object(const Json& value) {
  // The first usable key wins. A `frames` of 1.5 is no integer, so `samples` is still tried after
  // it.
  if (auto it = value.find("seconds"); it != value.end() && it->is_number()) {
    double s = it->get<double>();
    if (!std::isfinite(s)) return std::nullopt;
    return GridValue::seconds_value(std::clamp(s, 0.00001, 3600.0));
  }
  if (auto it = value.find("frames"); it != value.end()) {
    if (auto n = json_i64(*it)) return GridValue::frames(std::clamp<std::int64_t>(*n, 1, 100000));
  }
  if (auto it = value.find("samples"); it != value.end()) {
    if (auto n = json_i64(*it)) return GridValue::samples(std::clamp<std::int64_t>(*n, 1, 4294967295));
  }
  return std::nullopt;
}

std::optional<GridValue> from_text(std::string_view raw) {
  std::string text(timebase::trim_unicode_whitespace(raw));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Only the last character decides the modifier: "1/8T" and "1/8 triplet" both end in "t" and
  // leave the name "1/8", while "1/4." is dotted. The two cannot combine.
  bool triplet = !text.empty() && text.back() == 't';
  bool dotted = !triplet && !text.empty() && text.back() == '.';
  // The name runs to the first "t", "." or other character.
  std::size_t end = 0;
  while (end < text.size()) {
    char c = text[end];
    bool letter = c >= 'a' && c <= 'z' && c != 't';
    if (!(letter || (c >= '0' && c <= '9') || c == '/' || c == ' ')) break;
    ++end;
  }
  while (end > 0 && text[end - 1] == ' ') --end;
  std::string_view name(text.data(), end);
  std::optional<NoteValue> note;
  if (name == "1" || name == "bar" || name == "1/1" || name == "1 bar") note = NoteValue::Bar;
  else if (name == "1/2") note = NoteValue::Half;
  else if (name == "1/4") note = NoteValue::Quarter;
  else if (name == "1/8") note = NoteValue::Eighth;
  else if (name == "1/16") note = NoteValue::Sixteenth;
  else if (name == "1/32") note = NoteValue::ThirtySecond;
  else if (name == "1/64") note = NoteValue::SixtyFourth;
  if (!note) return std::nullopt;
  return GridValue::note_value(*note, dotted, triplet);
}

}  // namespace

std::optional<GridValue> parse_grid_value(const Json& params, const GridValue& current) {
  if (!params.is_object()) return std::nullopt;
  if (auto it = params.find("step"); it != params.end()) {
    // A `step` that is not an integer falls through to `value`, if there is one.
    if (auto n = json_i64(*it)) return stepped(current, *n);
  }
  auto it = params.find("value");
  // The toolbar's menus send their time values at the top level
  // ({"seconds": 0.01}, {"frames": 1}); read as inside `value`.
  if (it == params.end()) return params.contains("step") ? std::nullopt : from_object(params);
  if (it->is_object()) return from_object(*it);
  if (it->is_string()) return from_text(it->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace ostrel::engine
