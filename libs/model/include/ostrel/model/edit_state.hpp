// How a session is being edited: tool, mode, selections, playhead, grid,
// counters, zoom, rulers, editing and transport options, and the open
// option store (`flags` and `values`).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/model/model_error.hpp"
#include "ostrel/model/track_height.hpp"
#include "ostrel/timebase/grid.hpp"
#include "ostrel/timebase/time_format.hpp"

namespace ostrel::model {

// Written as the variant name.
enum class Tool : std::uint8_t { Zoom = 0, Trim = 1, Selector = 2, Grabber = 3, Scrubber = 4, Pencil = 5, Smart = 6 };
enum class EditMode : std::uint8_t { Shuffle = 0, Slip = 1, Spot = 2, Grid = 3, GridRelative = 4 };

std::string_view tool_name(Tool tool);
std::optional<Tool> tool_from_name(std::string_view name);
// "zoom", "trim", ... in any ASCII case; nothing is trimmed.
std::optional<Tool> parse_tool(std::string_view text);

std::string_view edit_mode_name(EditMode mode);
std::optional<EditMode> edit_mode_from_name(std::string_view name);
// "shuffle", "slip", "spot", "grid"/"absolute_grid",
// "rel_grid"/"relative_grid"/"grid_relative", in any ASCII case.
std::optional<EditMode> parse_edit_mode(std::string_view text);

// Sample positions; start == end is empty. Not kept ordered.
struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;

  friend bool operator==(const Range&, const Range&) = default;
};

struct ZoomState {
  double samples_per_px = 1024.0;
  std::int64_t scroll = 0;
  float waveform_zoom = 1.0f;
  // Samples per pixel of zoom presets 1 to 5.
  std::array<double, 5> presets{64.0, 256.0, 1024.0, 4096.0, 16384.0};

  friend bool operator==(const ZoomState&, const ZoomState&) = default;
};

// The view kept by the zoom toggle.
struct ZoomToggle {
  double samples_per_px = 1024.0;
  std::int64_t scroll = 0;
  // Track id and that track's height.
  std::vector<std::pair<std::uint64_t, TrackHeight>> heights{};

  friend bool operator==(const ZoomToggle&, const ZoomToggle&) = default;
};

// Fields in the order of the session file; the initial values are those of
// a new record.
struct EditState {
  Tool tool = Tool::Smart;
  EditMode edit_mode = EditMode::Slip;
  Range selection{};
  std::vector<std::uint64_t> selected_tracks{};
  std::vector<std::uint64_t> selected_clips{};
  std::vector<std::uint64_t> selected_sources{};
  std::int64_t playhead = 0;
  timebase::GridValue grid = timebase::GridValue::note_value(timebase::NoteValue::Sixteenth);
  timebase::GridValue nudge = timebase::GridValue::seconds_value(1.0);
  bool grid_lines = true;
  timebase::TimeFormat main_counter = timebase::TimeFormat::MinSecs;
  std::optional<timebase::TimeFormat> sub_counter = timebase::TimeFormat::Samples;
  ZoomState zoom{};
  std::optional<ZoomToggle> zoom_toggle{};
  std::vector<std::string> rulers{"bars_beats", "min_secs", "tempo", "meter", "markers"};
  bool link_timeline_edit = true;
  bool link_track_edit = false;
  bool insertion_follows_playback = false;
  bool loop_playback = false;
  bool pre_post_roll = false;
  std::int64_t pre_roll = 96000;
  std::int64_t post_roll = 96000;
  bool tab_to_transient = false;
  bool automation_follows_edit = true;
  bool markers_follow_edit = false;
  bool layered_editing = false;
  bool mirrored_midi = false;
  bool click = false;
  bool countoff = false;
  std::uint32_t countoff_bars = 2;
  bool midi_merge = false;
  std::string record_mode = "normal";
  bool loop_record = false;
  bool live_punch = false;
  std::string scrolling = "page";
  std::string solo_mode = "sip";
  bool pre_fader_metering = false;
  bool delay_compensation = true;
  std::string keyboard_focus = "commands";
  Range timeline_selection{};
  // Switched-on options and keyed text options ("key=text").
  std::set<std::string> flags{"view.clip.gain_line", "view.clip.name", "view.clip.overlap_shadows",
                              "view.marker.ruler_lines", "waveform.peak"};
  // Numeric options.
  std::map<std::string, double> values{};

  // The record of a new session (the same as a value-initialised one).
  static EditState make_default() { return EditState{}; }

  bool has_flag(std::string_view flag) const;
  // Removes exactly `flag`; true when it was there.
  bool remove_flag(std::string_view flag);
  // Sets a numeric option; a NaN or infinite value is refused, since it
  // could not be saved and read back.
  tl::expected<void, ModelError> set_value(std::string key, double value);
  // The first float field that is NaN or infinite, named as in the session
  // file ("zoom.samples_per_px", "values.{key}"...), or none.
  std::optional<std::string> first_non_finite() const;

  friend bool operator==(const EditState&, const EditState&) = default;
};

}  // namespace ostrel::model
