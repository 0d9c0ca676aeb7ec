// The view option group: the View menu's display switches, kept as flag
// options of the edit state, and the ruler set commands, which keep the
// visible-ruler list in the fifteen-ruler order. Nothing here draws; the
// Edit and transport windows read these choices from the session.
#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "groups.hpp"
#include "ostrel/engine/args.hpp"
#include "ostrel/engine/edit_columns.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"
#include "ostrel/engine/json_forms.hpp"
#include "ostrel/engine/option_store.hpp"
#include "ostrel/engine/ruler_order.hpp"
#include "spec_row.hpp"

namespace ostrel::engine::cmd {

namespace {

// Decides which branch of run_row serves a row. The ruler kinds have no case there and reach
// run_ruler_row through its default, so a new kind that is not about rulers needs a case of its
// own.
enum class Kind { Toggle, Choice, SetAll, SetNone, Ruler, RulerAllMarkers, RulerAll, RulerMinimal, Flags };
// Names the set of flags that a Choice, SetAll or SetNone row works on; the other kinds leave it
// at None.
enum class Group { None, EditColumns, ClipTime, Waveform, ExpandedSends };

// The flags here are alternatives to one another. Each Choice row passes its own key together with
// this whole set, so a further time display needs an entry here as well as a row.
constexpr std::array<std::string_view, 4> kClipTime{"view.clip.time.current", "view.clip.time.original",
                                                    "view.clip.time.user", "view.clip.time.none"};
constexpr std::array<std::string_view, 2> kWaveform{"waveform.peak", "waveform.power"};
// "All" and "None" under Expanded Sends act on exactly these keys, so they must match the keys of
// the ten single-send rows in the table.
constexpr std::array<std::string_view, 10> kExpandedSends{
    "expanded_send.a", "expanded_send.b", "expanded_send.c", "expanded_send.d", "expanded_send.e",
    "expanded_send.f", "expanded_send.g", "expanded_send.h", "expanded_send.i", "expanded_send.j"};
// The first name has no row of its own in this table; it is switched singly through view.ruler and
// here only as part of the set commands.
constexpr std::array<std::string_view, 5> kMarkerRulers{"markers", "markers2", "markers3", "markers4", "markers5"};

// Returns a view of the key arrays without copying them. Group::None gives an empty span, so a set
// row that forgets its group would pass on no keys at all.
std::span<const std::string_view> group_keys(Group g) {
  switch (g) {
    case Group::EditColumns: return kEditColumns;
    case Group::ClipTime: return kClipTime;
    case Group::Waveform: return kWaveform;
    case Group::ExpandedSends: return kExpandedSends;
    case Group::None: break;
  }
  return {};
}

// One row of the group: its menu path is written with "|" between levels;
// `key` is the flag (toggles, choices) or the ruler name; an empty hint is
// the toggles' hint.
struct Row {
  std::string_view id;
  std::string_view label;
  std::string_view menu;
  // Left empty by the rows that act on a whole set and by view.flags. For toggles this is the name
  // stored in the session, which can differ from the id: view.edit_io, for instance, uses
  // edit_view.io.
  std::string_view key;
  // The defaults let a plain toggle be written with four fields; the other kinds spell out kind,
  // group and hint.
  Kind kind = Kind::Toggle;
  Group group = Group::None;
  std::string_view hint{};
};

constexpr std::string_view kEditViews = "View|Edit Window Views";
constexpr std::string_view kRulers = "View|Rulers";
constexpr std::string_view kMarkers = "View|Marker Displays";
constexpr std::string_view kClip = "View|Clip";
constexpr std::string_view kWaveforms = "View|Waveforms";
constexpr std::string_view kAutomation = "View|Automation";
constexpr std::string_view kSends = "View|Expanded Sends";
constexpr std::string_view kTransport = "View|Transport";
constexpr std::string_view kToggleHint = "{value?: bool} (toggles when omitted)";
constexpr std::string_view kRulerHint = "{visible?: bool}";

// Each row becomes one registered command, in this order, and its index selects its handler at
// compile time, so adding a command of an existing kind takes just a new row. An Edit window
// column takes part in "All" and "Minimal" only if its key is also in kEditColumns.
constexpr Row kRows[] = {
    {"view.edit_comments", "Comments", kEditViews, "edit_view.comments"},
    {"view.edit_mic_preamps", "Mic Preamps", kEditViews, "edit_view.mic_preamps"},
    {"view.edit_instruments", "Instruments", kEditViews, "edit_view.instruments"},
    {"view.edit_inserts_ae", "Inserts A-E", kEditViews, "edit_view.inserts_ae"},
    {"view.edit_inserts_fj", "Inserts F-J", kEditViews, "edit_view.inserts_fj"},
    {"view.edit_sends_ae", "Sends A-E", kEditViews, "edit_view.sends_ae"},
    {"view.edit_sends_fj", "Sends F-J", kEditViews, "edit_view.sends_fj"},
    {"view.edit_io", "I/O", kEditViews, "edit_view.io"},
    {"view.edit_object", "Object", kEditViews, "edit_view.object"},
    {"view.edit_realtime_properties", "Real-Time Properties", kEditViews, "edit_view.realtime_properties"},
    {"view.edit_track_color", "Track Color", kEditViews, "edit_view.track_color"},
    {"view.edit_marker_controls", "Marker Controls", kEditViews, "edit_view.marker_controls"},
    {"view.edit_pinned_tracks", "Pinned Tracks", kEditViews, "edit_view.pinned_tracks"},
    {"view.edit_all", "All", kEditViews, "", Kind::SetAll, Group::EditColumns,
     "{} \u2014 shows every Edit window column"},
    {"view.edit_minimal", "Minimal", kEditViews, "", Kind::SetNone, Group::EditColumns,
     "{} \u2014 hides every optional Edit window column"},
    {"view.ruler_timecode2", "Timecode 2", kRulers, "timecode2", Kind::Ruler, Group::None, kRulerHint},
    {"view.ruler_markers2", "Markers 2", kRulers, "markers2", Kind::Ruler, Group::None, kRulerHint},
    {"view.ruler_markers3", "Markers 3", kRulers, "markers3", Kind::Ruler, Group::None, kRulerHint},
    {"view.ruler_markers4", "Markers 4", kRulers, "markers4", Kind::Ruler, Group::None, kRulerHint},
    {"view.ruler_markers5", "Markers 5", kRulers, "markers5", Kind::Ruler, Group::None, kRulerHint},
    {"view.ruler_all_markers", "All Marker Rulers", kRulers, "", Kind::RulerAllMarkers, Group::None,
     "{visible?: bool} \u2014 shows (or hides) all five marker rulers"},
    {"view.ruler_all", "All", kRulers, "", Kind::RulerAll, Group::None, "{} \u2014 shows every ruler"},
    {"view.ruler_minimal", "Minimal", kRulers, "", Kind::RulerMinimal, Group::None,
     "{} \u2014 only the main time ruler and markers"},
    {"view.ruler_tempo_editor", "Tempo Editor", "View|Rulers|Tempo", "view.ruler.tempo_editor"},
    {"view.ruler_key_staff", "Key Signature Staff", "View|Rulers|Key Signature", "view.ruler.key_staff"},
    {"view.marker_track_lane", "Track Lane", kMarkers, "view.marker.track_lane"},
    {"view.marker_ruler_lines", "Ruler Lines", kMarkers, "view.marker.ruler_lines"},
    {"view.marker_folder_lines", "Folder Lines", kMarkers, "view.marker.folder_lines"},
    {"view.marker_ruler_lane_color", "Ruler Lane Color", kMarkers, "view.marker.ruler_lane_color"},
    {"view.marker_track_lane_color", "Track Lane Color", kMarkers, "view.marker.track_lane_color"},
    {"view.midi_input_display", "MIDI Input Display", "View|Other Displays", "view.midi_input_display"},
    {"view.midi_editor_clip_effects", "Clip Effects", "View|Other Displays|Lower Dock|MIDI Editor",
     "view.lower_dock.midi_editor.clip_effects"},
    {"view.clip_sync_point", "Sync Point", kClip, "view.clip.sync_point"},
    {"view.clip_processing_state", "Processing State", kClip, "view.clip.processing_state"},
    {"view.clip_name", "Name", kClip, "view.clip.name"},
    {"view.clip_channel_name", "Channel Name", kClip, "view.clip.channel_name"},
    {"view.clip_scene_take", "Scene And Take", kClip, "view.clip.scene_take"},
    {"view.clip_rating", "Rating", kClip, "view.clip.rating"},
    {"view.clip_overlap_shadows", "Overlap Shadows", kClip, "view.clip.overlap_shadows"},
    {"view.clip_transparency", "Transparency", kClip, "view.clip.transparency"},
    {"view.clip_overwrite_indicator", "Overwrite Indicator", kClip, "view.clip.overwrite_indicator"},
    {"view.clip_copy_move_indicators", "Copy/Move Indicators", kClip, "view.clip.copy_move_indicators"},
    {"view.clip_gain_line", "Clip Gain Line", kClip, "view.clip.gain_line"},
    {"view.clip_gain_info", "Clip Gain Info", kClip, "view.clip.gain_info"},
    {"view.clip_effects_status", "Clip Effects Status", kClip, "view.clip.effects_status"},
    {"view.clip_ara_note_overlay", "ARA Note Overlay", kClip, "view.clip.ara_note_overlay"},
    {"view.clip_time_current", "Current Time", kClip, "view.clip.time.current", Kind::Choice, Group::ClipTime, "{}"},
    {"view.clip_time_original", "Original Time Stamp", kClip, "view.clip.time.original", Kind::Choice,
     Group::ClipTime, "{}"},
    {"view.clip_time_user", "User Time Stamp", kClip, "view.clip.time.user", Kind::Choice, Group::ClipTime, "{}"},
    {"view.clip_time_none", "No Time", kClip, "view.clip.time.none", Kind::Choice, Group::ClipTime, "{}"},
    {"view.clip_all_channels", "Display on All Channels", kClip, "view.clip.all_channels"},
    {"view.waveform_peak", "Peak", kWaveforms, "waveform.peak", Kind::Choice, Group::Waveform, "{}"},
    {"view.waveform_power", "Power", kWaveforms, "waveform.power", Kind::Choice, Group::Waveform, "{}"},
    {"view.waveform_rectified", "Rectified", kWaveforms, "waveform.rectified"},
    {"view.waveform_outlines", "Outlines", kWaveforms, "waveform.outlines"},
    {"view.waveform_overlapped_crossfades", "Overlapped Crossfades", kWaveforms, "waveform.overlapped_crossfades"},
    {"view.automation_trim_playlist", "Trim Playlist", kAutomation, "view.automation.trim_playlist"},
    {"view.automation_composite_playlist", "Composite Playlist", kAutomation, "view.automation.composite_playlist"},
    {"view.expanded_sends_all", "All", kSends, "", Kind::SetAll, Group::ExpandedSends,
     "{} \u2014 expands every send in the sends view"},
    {"view.expanded_sends_none", "None", kSends, "", Kind::SetNone, Group::ExpandedSends, "{}"},
    {"view.expanded_send_a", "Send A", kSends, "expanded_send.a"},
    {"view.expanded_send_b", "Send B", kSends, "expanded_send.b"},
    {"view.expanded_send_c", "Send C", kSends, "expanded_send.c"},
    {"view.expanded_send_d", "Send D", kSends, "expanded_send.d"},
    {"view.expanded_send_e", "Send E", kSends, "expanded_send.e"},
    {"view.expanded_send_f", "Send F", kSends, "expanded_send.f"},
    {"view.expanded_send_g", "Send G", kSends, "expanded_send.g"},
    {"view.expanded_send_h", "Send H", kSends, "expanded_send.h"},
    {"view.expanded_send_i", "Send I", kSends, "expanded_send.i"},
    {"view.expanded_send_j", "Send J", kSends, "expanded_send.j"},
    {"view.track_number", "Track Number", "View", "edit_view.track_number"},
    {"view.track_transcription_lane", "Track Transcription Lane", "View", "view.track_transcription_lane"},
    {"view.dropped_video_frame_indicator", "Dropped Video Frame Indicator", "View",
     "view.dropped_video_frame_indicator"},
    {"view.transport_counters", "Counters", kTransport, "view.transport.counters"},
    {"view.transport_midi_controls", "MIDI Controls", kTransport, "view.transport.midi_controls"},
    {"view.transport_synchronization", "Synchronization", kTransport, "view.transport.synchronization"},
    {"view.transport_tempo_link", "Tempo Link", kTransport, "view.transport.tempo_link"},
    {"view.transport_output_meters", "Output Meters", kTransport, "view.transport.output_meters"},
    {"view.transport_expanded", "Expanded", kTransport, "view.transport.expanded"},
    {"view.flags", "View Flags", "", "", Kind::Flags, Group::None,
     "{prefix?} \u2014 lists the view/option flags that are on"},
};

// Shows or hides one ruler; showing sorts the list by the fifteen-ruler
// order and drops adjacent repeats, hiding keeps the others' order.
void set_visible_rulers(std::vector<std::string>& rulers, std::string_view name, bool visible) {
  // Taking the name out first serves both cases: hiding is then finished, and showing a ruler that
  // is already visible does not add a second copy.
  remove_string(rulers, name);
  if (!visible) return;
  rulers.emplace_back(name);
  // The sort has to come before the erase, because std::unique compares neighbours only and would
  // miss repeats that lie apart.
  sort_rulers_by_set_order_key(rulers);
  rulers.erase(std::unique(rulers.begin(), rulers.end()), rulers.end());
}

bool has_ruler(const std::vector<std::string>& rulers, std::string_view name) {
  return std::find(rulers.begin(), rulers.end(), name) != rulers.end();
}

// Maps the main counter's format to the ruler that shows the same unit. The strings must be
// spelled like the names in the ruler list, since rulers are compared by name.
std::string_view main_time_ruler(timebase::TimeFormat format) {
  switch (format) {
    case timebase::TimeFormat::BarsBeats: return "bars_beats";
    case timebase::TimeFormat::MinSecs: return "min_secs";
    case timebase::TimeFormat::Timecode: return "timecode";
    case timebase::TimeFormat::FeetFrames: return "feet_frames";
    case timebase::TimeFormat::Samples: return "samples";
  }
  // Reached for a format without a case above, so the minimal set still gets a time ruler.
  return "min_secs";
}

// One of the further rulers: `visible` when it is a boolean, else toggled.
Json set_ruler_visibility(std::vector<std::string>& rulers, std::string_view name, const Json& params) {
  // The present visibility must be read before the list is changed, as it supplies the toggle's
  // default: a hidden ruler is shown and a shown one is hidden.
  bool visible = param_bool_or(params, "visible", !has_ruler(rulers, name));
  set_visible_rulers(rulers, name, visible);
  Json o = Json::object();
  o["ruler"] = std::string(name);
  o["visible"] = visible;
  return o;
}

// The commands that change several rulers answer with the full resulting list, while a single
// ruler's command reports just its name and state.
Json rulers_result(const model::EditState& edit) {
  Json o = Json::object();
  o["rulers"] = string_slice_to_json(edit.rulers);
  return o;
}

Json run_ruler_row(const Row& row, Engine& engine, const Json& params) {
  model::EditState& edit = engine.session_mut().edit;
  // This is a reference into the edit state, so the changes below land in the session directly and
  // rulers_result, which reads `edit`, already sees them.
  std::vector<std::string>& rulers = edit.rulers;
  switch (row.kind) {
    case Kind::Ruler: return set_ruler_visibility(rulers, row.key, params);
    case Kind::RulerAllMarkers: {
      // When toggling, a partly shown set counts as hidden. With three of the five visible, the
      // command shows all five, and only a call made when all five are visible hides them.
      bool all_shown = std::all_of(kMarkerRulers.begin(), kMarkerRulers.end(),
                                   [&](std::string_view n) { return has_ruler(rulers, n); });
      bool visible = param_bool_or(params, "visible", !all_shown);
      // Each pass removes, adds and sorts for one name, so the list is in order after every step
      // and the other rulers remain in it.
      for (auto name : kMarkerRulers) set_visible_rulers(rulers, name, visible);
      return rulers_result(edit);
    }
    case Kind::RulerAll: {
      auto names = ruler_set_order_names();
      // Replaces the list outright in the order the helper supplies, so no sort follows.
      rulers.assign(names.begin(), names.end());
      return rulers_result(edit);
    }
    // Serves RulerMinimal, the one kind left that run_row sends here. Any other kind that got this
    // far would also replace the visible rulers.
    default: {
      // Drops the previous choice entirely. With a Timecode main counter, the result holds
      // "timecode" and "markers", put in set order by the sort below.
      rulers = {std::string(main_time_ruler(edit.main_counter)), "markers"};
      sort_rulers_by_set_order_key(rulers);
      rulers.erase(std::unique(rulers.begin(), rulers.end()), rulers.end());
      return rulers_result(edit);
    }
  }
}

// Works on the const session, in keeping with the kQuery flag on its row. The prefix narrows the
// flags only; the visible rulers are listed in full either way.
Json list_flags(const Engine& engine, const Json& params) {
  const model::EditState& edit = engine.session().edit;
  Json o = Json::object();
  o["flags"] = string_slice_to_json(flags_with_prefix(edit, param_str(params, "prefix").value_or("")));
  o["rulers"] = string_slice_to_json(edit.rulers);
  return o;
}

// The single dispatch point for the table. Choice, SetAll and SetNone rows do not look at the
// parameters, so calling one again asks for the same state rather than toggling it.
Json run_row(const Row& row, Engine& engine, const Json& params) {
  switch (row.kind) {
    case Kind::Toggle: return toggle_flag_option(engine, params, row.key);
    // Passes the row's own key along with its whole group, so the helper knows both the chosen
    // option and its alternatives.
    case Kind::Choice: return select_flag_option(engine, row.key, group_keys(row.group));
    case Kind::SetAll: return set_flag_options(engine, group_keys(row.group), true);
    case Kind::SetNone: return set_flag_options(engine, group_keys(row.group), false);
    case Kind::Flags: return list_flags(engine, params);
    default: return run_ruler_row(row, engine, params);
  }
}

// Gives every row a plain function with the common handler signature. The row index is part of the
// type, so no captured state is needed and the function's address can go straight into the command
// spec.
template <std::size_t I>
CommandResult row_handler(Engine& engine, const Json& params) {
  return run_row(kRows[I], engine, params);
}

// "View|Rulers|Tempo" becomes the three levels View, Rulers and Tempo, and an empty path becomes
// an empty list, as for view.flags. The pieces point into the given text rather than owning a
// copy, so that text must outlive them; the table's literals do.
std::vector<std::string_view> split_menu(std::string_view menu) {
  std::vector<std::string_view> out;
  while (!menu.empty()) {
    std::size_t bar = menu.find('|');
    // On the last level no bar is found, and substr with npos takes all the remaining text.
    out.push_back(menu.substr(0, bar));
    // Leaving here is required: npos + 1 wraps around to 0, so remove_prefix would remove nothing
    // and the loop would never end.
    if (bar == std::string_view::npos) break;
    menu.remove_prefix(bar + 1);
  }
  return out;
}

// The fold over the comma operator runs from left to right, which keeps the commands in table
// order. Here an empty hint is replaced by the toggles' hint, and view.flags alone is registered
// as a query while the other rows are journaled.
template <std::size_t... I>
std::vector<CommandSpec> build_rows(std::index_sequence<I...>) {
  std::vector<CommandSpec> out;
  out.reserve(sizeof...(I));
  (out.push_back(spec_row(kRows[I].id, kRows[I].label, split_menu(kRows[I].menu), std::nullopt,
                          kRows[I].hint.empty() ? kToggleHint : kRows[I].hint,
                          kRows[I].kind == Kind::Flags ? kQuery : kJournaled, &row_handler<I>)),
   ...);
  return out;
}

}  // namespace

// The index sequence takes its length from the table itself, so there is no separate count to keep
// up to date when rows are added or removed.
std::vector<CommandSpec> view_more_commands() { return build_rows(std::make_index_sequence<std::size(kRows)>{}); }

}  // namespace ostrel::engine::cmd
