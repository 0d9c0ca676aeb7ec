#pragma once
// The clip-edit primitives every editing command stands on. Each works on the
// active playlist of one track of a session the command holds for writing;
// a missing track or playlist makes them do nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// Tick position (960 per quarter) of a sample position under the map.
std::int64_t ticks_at(const timebase::TempoMap& map, std::uint32_t sample_rate, std::int64_t sample);

std::vector<model::Clip> copy_range(const model::Session& session, std::uint64_t track, std::int64_t start,
                                    std::int64_t end);
std::optional<std::pair<model::Clip, model::Clip>> split_clip(const model::Clip& clip, std::int64_t at,
                                                              std::uint64_t new_id, const timebase::TempoMap& map,
                                                              std::uint32_t sample_rate);
std::size_t split_clips_at(model::Session& session, std::uint64_t track, std::int64_t at);
// Cuts the track's clips at every position in one pass, with the same pieces
// and ids as cutting at each position in ascending order; returns the cuts.
std::size_t split_clips_at_positions(model::Session& session, std::uint64_t track,
                                     std::span<const std::int64_t> positions);
// Removes [start, end) from the track; the removed pieces come back with
// starts relative to `start`. With `ripple` the later clips (and, when the
// session says so, the automation) close the gap up to the first locked clip.
std::vector<model::Clip> clear_range(model::Session& session, std::uint64_t track, std::int64_t start,
                                     std::int64_t end, bool ripple = false);
void place_clip(model::Session& session, std::uint64_t track, model::Clip clip);
// New ids of the pasted copies, or the refusal text of making room. Each
// copy takes over the clip effects of the clip it was copied from unless
// `carry_effects` is false (clips from another session).
tl::expected<std::vector<std::uint64_t>, std::string> paste_clips(model::Session& session, std::uint64_t track,
                                                                  std::int64_t offset,
                                                                  std::span<const model::Clip> clips,
                                                                  std::int64_t length, bool make_room,
                                                                  bool carry_effects = true);
// Gives clip `to` the clip-effect settings and bypass of clip `from`
// (replacing its own), so a piece or copy plays like its original.
void copy_clip_effects(model::EditState& edit, std::uint64_t from, std::uint64_t to);
void ticks_to_seconds(model::Clip& clip, std::int64_t old_start, const timebase::TempoMap& map,
                      std::uint32_t sample_rate);

}  // namespace ostrel::engine
