#pragma once
// Looks up the session's flag and value options by a key built in a
// caller-owned string: with capacity reserved the look-up never allocates,
// so the audio thread can use it.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/model/edit_state.hpp"

namespace ostrel::mix {

// Room every key of the mixer fits in ("clip_fx.bypass." and a 64-bit id is
// the longest, 35 bytes).
inline constexpr std::size_t kOptionKeyCapacity = 64;

inline bool has_flag(const model::EditState& edit, std::string_view key, std::string& scratch) {
  scratch.assign(key);
  return edit.flags.find(scratch) != edit.flags.end();
}

// The value of a key when present (finite or not).
inline std::optional<double> option_value(const model::EditState& edit, std::string_view key, std::string& scratch) {
  scratch.assign(key);
  const auto it = edit.values.find(scratch);
  if (it == edit.values.end()) return std::nullopt;
  return it->second;
}

// A finite value of a key, or the fallback.
inline double finite_option(const model::EditState& edit, std::string_view key, double fallback,
                            std::string& scratch) {
  const auto v = option_value(edit, key, scratch);
  return v && std::isfinite(*v) ? *v : fallback;
}

}  // namespace ostrel::mix
