#pragma once
// The Spot dialog's grid rows and the background import's progress box.
// The row list and texts are plain; the `_ui` and `area` functions draw in
// the toolkit's current frame.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/timebase/time_format.hpp"

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

struct SpotDialog;

// "Bars|Beats", "Min:Secs", "Timecode", "Feet+Frames", "Samples".
extern const std::array<std::string_view, 5> TIME_SCALE_LABELS;

enum class SpotRow : std::uint8_t { TimeScale, Start, SyncPoint, End, Duration, OriginalTimeStamp };
// The rows in order: no Sync Point when a clip edge is spotted, the
// Original Time Stamp only when the source carries one.
std::vector<SpotRow> spot_rows(const SpotDialog& dialog);
// The span's length in the chosen time scale (Bars|Beats measured from the
// span's start).
std::string spot_duration_text(const SpotDialog& dialog, const model::Session& session);

// The Time Scale combo's popup.
void time_scale_choices_ui(timebase::TimeFormat& scale);
// Draws the grid rows inside the dialog's "spot" grid. `time_row` draws a
// time-entry row (field 0 start, 1 sync point, 2 end, with its label) and
// `stamp_row` the Original Time Stamp row; both belong to the dialog.
void spot_grid_rows(SpotDialog& dialog, const model::Session& session,
                    const std::function<void(int field, const char* label)>& time_row,
                    const std::function<void()>& stamp_row);

// "Importing {name}" plus " ({n} more)" while files wait behind it.
std::string import_progress_label(std::string_view file_name, std::size_t waiting);
// The box's one row, as high as a widget: a spinner, then that label.
void import_progress_row(std::string_view file_name, std::size_t waiting);
// The floating progress box under the id "audio_import_progress", its
// point (`pivot_x`, `pivot_y`: 0 left/top .. 1 right/bottom) at `x`, `y`
// (points): a spinner and the label, framed like a popup.
void import_progress_area(float x, float y, float pivot_x, float pivot_y, std::string_view file_name,
                          std::size_t waiting);

}  // namespace ostrel::ui_shell
