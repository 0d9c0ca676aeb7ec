#pragma once
// The send rows of a channel strip: their level drag and tooltips.
#include <string>

namespace ostrel::ui_shell::mix {

// A send level after a vertical drag of `dy` points (down positive): the
// fader law's position moves 0.003 per point, 0.0004 with Shift.
float send_level_drag(float level_db, float dy, bool fine);
// "-inf" at −143.9 dB and below, else one decimal.
std::string send_level_text(float level_db);

}  // namespace ostrel::ui_shell::mix
