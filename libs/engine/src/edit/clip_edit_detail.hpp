#pragma once
// Small rules that every clip-edit primitive shares.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ostrel/model/session.hpp"
#include "ostrel/platform/saturating.hpp"

namespace ostrel::engine::detail {

using platform::sat_add;
using platform::sat_sub;

// Lengths stay within 1 .. 2^40 and cut positions within -2^40 .. 2^40.
inline constexpr std::int64_t kLimit = 1099511627776;
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

inline model::Playlist* active_playlist(model::Session& s, std::uint64_t track) {
  model::Track* t = s.track_by_id(track);
  return t ? t->active() : nullptr;
}

inline const model::Playlist* active_playlist(const model::Session& s, std::uint64_t track) {
  const model::Track* t = s.track_by_id(track);
  return t ? t->active() : nullptr;
}

inline bool is_locked(const model::Clip& c) { return c.edit_locked || c.time_locked; }

// The stretch a clip plays at: not a positive finite number, or within 1e-9
// of 1, counts as exactly 1.
inline double effective_stretch(double stretch) {
  if (!(std::isfinite(stretch) && stretch > 0.0)) return 1.0;
  return std::fabs(stretch - 1.0) < 1e-9 ? 1.0 : stretch;
}

// Stable by time; of points sharing a time the first one stays.
inline void sort_points_keep_first(std::vector<model::AutomationPoint>& points) {
  std::stable_sort(points.begin(), points.end(),
                   [](const model::AutomationPoint& a, const model::AutomationPoint& b) { return a.at < b.at; });
  points.erase(
      std::unique(points.begin(), points.end(),
                  [](const model::AutomationPoint& a, const model::AutomationPoint& b) { return a.at == b.at; }),
      points.end());
}

}  // namespace ostrel::engine::detail
