#pragma once
// The list of the Scroll to Track dialog: the session's tracks whose names
// hold the typed text, the row the arrows move through, and the track that
// Enter picks. Pure functions on the UI thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/track.hpp"

namespace ostrel::ui_shell {

struct TrackPickerRow {
  std::uint64_t id = 0;
  std::string name;
  friend bool operator==(const TrackPickerRow&, const TrackPickerRow&) = default;
};

// The tracks, in session order, whose names contain `filter` regardless of
// case (surrounding blanks of the filter ignored; an empty filter keeps
// every track). Hidden tracks are listed too: scrolling to one selects it.
std::vector<TrackPickerRow> track_picker_rows(std::span<const model::Track> tracks, std::string_view filter);

// The track Enter or the confirm button picks: the highlighted one while it
// is listed, else the first row; none when nothing is listed.
std::optional<std::uint64_t> track_picker_choice(std::span<const TrackPickerRow> rows,
                                                 std::optional<std::uint64_t> highlighted);

// The highlight after this frame's Down and Up presses: one row per press
// from the current choice, held at the first and last rows.
std::optional<std::uint64_t> track_picker_step(std::span<const TrackPickerRow> rows,
                                               std::optional<std::uint64_t> highlighted, int down, int up);

}  // namespace ostrel::ui_shell
