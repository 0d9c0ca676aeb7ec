#pragma once
// The five operations windows (Beat Mapper, Tempo, Time and MIDI Operations,
// MIDI Real-Time Properties): the settings they share for the life of the
// program, and the rules that turn those settings into commands.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "ostrel/ui_shell/input_events.hpp"

namespace ostrel::model {
struct Session;
struct EditState;
}

namespace ostrel::ui_shell {

class UiApp;

// The four MIDI real-time properties of one track.
struct RtpValues {
  std::int64_t velocity = 0;
  std::int64_t transpose = 0;
  double duration = 100.0;
  std::int64_t delay = 0;
  friend bool operator==(const RtpValues&, const RtpValues&) = default;
};

// Built once with the application object; never saved, never reset by a
// session change.
struct OpsWindowsState {
  std::optional<RtpValues> rtp_cache;
  std::string bd_result;
  std::string tempo_op = "linear";
  std::string time_op = "insert";
  std::string midi_op = "quantize";
  std::string quantize_grid = "1/16";
  std::vector<std::uint64_t> rtp_tracks;
  double tempo_start_bpm = 100.0;
  double tempo_end_bpm = 120.0;
  double insert_seconds = 4.0;
  double quantize_strength = 100.0;
  double quantize_swing = 0.0;
  std::int64_t transpose_semitones = 12;
  std::int64_t velocity_add = 10;
  RtpValues rtp_edit;
  float bd_sensitivity = 0.5f;
  std::uint32_t meter_numerator = 4;
  std::uint32_t meter_denominator = 4;
  std::uint32_t identify_bars = 1;
  bool bd_separate = true;
  bool bd_set_tempo = false;
};

// Combo entries, in their listed order.
std::span<const std::string_view> midi_op_choices();
std::span<const std::string_view> quantize_grid_choices();
std::span<const std::string_view> time_op_choices();
std::span<const std::string_view> tempo_curve_choices();
std::span<const std::uint32_t> meter_denominator_choices();

// The first `max_bytes` bytes of `text` followed by "…" when it is longer;
// a cut inside a multi-byte character moves back to that character's start.
std::string cut_for_display(std::string_view text, std::size_t max_bytes);

// The one-line outcome of a command: an error whole in red, a value as
// compact JSON cut at 160 bytes in green; colours follow the applied look.
struct ResultLine {
  std::string text;
  std::array<std::uint8_t, 3> rgb{};
};
ResultLine command_result_line(const tl::expected<nlohmann::json, std::string>& outcome, bool light);
// The Beat Mapper's stored outcome: the error text, or the value as compact
// JSON (kept whole; the 300-byte cut is applied when drawn).
std::string beat_mapper_result_text(const tl::expected<nlohmann::json, std::string>& outcome);

// The commands of the windows' buttons: the id, with `params` filled.
std::string_view midi_ops_command(const OpsWindowsState& s, nlohmann::json& params);
std::string_view time_ops_command(const OpsWindowsState& s, std::int64_t selection_start, nlohmann::json& params);
std::string_view tempo_ops_command(const OpsWindowsState& s, nlohmann::json& params);
// The Tempo Operations window's curve whose "Apply" runs this command (the
// inverse of `tempo_ops_command`); none for any other id. The Event menu's
// tempo items open the window on that curve: each needs tempos the menu
// cannot give.
std::optional<std::string_view> tempo_curve_of_command(std::string_view id);
// The Time Operations window's operation whose "Apply" runs this command
// (the inverse of `time_ops_command`); none for any other id. The Event
// menu's time items open the window on that operation: each needs a length,
// a meter or a position the menu cannot give.
std::optional<std::string_view> time_op_of_command(std::string_view id);
// "Analyze" sends no options; "Apply" sends the two checkboxes.
void beat_mapper_params(const OpsWindowsState& s, bool apply, nlohmann::json& params);

// Real-time properties of `track` as the window holds them: missing keys
// give the neutral values, stored values are clamped and truncated.
RtpValues read_rtp_values(const model::EditState& edit, std::uint64_t track);
// The selected tracks in session order.
std::vector<std::uint64_t> rtp_selected_tracks(const model::Session& session);
// The refresh before the window is drawn; true when the sliders were
// reloaded from the session.
bool refresh_rtp(OpsWindowsState& s, const model::Session& session, bool dragging);
// The changed properties between two slider states as `event.midi_rtp`
// parameters; false when nothing changed.
bool rtp_change_params(const RtpValues& before, const RtpValues& after, nlohmann::json& params);

// Draws the open operations windows in their fixed order. Needs a current
// toolkit frame.
void ops_windows_ui(UiApp& app, InputWindow in = InputWindow::Main);

}  // namespace ostrel::ui_shell
