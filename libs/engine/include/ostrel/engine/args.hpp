#pragma once
// How every command handler reads its parameters: tracks, clips, positions
// and ranges, falling back on the session's selection, with shared errors.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"

namespace ostrel::model {
struct Session;
}

namespace ostrel::engine {

class Engine;
using Json = nlohmann::json;

// Positions from parameters are kept within plus or minus 2^40 samples.
inline constexpr std::int64_t kPositionLimit = 1099511627776;

bool param_bool_or(const Json& params, std::string_view key, bool fallback);
std::int64_t param_i64_or(const Json& params, std::string_view key, std::int64_t fallback);
std::optional<std::string_view> param_str(const Json& params, std::string_view key);

tl::expected<std::optional<std::uint64_t>, CommandError> resolve_track_arg(const Engine& engine,
                                                                           std::string_view command,
                                                                           const Json& params, std::string_view key);
// `tracks` (an array of ids or names), else `track`, else the selected
// tracks in session order; a `tracks` that is neither an array nor null fails.
tl::expected<std::vector<std::uint64_t>, CommandError> resolve_tracks_or_selection(const Engine& engine,
                                                                                   std::string_view command,
                                                                                   const Json& params);
tl::expected<std::vector<std::uint64_t>, CommandError> resolve_tracks_arg(const Engine& engine,
                                                                          std::string_view command,
                                                                          const Json& params);
// What a clip list does with an id that names no clip of the session: the
// clip commands pass it over, so that their counts count only clips; the
// clip-effect clipboard commands work on the keys of any id.
enum class UnknownClipIds : std::uint8_t { Skip, Keep };

// The ids of an array `clips`; none when the key is absent or null. Anything
// but an array of ids fails ("`clips` must be an array of clip ids").
tl::expected<std::optional<std::vector<std::uint64_t>>, CommandError> clip_list_param(
    std::string_view command, const model::Session& session, const Json& params,
    UnknownClipIds unknown = UnknownClipIds::Skip);
// `clips`, else `clip`, else the selected clips, else the clips under the
// edit selection on the selected tracks, in order, repeats kept. A `clips`
// or `clip` of a type that names no clip fails rather than falling back.
tl::expected<std::vector<std::uint64_t>, CommandError> resolve_clips_arg(const Engine& engine,
                                                                         std::string_view command,
                                                                         const Json& params,
                                                                         UnknownClipIds unknown = UnknownClipIds::Skip);
// The clips a command acts on when it names none: the selected clips, else
// the clips under the edit selection on the selected tracks.
std::vector<std::uint64_t> selected_clip_ids(const model::Session& session);

tl::expected<std::optional<std::int64_t>, CommandError> parse_position_arg(const Engine& engine,
                                                                           std::string_view command,
                                                                           const Json& params, std::string_view key);
tl::expected<std::pair<std::int64_t, std::int64_t>, CommandError> parse_range_args(const Engine& engine,
                                                                                   std::string_view command,
                                                                                   const Json& params);

// A note length in ticks (960 per quarter) from "1/8", "1/16t", ... or a
// number of ticks; anything unusable gives `fallback`.
std::int64_t note_length_param(const Json* value, std::int64_t fallback);

// A float rounded half away from zero and saturated; NaN gives 0.
std::int64_t saturating_round(double v);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace ostrel::engine
