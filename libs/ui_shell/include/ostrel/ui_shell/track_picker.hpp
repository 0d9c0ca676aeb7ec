#pragma once
// The list of the Scroll to Track dialog: the session's tracks whose names
// hold the typed text, the row the arrows move through, and the track that
// Enter picks. Pure functions on the UI thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/model/track.hpp"

namespace ostrel::ui_shell {

// A listed track: its id and its place in the session's track list (the
// name is read from there when drawn, not copied).
struct TrackPickerRow {
  std::uint64_t id = 0;
  std::size_t index = 0;
  friend bool operator==(const TrackPickerRow&, const TrackPickerRow&) = default;
};

// The tracks, in session order, whose names contain `filter` regardless of
// case (surrounding blanks of the filter ignored; an empty filter keeps
// every track). Hidden tracks are listed too: scrolling to one selects it.
std::vector<TrackPickerRow> track_picker_rows(std::span<const model::Track> tracks, std::string_view filter);

// The dialog's rows and the width of the widest track name (over every
// track, so the dialog keeps its size while the filter changes), kept from
// frame to frame with what they were worked out from.
struct TrackPickerList {
  std::vector<TrackPickerRow> rows;
  float widest = 0.0f;
  std::string filter;
  bool filled = false;
  std::uint64_t revision = 0;  // the session's
  std::size_t track_count = 0;
  float font_size = 0.0f;
};
// The width of a name as drawn.
using TextWidth = std::function<float(std::string_view)>;
// Brings `list` up to date: the rows again when the filter or the session
// (`revision`) changed, the widest name again when the session or the font
// size changed; nothing while all stay the same. True when anything was
// worked out again.
bool refresh_track_picker_list(TrackPickerList& list, std::span<const model::Track> tracks, std::string_view filter,
                               std::uint64_t revision, float font_size, const TextWidth& width);

// The track Enter or the confirm button picks: the highlighted one while it
// is listed, else the first row; none when nothing is listed.
std::optional<std::uint64_t> track_picker_choice(std::span<const TrackPickerRow> rows,
                                                 std::optional<std::uint64_t> highlighted);

// The highlight after this frame's Down and Up presses: one row per press
// from the current choice, held at the first and last rows.
std::optional<std::uint64_t> track_picker_step(std::span<const TrackPickerRow> rows,
                                               std::optional<std::uint64_t> highlighted, int down, int up);

}  // namespace ostrel::ui_shell
