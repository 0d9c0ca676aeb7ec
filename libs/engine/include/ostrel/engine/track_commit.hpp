#pragma once
// Committing a track: its clips rendered through its inserts into a new
// audio file on a new audio track that replaces it in the mix.
#include <cstdint>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::engine {

class Engine;

// Samples over all channels and all tracks that one commit or bounce
// request may render: every target's render is held at once (it becomes the
// new tracks' audio), so the request as a whole stays within it.
inline constexpr std::uint64_t kCommitSampleBudget = 536870912;

// Checks a request before anything renders: each track's own render (its
// channels, a Mono track counting two, times its length) and the sum over
// all of them against kCommitSampleBudget. Tracks that commit nothing count
// nothing. Errors carry `track.commit`.
tl::expected<void, CommandError> check_commit_request(const Engine& engine, std::span<const std::uint64_t> tracks);

// Renders the track from 0 to two seconds past its last clip and adds an
// Audio track "{name}.cm" playing the result, with the track's fader, pan,
// surround position, routes, sends and the automation the render left out;
// the track itself is hidden and made inactive. None when there is nothing
// to commit (another kind of track, no clips). Errors carry `track.commit`.
tl::expected<std::optional<std::uint64_t>, CommandError> commit_track_render(Engine& engine, std::uint64_t track);

}  // namespace ostrel::engine
