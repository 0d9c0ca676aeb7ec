// The special edit commands: their 36 rows in their fixed order.
#include <nlohmann/json.hpp>

#include "edit_more_handlers.hpp"
#include "groups.hpp"
#include "spec_row.hpp"
#include "ostrel/engine/availability.hpp"

namespace ostrel::engine::cmd {

namespace {

// Builds a list of command specs that ties each command id to a menu label and path, an optional
// shortcut, an availability check, a handler and a help text. A spec holds a plain function
// pointer taking the engine and the JSON arguments, so small adapters stand in front of the shared
// handlers and fix their extra parameters. A call thus runs from the row through its adapter into
// a shared body, which gets the command id along with the flags where it needs one for its
// messages. The adapters keep no state; arguments pass through as given.
constexpr std::nullopt_t none = std::nullopt;
using Menu = std::vector<std::string_view>;

// A reference to the function, not a wrapper: arguments and result pass through unchanged. Default
// arguments cannot be used through a reference, so each call below spells out its full argument
// list.
constexpr auto& row = checked_row;

// The rows that share a body call it with their fixed arguments.
template <LaneKind kind, bool cut>
CommandResult automation_row(Engine& e, const Json& p) {
  // The first index is 0 for copy and 1 for cut, the second is the numeric value of the lane kind.
  // The columns stand for All, Pan and Plugin, so they must follow the order of the LaneKind
  // enumerators. For example, <LaneKind::Pan, true> has to land on ids[1][1],
  // "edit.cut_pan_automation"; reordering the enum would make commands report under another
  // command's id.
  constexpr std::string_view ids[2][3] = {
      {"edit.copy_all_automation", "edit.copy_pan_automation", "edit.copy_plugin_automation"},
      {"edit.cut_all_automation", "edit.cut_pan_automation", "edit.cut_plugin_automation"}};
  // Both template arguments are compile-time constants, so each instantiation is a separate
  // function whose address can be stored in a row.
  return cut_or_copy_automation(e, p, kind, cut, ids[cut ? 1 : 0][static_cast<int>(kind)]);
}

// The two flags are copy and remove, in that order. Copy, cut and clear are the three useful
// pairs: true/false, true/true and false/true.
CommandResult copy_clip_effects_row(Engine& e, const Json& p) {
  return clip_effects_clipboard(e, p, true, false, "edit.copy_clip_effects");
}
CommandResult cut_clip_effects_row(Engine& e, const Json& p) {
  return clip_effects_clipboard(e, p, true, true, "edit.cut_clip_effects");
}
// Copy is false here, so the shared body is asked to remove the settings without putting them on
// the clipboard.
CommandResult clear_clip_effects_row(Engine& e, const Json& p) {
  return clip_effects_clipboard(e, p, false, true, "edit.clear_clip_effects");
}

// With up true the selection grows towards the parent folder, with up false down into the folder's
// members. The JSON parameter is unnamed because extend_to_members takes no arguments from the
// caller, yet it must stay in the signature to fit the row's handler type.
template <bool up>
CommandResult members_row(Engine& e, const Json&) {
  return extend_to_members(e, up);
}

// Two independent switches give four commands: up picks the direction, extend picks between adding
// the neighbouring lane and moving to it. <true, false> moves up, <false, true> extends down.
template <bool up, bool extend>
CommandResult marker_lane_row(Engine& e, const Json&) {
  return marker_lane_selection(e, up, extend);
}

// True looks to the following clip and false to the preceding one; both use the same clip
// arguments.
template <bool next>
CommandResult snap_row(Engine& e, const Json& p) {
  return snap_clips_to_neighbour(e, p, next);
}

// The id passed on must equal the id of the row that points here, since selection_to_playlist uses
// it when it parses arguments and reports errors. The bool before it is the move flag: false
// leaves the main playlist's material in place.
CommandResult copy_to_target(Engine& e, const Json& p) {
  return selection_to_playlist(e, p, PlaylistTarget::Target, false, "edit.copy_to_target_playlist");
}
CommandResult copy_to_duplicate(Engine& e, const Json& p) {
  return selection_to_playlist(e, p, PlaylistTarget::Duplicate, false, "edit.copy_to_duplicate_playlist");
}
CommandResult move_to_target(Engine& e, const Json& p) {
  return selection_to_playlist(e, p, PlaylistTarget::Target, true, "edit.move_to_target_playlist");
}
// The copying counterpart, edit_copy_to_new_playlist, has a body of its own and leaves the new
// playlist active. This one goes through selection_to_playlist, which switches back to the main
// playlist and then clears the range there.
CommandResult move_to_new(Engine& e, const Json& p) {
  return selection_to_playlist(e, p, PlaylistTarget::New, true, "edit.move_to_new_playlist");
}
CommandResult move_to_duplicate(Engine& e, const Json& p) {
  return selection_to_playlist(e, p, PlaylistTarget::Duplicate, true, "edit.move_to_duplicate_playlist");
}

// The first flag chooses glide over trim, the second limits the work to pan. Trim offsets the
// lanes, glide ramps them.
CommandResult trim_to_all(Engine& e, const Json& p) {
  return automation_to_all(e, p, false, false, "edit.automation_trim_to_all");
}
CommandResult glide_to_all(Engine& e, const Json& p) {
  return automation_to_all(e, p, true, false, "edit.automation_glide_to_all");
}
// The one adapter that sets pan_only; apart from that and the id it matches glide_to_all.
CommandResult glide_pan(Engine& e, const Json& p) {
  return automation_to_all(e, p, true, true, "edit.automation_glide_pan");
}

}  // namespace

// Makes a fresh vector on each call, in the order of the push_back calls below. A new row has to
// go where it should appear in that order.
std::vector<CommandSpec> edit_more_commands() {
  const Menu edit{"Edit"};
  const Menu cut_special{"Edit", "Cut Special"};
  const Menu copy_special{"Edit", "Copy Special"};
  const Menu clear_special{"Edit", "Clear Special"};
  const Menu paste_special{"Edit", "Paste Special"};
  const Menu selection{"Edit", "Selection"};
  const Menu snap_to{"Edit", "Snap to"};
  const Menu copy_to{"Edit", "Copy Selection to..."};
  const Menu move_to{"Edit", "Move Selection to..."};
  const Menu automation{"Edit", "Automation"};
  // An empty path for the clip gain and clip effect pastes, which therefore name no menu to appear
  // in.
  const Menu no_menu{};
  // The shared availability checks. Each row with edit_sel takes tracks?, start? and end?, while
  // selected goes to rows that work on clips, track members or whole tracks. Pastes name a
  // clipboard check of their own instead, so each depends on the kind of material it needs.
  auto any = &always_available;
  auto edit_sel = &require_edit_selection;
  auto selected = &require_selection;
  // U marks the rows that cut, paste, clear, move or otherwise edit material; N marks those that
  // copy to the clipboard, play or change the selection. Copying to another playlist takes U
  // because it writes clips into the session.
  constexpr bool U = true, N = false;
  constexpr std::string_view kNone = "{}";
  // Help text for rows that need no more than the argument list; the longer texts repeat the same
  // form and add a description.
  constexpr std::string_view kTrackRange = "{tracks?, start?, end?}";

  std::vector<CommandSpec> out;
  // Equals the number of rows below, so the vector is allocated once. A stale number would cost a
  // reallocation, not a row.
  out.reserve(36);
  out.push_back(row("edit.cut_pan_automation", "Pan Automation", cut_special, none, edit_sel, U,
                    &automation_row<LaneKind::Pan, true>,
                    "{tracks?, start?, end?} \u2014 cuts pan automation only to the clipboard"));
  out.push_back(row("edit.cut_plugin_automation", "Plugin Automation", cut_special, none, edit_sel, U,
                    &automation_row<LaneKind::Plugin, true>,
                    "{tracks?, start?, end?} \u2014 cuts plug-in automation only"));
  // The label may repeat between rows: "Pan Automation" stands under both Cut Special and Copy
  // Special, and the menu path and id tell the two apart.
  out.push_back(row("edit.copy_all_automation", "All Automation", copy_special, none, edit_sel, N,
                    &automation_row<LaneKind::All, false>,
                    "{tracks?, start?, end?} \u2014 copies automation only (no clips)"));
  out.push_back(row("edit.copy_pan_automation", "Pan Automation", copy_special, none, edit_sel, N,
                    &automation_row<LaneKind::Pan, false>, kTrackRange));
  out.push_back(row("edit.copy_plugin_automation", "Plugin Automation", copy_special, none, edit_sel, N,
                    &automation_row<LaneKind::Plugin, false>, kTrackRange));
  out.push_back(row("edit.copy_clip_gain", "Clip Gain", copy_special, none, edit_sel, N, &edit_copy_clip_gain,
                    "{tracks?, start?, end?} \u2014 copies the clip gain curve under the selection"));
  out.push_back(row("edit.paste_clip_gain", "Paste Clip Gain", no_menu, none, &require_copied_clip_gain, U,
                    &edit_paste_clip_gain,
                    "{tracks?, at?} \u2014 pastes copied clip gain onto the clips under the paste range"));
  out.push_back(row("edit.copy_clip_effects", "Clip Effects", copy_special, none, selected, N, &copy_clip_effects_row,
                    "{clips?} \u2014 copies the first clip's clip-effect settings"));
  out.push_back(row("edit.cut_clip_effects", "Clip Effects", cut_special, none, selected, U, &cut_clip_effects_row,
                    "{clips?} \u2014 copies then removes clip-effect settings"));
  out.push_back(row("edit.clear_clip_effects", "Clip Effects", clear_special, none, selected, U,
                    &clear_clip_effects_row, "{clips?} \u2014 removes clip-effect settings (and bypass)"));
  out.push_back(row("edit.paste_clip_effects", "Paste Clip Effects", no_menu, none, &require_copied_clip_effects, U,
                    &edit_paste_clip_effects, "{clips?}"));
  out.push_back(row("edit.paste_merge_midi", "Merge MIDI", paste_special, none, &require_clipboard, U,
                    &edit_paste_merge_midi,
                    "{tracks?, at?} \u2014 merges copied MIDI notes into existing MIDI clips instead of replacing "
                    "them"));
  out.push_back(row("edit.paste_merge_markers", "Merge Markers", paste_special, none, &require_copied_markers, U,
                    &edit_paste_merge_markers,
                    "{at?} \u2014 adds the copied markers at the insertion point, skipping any that already exist "
                    "there"));
  out.push_back(row("edit.paste_to_current_automation", "To Current Automation Type", paste_special, none,
                    &require_copied_automation, U, &edit_paste_to_current_automation,
                    "{tracks?, at?, param?} \u2014 pastes copied automation into the shown lane (track view) or "
                    "`param`, rescaled to its range"));
  out.push_back(row("edit.play_timeline", "Play Timeline", selection, none, any, N, &edit_play_timeline,
                    "{} \u2014 plays the timeline selection"));
  out.push_back(row("edit.duplicate_extend", "Duplicate and Extend Edit", selection, none, edit_sel, U,
                    &edit_duplicate_extend,
                    "{tracks?, start?, end?} \u2014 duplicates the selection and extends the selection over the copy"));
  out.push_back(row("edit.extend_up_to_members", "Extend Edit Up to Members", selection, none, selected, N,
                    &members_row<true>, "{} \u2014 adds the parent folder of each selected member and its members"));
  out.push_back(row("edit.extend_down_to_members", "Extend Edit Down to Members", selection, none, selected, N,
                    &members_row<false>, "{} \u2014 adds the members of selected folder tracks (recursively)"));
  out.push_back(row("edit.marker_lane_move_up", "Move Edit Selection To Marker Lane Above", selection, none, any, N,
                    &marker_lane_row<true, false>, "{} \u2014 the selection's marker ruler lane (1..5) moves up"));
  out.push_back(row("edit.marker_lane_move_down", "Move Edit Selection To Marker Lane Below", selection, none, any, N,
                    &marker_lane_row<false, false>, kNone));
  out.push_back(row("edit.marker_lane_extend_up", "Extend Edit Selection To Marker Lane Above", selection, none, any,
                    N, &marker_lane_row<true, true>, "{} \u2014 adds the marker ruler lane above to the selection"));
  out.push_back(row("edit.marker_lane_extend_down", "Extend Edit Selection To Marker Lane Below", selection, none,
                    any, N, &marker_lane_row<false, true>, kNone));
  out.push_back(row("edit.space_clips", "Space Clips\u2026", edit, none, selected, U, &edit_space_clips,
                    "{clips?, gap?: samples|{seconds} (default 0), mode?: end_to_start|start_to_start}"));
  // As an example, a clip 100 long whose next neighbour starts at 500 should end up at 400.
  out.push_back(row("edit.snap_next", "Next", snap_to, none, selected, U, &snap_row<true>,
                    "{clips?} \u2014 moves each clip so its end meets the start of the next clip"));
  out.push_back(row("edit.snap_previous", "Previous", snap_to, none, selected, U, &snap_row<false>,
                    "{clips?} \u2014 moves each clip so its start meets the end of the previous clip"));
  out.push_back(row("edit.copy_to_target_playlist", "Target Playlist", copy_to, "Alt+Shift+Up", edit_sel, U,
                    &copy_to_target,
                    "{tracks?, start?, end?} \u2014 copies the selection into each track's target playlist"));
  out.push_back(row("edit.copy_to_duplicate_playlist", "Duplicate of Main Playlist", copy_to, none, edit_sel, U,
                    &copy_to_duplicate, kTrackRange));
  out.push_back(row("edit.move_to_target_playlist", "Target Playlist", move_to, "Alt+Shift+T", edit_sel, U,
                    &move_to_target,
                    "{tracks?, start?, end?} \u2014 copies to the target playlist and clears it from the main"));
  out.push_back(row("edit.move_to_new_playlist", "New Playlist", move_to, "Alt+Shift+N", edit_sel, U, &move_to_new,
                    kTrackRange));
  out.push_back(row("edit.move_to_duplicate_playlist", "Duplicate of Main Playlist", move_to, none, edit_sel, U,
                    &move_to_duplicate, kTrackRange));
  out.push_back(row("edit.tce_to_timeline", "TCE Edit to Timeline Selection", edit, none, selected, U,
                    &edit_tce_to_timeline,
                    "{clip?, start?, end?} \u2014 time-stretches the clip to fill the timeline selection (pitch "
                    "preserved)"));
  // This row and the next are opposite conversions, so source and destination must not be swapped
  // between label, handler and help text.
  out.push_back(row("edit.automation_coalesce_volume_to_clip_gain", "Coalesce Volume Automation to Clip Gain",
                    automation, none, selected, U, &edit_coalesce_volume_to_clip_gain,
                    "{tracks?} \u2014 folds the whole volume curve into clip gain; the fader goes to 0 dB"));
  out.push_back(row("edit.automation_coalesce_clip_gain_to_volume", "Coalesce Clip Gain to Volume Automation",
                    automation, none, selected, U, &edit_coalesce_clip_gain_to_volume,
                    "{tracks?} \u2014 folds all clip gain into volume automation"));
  out.push_back(row("edit.automation_trim_to_all", "Trim to All Enabled", automation, none, edit_sel, U, &trim_to_all,
                    "{tracks?, start?, end?} \u2014 offsets every enabled lane in the selection so it starts at the "
                    "current control value"));
  out.push_back(row("edit.automation_glide_to_all", "Glide to All Enabled", automation, none, edit_sel, U,
                    &glide_to_all,
                    "{tracks?, start?, end?} \u2014 ramps every enabled lane from its value at the start to the "
                    "current value at the end"));
  out.push_back(row("edit.automation_glide_pan", "Glide Pan Only", automation, none, edit_sel, U, &glide_pan,
                    kTrackRange));
  return out;
}

}  // namespace ostrel::engine::cmd
