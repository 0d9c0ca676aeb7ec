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
// Removes [start, end) from the track; the removed pieces come back with
// starts relative to `start`. (Closing the gap afterwards is shuffle
// editing's ripple, which its own primitives add.)
std::vector<model::Clip> clear_range(model::Session& session, std::uint64_t track, std::int64_t start,
                                     std::int64_t end);
void place_clip(model::Session& session, std::uint64_t track, model::Clip clip);
// New ids of the pasted copies, or the refusal text. Making room first
// (shuffle editing) is refused until the ripple primitives exist.
tl::expected<std::vector<std::uint64_t>, std::string> paste_clips(model::Session& session, std::uint64_t track,
                                                                  std::int64_t offset,
                                                                  std::span<const model::Clip> clips,
                                                                  std::int64_t length, bool make_room);
void ticks_to_seconds(model::Clip& clip, std::int64_t old_start, const timebase::TempoMap& map,
                      std::uint32_t sample_rate);

}  // namespace ostrel::engine
