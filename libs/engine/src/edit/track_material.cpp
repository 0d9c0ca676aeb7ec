/*
 * Finds where the last clip of a track's active playlist ends, giving 0 for a missing track,
 * playlist or clips.
 */
#include "ostrel/engine/track_material.hpp"

#include <algorithm>

namespace ostrel::engine {

std::int64_t track_material_end(const model::Session& session, std::uint64_t track) {
  const model::Track* t = session.track_by_id(track);
  const model::Playlist* p = t ? t->active() : nullptr;
  std::int64_t end = 0;
  if (!p) return end;
  for (const auto& c : p->clips) end = std::max(end, c.end());
  return end;
}

}  // namespace ostrel::engine
