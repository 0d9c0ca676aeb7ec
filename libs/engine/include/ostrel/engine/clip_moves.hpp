#pragma once
// Moving a set of clips by a time delta, optionally onto other tracks: the
// overwriting mover of Slip, Spot and the Grid modes, the Shuffle mover that
// closes up the source tracks and lands the clips on a clip edge, and the
// checks and grid snapping around them. Edit- and time-locked clips never
// move.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// (from track, to track) pairs; a track without a pair stays itself, and
// the first pair of a track wins.
using TrackMap = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The map for dropping the clips of `source`'s row onto `target`'s row, or
// none when a clip would land past the rows or on a track that can't hold it.
std::optional<TrackMap> check_clip_move_tracks(const model::Session& session, std::span<const std::uint64_t> clips,
                                               std::uint64_t source, std::uint64_t target);
// (destination, earliest start of the unlocked named clips going there), one
// entry per destination in order of first appearance.
std::vector<std::pair<std::uint64_t, std::int64_t>> find_clips_by_ids(const model::Session& session,
                                                                     std::span<const std::uint64_t> clips,
                                                                     const TrackMap& map);
// The delta that puts the clip's anchor (sync point, else start) on the grid
// line nearest to anchor + wanted; `relative` keeps its offset from the grid.
std::int64_t grid_move_delta(const model::Session& session, const model::Clip& clip, std::int64_t wanted,
                             bool relative);
// Moves the unlocked named clips by delta (never before 0), each covering
// what lies under its new place. Returns how many moved, or a refusal when a
// destination has no active playlist.
tl::expected<std::size_t, std::string> shift_clips_by(model::Session& session, std::span<const std::uint64_t> clips,
                                                      std::int64_t delta, const TrackMap& map);
// The Shuffle move: takes the clips out (the rest close up, automation
// travelling with them when the session says so) and lands each group on
// the clip edge of its destination nearest to where it was dragged.
tl::expected<std::size_t, std::string> move_clips_across_tracks(model::Session& session,
                                                                std::span<const std::uint64_t> clips,
                                                                std::int64_t delta, const TrackMap& map);

}  // namespace ostrel::engine
