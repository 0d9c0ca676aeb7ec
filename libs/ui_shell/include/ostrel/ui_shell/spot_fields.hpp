#pragma once
// The Spot dialog's time rows: Start, Sync Point and End editors that show
// positions in the dialog's time format and move the spotted span when a
// valid time is typed, and the Original Time Stamp row. The plain functions
// hold the rules; the `_ui`/`row` functions draw in the current grid.
#include <cstdint>
#include <string>

namespace ostrel::model {
struct Session;
}

namespace ostrel::ui_shell {

struct SpotDialog;

// Typed times further than this from zero are ignored.
inline constexpr std::int64_t kSpotFieldLimit = std::int64_t{1} << 40;

// Field 0 shows the start, 1 the sync point, 2 the end (saturating sums).
std::int64_t spot_field_value(const SpotDialog& dialog, int field);
// A clip edge lets only that edge be typed; the other kinds all three.
bool spot_field_editable(const SpotDialog& dialog, int field);
// Applies a typed time to the field: an edge keeps the other edge fixed;
// otherwise the whole span moves so that the field's point lands on `t`.
// False (nothing changed) beyond the limit.
bool apply_spot_field(SpotDialog& dialog, int field, std::int64_t t);

// The grid "spot": two columns, 10 by 6 points apart, with the dialog's rows.
void spot_grid(SpotDialog& dialog, const model::Session& session);
// One time row of the grid.
void spot_time_row(const model::Session& session, SpotDialog& dialog, int field, const char* label);
// "Original Time Stamp": the stamp as timecode and "Use", which spots there.
void spot_time_stamp_row(const model::Session& session, SpotDialog& dialog, std::int64_t stamp);

}  // namespace ostrel::ui_shell
