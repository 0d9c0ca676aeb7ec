#pragma once
// The Spot dialog: places clips at a typed time instead of a drag.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/timebase/time_format.hpp"

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

enum class SpotKind : std::uint8_t { MoveClips = 0, MoveClipsToTrack = 1, TrimEdge = 2, PlaceSource = 3 };

struct SpotDialog {
  // Where the first clip's audio was recorded (move kinds with a stamped
  // source only).
  std::optional<std::int64_t> recorded_at;
  SpotKind kind = SpotKind::MoveClips;
  // MoveClipsToTrack: the destination track; TrimEdge: the clip;
  // PlaceSource: the source.
  std::uint64_t target = 0;
  std::vector<std::uint64_t> clips;  // move kinds, in the caller's order
  bool trim_start = false;           // TrimEdge: false trims the end
  std::uint64_t place_track = 0;     // PlaceSource
  // The Start, Sync Point and End editors' texts.
  std::array<std::string, 3> field_texts;
  std::int64_t start = 0;
  std::int64_t length = 0;
  // The sync point's distance from the start.
  std::int64_t sync_offset = 0;
  bool refresh = true;  // the body fills its texts from start and length
  // Set on opening: the first editable field takes the keys, text selected.
  bool focus_first = true;
  timebase::TimeFormat time_format = timebase::TimeFormat::MinSecs;
};

// A pending move (or a click in Spot mode: MoveClips, track 0, offset 0).
std::optional<SpotDialog> spot_dialog_for_clips(const model::Session& session, const std::vector<std::uint64_t>& ids,
                                                SpotKind kind, std::uint64_t track, std::int64_t offset);
// A whole audio file of the session placed on `track` at `position` (a
// clip-list drop); none when the session holds no such file.
std::optional<SpotDialog> spot_dialog_for_source(const model::Session& session, std::uint64_t source,
                                                 std::uint64_t track, std::int64_t position);
std::optional<SpotDialog> spot_dialog_for_trim(const model::Session& session, std::uint64_t clip, bool trim_start,
                                               std::int64_t position);
// The command the confirm button runs, or none when there is nothing to do.
std::optional<std::pair<std::string, nlohmann::json>> spot_command(const SpotDialog& dialog,
                                                                   const model::Session& session);

}  // namespace ostrel::ui_shell
