#pragma once
// The send rows of a channel strip: their level drag and tooltips, and
// the send level popup.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/model/route.hpp"

namespace ostrel::model {
struct Session;
struct SendSlot;
}
namespace ostrel::ui_shell {
class UiApp;
}

namespace ostrel::ui_shell::mix {

// A send level after a vertical drag of `dy` points (down positive): the
// fader law's position moves 0.003 per point, 0.0004 with Shift.
float send_level_drag(float level_db, float dy, bool fine);
// "-inf" at −143.9 dB and below, else one decimal.
std::string send_level_text(float level_db);

// A nudge of the send level popup: from max(level, −60) by `step` dB,
// kept within −60..+12; a level that is not a number counts as silence.
float send_nudge_db(float level_db, float step);

// The send popup's dB scale: the labelled levels at their fader-law
// positions (0..1 of the width) and where the level marker stands.
struct SendScaleTick {
  float db = 0;
  float position = 0;
  std::string label;  // "-60", "0", "+6"
};
std::vector<SendScaleTick> send_scale_ticks();
float send_scale_marker(float level_db);  // NaN and ±inf count as −144 dB

// The aux track that "Rename bus…" renames: the first, in session order,
// whose input is the bus `target` goes to; none for a target that is not a
// bus or a bus no aux track takes in.
std::optional<std::uint64_t> send_rename_bus_track(const model::Session& session, const model::Route& target);

// The body of the send level popup (right-click on a used slot's level
// box): level slider and scale, nudges, pan, switches, "Rename bus…".
void send_level_popup_ui(UiApp& app, std::uint64_t track, std::size_t slot, const model::SendSlot& send);
// The header row of a used send's route menu: "Send {letter}" and, at the
// row's right end, the destination in green.
void send_header_ui(std::size_t slot, UiApp& app, const model::Route& target);
// The send popup's two button rows: the nudges with "0 dB" and "−∞", and the "Mute" and
// "Pre-fader" check boxes.
void send_level_nudges_ui(const model::SendSlot& send, UiApp& app, std::uint64_t track, std::size_t slot);
void send_switches_ui(const model::SendSlot& send, UiApp& app, std::uint64_t track, std::size_t slot);
// The floating window of the send named by `open_send`, drawn once a frame
// by the panel windows' pass (so a send box of the Edit window opens it
// too); it closes itself when the send is gone.
void send_window_ui(UiApp& app);

}  // namespace ostrel::ui_shell::mix
