#pragma once
// The parts of a track preset file that are applied to tracks: its mixer
// strip and its instrument, read with the session file's record readers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_error.hpp"
#include "ostrel/model/mixer.hpp"
#include "ostrel/model/session.hpp"
#include "ostrel/model/track.hpp"

namespace ostrel::engine {

using Json = nlohmann::json;

inline constexpr std::string_view kTrackPresetFormat = "ostrel-track-preset";

struct TrackPreset {
  // Sanitised: ten insert and ten send slots, levels and pans in range.
  model::Mixer mixer{};
  // None when the preset has no readable instrument.
  std::optional<model::Insert> instrument{};
  // Texts for the engine's notices (what was changed on reading).
  std::vector<std::string> notices{};
};

// The preset file's value for `track` of `session`: `format`, `version` 1,
// `name`, `kind`, `width`, `color`, `mixer`, `instrument`, `elastic`,
// `comments`, and `busses`: {id, name} of every bus of the session that a
// send of the track feeds, in the session's bus order, so that the sends can
// find their busses by name in another session (bus ids are not portable).
Json track_preset_value(const model::Track& track, const model::Session& session);

// Reads a parsed preset file. `path` is the file as the user named it and
// prefixes every message. Refused with "{path}: not a Ostrel track preset"
// unless `format` is exactly the preset tag, and with "{path}: {reader's
// error}" when `mixer` does not read; an unreadable instrument counts as
// none. An instrument's sampler source belongs to the session the preset
// was saved from, so it is kept only when `session` has a source with that
// id, else cleared with a notice.
// When the file has a `busses` list, each send that feeds a bus is pointed
// at the bus of `session` with the listed name (ASCII case-insensitive);
// a send whose bus is not listed or not here is emptied, with a notice. A
// file without the list keeps its bus ids as they are. A `busses` member that
// is not a list of {id, name} is refused with "{path}: invalid `busses`".
tl::expected<TrackPreset, CommandError> read_track_preset(const Json& preset, std::string_view path,
                                                          const model::Session& session);

// Gives `track` a copy of the preset's mixer, keeping its own input, output,
// VCA, record arm and, when the preset has another number of pan values,
// its pan; instrument tracks also take the preset's instrument.
void apply_track_preset(model::Track& track, const TrackPreset& preset);

}  // namespace ostrel::engine
