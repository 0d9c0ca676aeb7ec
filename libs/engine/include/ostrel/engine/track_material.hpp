#pragma once
// Where a track's material ends: the last clip end on its active playlist.
#include <cstdint>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// The largest clip end on the track's active playlist; 0 without clips or
// without such a track.
std::int64_t track_material_end(const model::Session& session, std::uint64_t track);

}  // namespace ostrel::engine
