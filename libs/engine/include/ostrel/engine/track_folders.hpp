#pragma once
// Folder tracks and their busses: keeping a folder's contents in one run
// directly below it, naming a folder's bus, finding which bus feeds a track,
// and where the members of a removed routing folder are routed instead.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/model/session.hpp"

namespace ostrel::engine {

// The bus of the track's input route; none for any other input and for a
// missing track.
std::optional<std::uint64_t> track_input_bus(const model::Session& session, std::uint64_t track);

// `base` when no bus other than `own` is named exactly so, else "{base} {n}"
// with the smallest n from 2 that no other bus carries (byte comparison).
// The name keeps kNameChars characters, a number included: the room comes
// from the end of `base`, short of its last `kept_end` bytes, which stay
// whole (an ASCII ending such as " Bus").
std::string unique_bus_name(std::span<const model::Bus> busses, std::string_view base,
                            std::optional<std::uint64_t> own, std::size_t kept_end = 0);

// The name of the bus that a folder track named `track_name` feeds:
// unique_bus_name of "{} Bus", keeping " Bus" whole, so the track name is
// cut to make room for " Bus" and its number.
std::string folder_bus_name(std::span<const model::Bus> busses, std::string_view track_name,
                            std::optional<std::uint64_t> own);

// Whether bus `bus` carries the automatic name of a track named
// `track_name`: folder_bus_name, not counting the bus itself.
// True when no bus has the id.
bool bus_keeps_default_name(std::span<const model::Bus> busses, std::string_view track_name, std::uint64_t bus);

// Moves the listed tracks, with everything nested in them, to the end of
// the folder's contents, keeping their order. The folder itself never moves.
void place_tracks_in_folder(model::Session& session, std::uint64_t folder, std::span<const std::uint64_t> ids);

// For a routing folder among the tracks being removed: its bus and the
// route its members take instead, the input bus of the nearest enclosing
// folder that stays, or Main. None for any other track.
std::optional<std::pair<std::uint64_t, model::Route>> member_route_after_folder_removal(
    const model::Session& session, std::span<const std::uint64_t> removed, std::uint64_t track);

}  // namespace ostrel::engine
