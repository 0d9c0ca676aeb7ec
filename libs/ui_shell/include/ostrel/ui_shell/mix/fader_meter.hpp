#pragma once
// Level widgets: the gain fader, bar level meters, the multichannel strip
// meter and the dB scales, with the two laws they rest on. Stateless: the
// caller owns the values and turns a fader edit into a command.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui_shell/mix/strip_paint.hpp"

namespace ostrel::ui_shell::mix {

// Fader law: the top three quarters are linear in dB (−24..+12), the lowest
// quarter a power curve down to −144 dB (silence).
float fader_db_to_position(float db);
float fader_position_to_db(float position);

// Meter law for a level in dB (0 at −80 or below, 1 at 0 dB and above).
float meter_fraction(float db);
// The same for a linear peak amplitude (1.0 = 0 dBFS).
float meter_position_linear(float amplitude);

// Fractions of the meter height, bottom up, where yellow and red begin.
inline constexpr float kMeterYellowFrom = 0.58f;
inline constexpr float kMeterRedFrom = 0.895f;
Color meter_zone_color(float position);

// Scale values in dB, top down.
inline constexpr float kFaderScale[] = {12, 6, 0, -5, -10, -15, -20, -30, -40, -60};
inline constexpr float kMeterScale[] = {0, -5, -10, -15, -20, -30, -40, -60};
// The scale values whose labels are drawn over a travel of `length` points
// (marks closer than 9 points to the previous drawn one are skipped).
std::vector<float> fader_scale_labels(float length);
std::vector<float> meter_scale_labels(float bar_height);

// A typed level: "-6,5 dB" → −6.5, "off"/"-inf"/"-infinity" → −144,
// clamped to −144..+12; none when refused.
std::optional<float> parse_db_text(std::string_view text);

// The fader's new value for a drag of `dy` points (down positive) over a
// travel of `length` points; `fine` is the tenfold finer mode.
float fader_drag(float value_db, float dy, float length, bool fine);

// The vertical fader in `rect` (scale at its left). Returns the new dB value
// when the user changed it this frame: every frame of a drag, 0 dB on a
// double click or an Alt-click.
std::optional<float> fader_ui(const Rect& rect, float value_db, std::uint32_t id);
// One meter bar; `level` and `hold` are linear peaks.
void level_meter(ImDrawList* painter, const Rect& rect, float level, float hold, bool clipped);
// One bar per level side by side with rotated channel labels under them.
void strip_meter_ui(ImDrawList* painter, const Rect& rect, std::span<const float> levels,
                    std::span<const std::string> labels, bool clipped);
// The meter's dB labels right-aligned against the line at `x`.
void meter_scale_ui(ImDrawList* painter, const Rect& rect, float x);

}  // namespace ostrel::ui_shell::mix
