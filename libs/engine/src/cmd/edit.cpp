// The edit command group: its 55 rows in their fixed order.
#include <nlohmann/json.hpp>

#include "edit_handlers.hpp"
#include "groups.hpp"
#include "spec_row.hpp"
#include "ostrel/engine/availability.hpp"

namespace ostrel::engine::cmd {

namespace {

// Builds the table that ties each edit command to its label, menu path, shortcut, availability
// check, flag, handler and argument hint. The handlers do the work elsewhere; here they are only
// pointed to. Menu paths, checks and common hints get short local names first, then the rows are
// appended one after another through the same row function, and the finished list is returned by
// value.
constexpr std::nullopt_t none = std::nullopt;
using Menu = std::vector<std::string_view>;

// A reference to the function, so `row(...)` calls `checked_row` directly and the rows below stay
// short.
constexpr auto& row = checked_row;

}  // namespace

std::vector<CommandSpec> edit_commands() {
  // A menu path runs from the outer menu to the submenu. It is also what tells rows with the same
  // label apart: "Clip Gain" and "All Automation" each stand once under Cut Special and once under
  // Clear Special.
  const Menu edit{"Edit"};
  const Menu cut_special{"Edit", "Cut Special"};
  const Menu clear_special{"Edit", "Clear Special"};
  const Menu paste_special{"Edit", "Paste Special"};
  const Menu selection{"Edit", "Selection"};
  const Menu separate{"Edit", "Separate"};
  const Menu trim{"Edit", "Trim"};
  const Menu copy_to{"Edit", "Copy Selection to..."};
  const Menu fades{"Edit", "Fades"};
  // An empty path is for commands without a menu entry. They can still have a shortcut, as the
  // nudge, mode and tool rows do.
  const Menu no_menu{};
  // These are pointers to the check functions and are not called here. Each row hands one on, so
  // the answer depends on the engine's state at the time of the check, not at the time the table
  // is built.
  auto any = &always_available;
  auto edit_sel = &require_edit_selection;
  auto selected = &require_selection;
  auto clipboard = &require_clipboard;
  auto tracks = &require_tracks;
  // The flag is `U` on rows that change clips, fades, automation or playlists. It is `N` on undo
  // and redo, on copying, and on rows that only set the selection, the mode or the tool. A new row
  // has to choose by the same rule.
  constexpr bool U = true, N = false;
  // The hints are plain text. A `?` after a name marks an argument that can be left out, and `{}`
  // announces no arguments.
  constexpr std::string_view kNone = "{}";
  constexpr std::string_view kTrackRange = "{tracks?, start?, end?}";

  std::vector<CommandSpec> out;
  // Matches the number of rows below, so the vector is allocated once. If a row is added and this
  // stays as it is, the list still grows correctly, at the cost of one more allocation.
  out.reserve(55);
  // Undo and redo each have a check of their own and carry `N`, since they step through the
  // history instead of making a new edit.
  out.push_back(row("edit.undo", "Undo", edit, "Cmd+Z", &require_undo, N, &edit_undo, kNone));
  out.push_back(row("edit.redo", "Redo", edit, "Cmd+Shift+Z", &require_redo, N, &edit_redo, kNone));
  out.push_back(row("edit.restore_last_selection", "Restore Last Selection", edit, "Cmd+Alt+Z",
                    &require_last_selection, N, &edit_restore_last_selection, kNone));
  // Cut and copy share check and hint but not the flag: cut empties the range in the session, copy
  // only fills the clipboard.
  out.push_back(row("edit.cut", "Cut", edit, "Cmd+X", edit_sel, U, &edit_cut, kTrackRange));
  out.push_back(row("edit.copy", "Copy", edit, "Cmd+C", edit_sel, N, &edit_copy, kTrackRange));
  // Paste depends on the clipboard and not on a selected range, because without `at` it starts
  // from the selection start even when the selection is empty.
  out.push_back(row("edit.paste", "Paste", edit, "Cmd+V", clipboard, U, &edit_paste, "{tracks?, at?}"));
  out.push_back(row("edit.clear", "Clear", edit, "Cmd+B", edit_sel, U, &edit_clear, kTrackRange));
  out.push_back(row("edit.cut_clip_gain", "Clip Gain", cut_special, "Cmd+Ctrl+X", edit_sel, U, &edit_cut_clip_gain,
                    kNone));
  out.push_back(row("edit.clear_clip_gain", "Clip Gain", clear_special, "Cmd+Ctrl+B", edit_sel, U,
                    &edit_clear_clip_gain, kNone));
  out.push_back(row("edit.cut_all_automation", "All Automation", cut_special, none, edit_sel, U,
                    &edit_cut_all_automation, kTrackRange));
  out.push_back(row("edit.clear_all_automation", "All Automation", clear_special, none, edit_sel, U,
                    &edit_clear_all_automation, kNone));
  out.push_back(row("edit.clear_pan_automation", "Pan Automation", clear_special, none, edit_sel, U,
                    &edit_clear_pan_automation, kNone));
  out.push_back(row("edit.clear_plugin_automation", "Plugin Automation", clear_special, none, edit_sel, U,
                    &edit_clear_plugin_automation, kNone));
  // Gated by the clipboard alone. With an empty range the handler makes no pass and reports 0
  // repeats.
  out.push_back(row("edit.paste_repeat_to_fill", "Repeat to Fill Selection", paste_special, "Cmd+Alt+V", clipboard,
                    U, &edit_paste_repeat_to_fill, kNone));
  out.push_back(row("edit.select_all", "Select All", edit, "Cmd+A", any, N, &edit_select_all, kNone));
  // The `exact` argument is described as switching edit groups off for this one call; the row has
  // no menu entry because its arguments have to be supplied by the caller.
  out.push_back(row("edit.select", "Set Edit Selection", no_menu, none, any, N, &edit_select,
                    "{tracks?: [id|name], start?, end?, clips?: [id], sources?: [id] (Clip List files), exact?: "
                    "bool (ignore edit groups)}"));
  out.push_back(row("edit.select_none", "Deselect All", no_menu, none, any, N, &edit_select_none, kNone));
  out.push_back(row("edit.selection_to_timeline", "Change Timeline to Match Edit", selection, "Alt+Shift+5", any, N,
                    &edit_selection_to_timeline, kNone));
  out.push_back(row("edit.timeline_to_selection", "Change Edit to Match Timeline", selection, "Alt+Shift+6", any, N,
                    &edit_timeline_to_selection, kNone));
  out.push_back(row("edit.move_selection_left", "Move Edit Left", selection, "Cmd+Alt+L", any, N,
                    &edit_move_selection_left, kNone));
  out.push_back(row("edit.move_selection_right", "Move Edit Right", selection, "Cmd+Alt+'", any, N,
                    &edit_move_selection_right, kNone));
  out.push_back(row("edit.halve_selection", "Halve Edit", selection, none, any, N, &edit_halve_selection, kNone));
  out.push_back(row("edit.double_selection", "Double Edit", selection, none, any, N, &edit_double_selection, kNone));
  // The four rows that extend the selection or remove it from an edge work across tracks, so they
  // ask for tracks to exist and not for a selected range.
  out.push_back(row("edit.extend_selection_up", "Extend Edit Up", selection, "Ctrl+Shift+P", tracks, N,
                    &edit_extend_selection_up, kNone));
  out.push_back(row("edit.extend_selection_down", "Extend Edit Down", selection, "Ctrl+Shift+;", tracks, N,
                    &edit_extend_selection_down, kNone));
  out.push_back(row("edit.remove_selection_top", "Remove Edit from Top", selection, none, tracks, N,
                    &edit_remove_selection_top, kNone));
  out.push_back(row("edit.remove_selection_bottom", "Remove Edit from Bottom", selection, none, tracks, N,
                    &edit_remove_selection_bottom, kNone));
  out.push_back(row("edit.duplicate", "Duplicate", edit, "Cmd+D", edit_sel, U, &edit_duplicate, kTrackRange));
  // `count` has no `?`, so the hint announces it as required, unlike the arguments of most
  // neighbouring rows.
  out.push_back(row("edit.repeat", "Repeat...", edit, "Alt+R", edit_sel, U, &edit_repeat, "{count: n}"));
  out.push_back(row("edit.shift", "Shift...", edit, "Alt+H", edit_sel, U, &edit_shift,
                    "{by: samples|{seconds}, later?: bool}"));
  out.push_back(row("edit.insert_silence", "Insert Silence", edit, "Cmd+Shift+E", edit_sel, U, &edit_insert_silence,
                    kTrackRange));
  out.push_back(row("edit.separate", "At Selection", separate, "Cmd+E", selected, U, &edit_separate,
                    "{tracks?, at?|start/end}"));
  out.push_back(row("edit.separate_on_grid", "On Grid", separate, none, edit_sel, U, &edit_separate_on_grid,
                    kTrackRange));
  out.push_back(row("edit.separate_at_transients", "At Transients", separate, none, edit_sel, U,
                    &edit_separate_at_transients, "{sensitivity?: 0..1}"));
  out.push_back(row("edit.heal", "Heal Separation", edit, "Cmd+H", selected, U, &edit_heal, kTrackRange));
  out.push_back(row("edit.trim_to_selection", "To Selection", trim, "Cmd+T", edit_sel, U, &edit_trim_to_selection,
                    kTrackRange));
  out.push_back(row("edit.trim_start_to_insertion", "Start to Insertion", trim, "Alt+Shift+7", selected, U,
                    &edit_trim_start_to_insertion, "{tracks?, at?}"));
  out.push_back(row("edit.trim_end_to_insertion", "End to Insertion", trim, "Alt+Shift+8", selected, U,
                    &edit_trim_end_to_insertion, "{tracks?, at?}"));
  out.push_back(row("edit.trim_to_file_boundaries", "To File Boundaries", trim, none, selected, U,
                    &edit_trim_to_file_boundaries, "{clips?}"));
  out.push_back(row("edit.trim_to_fill_selection", "To Fill Selection", trim, none, edit_sel, U,
                    &edit_trim_to_fill_selection, kNone));
  out.push_back(row("edit.mute_clips", "Mute", edit, "Cmd+M", selected, U, &edit_mute_clips, "{clips?}"));
  out.push_back(row("edit.copy_to_new_playlist", "New Playlist", copy_to, "Alt+Shift+Down", edit_sel, U,
                    &edit_copy_to_new_playlist, kNone));
  // The numbers in this hint are only text. When a default changes in the handler, it has to be
  // changed here too.
  out.push_back(row("edit.strip_silence", "Strip Silence", edit, "Cmd+U", edit_sel, U, &edit_strip_silence,
                    "{threshold_db?: -48, min_length_ms?: 50, pad_before_ms?: 5, pad_after_ms?: 20}"));
  // Two forms of arguments lead to the same handler: one shape over a range of tracks, or one
  // named clip with a side and a length.
  out.push_back(row("edit.fades_create", "Create...", fades, "Cmd+F", edit_sel, U, &edit_fades_create,
                    "{shape?: linear|equal power|s-curve|exponential|logarithmic, tracks?, start?, end?} or {clip: "
                    "id, side: in|out, length: samples, shape?, curvature?: -1..1}"));
  out.push_back(row("edit.fades_delete", "Delete", fades, none, selected, U, &edit_fades_delete, kTrackRange));
  out.push_back(row("edit.fade_to_start", "Fade to Start", fades, "Cmd+Ctrl+D", selected, U, &edit_fade_to_start,
                    kNone));
  out.push_back(row("edit.fade_to_end", "Fade to End", fades, "Cmd+Ctrl+G", selected, U, &edit_fade_to_end, kNone));
  // The shortcut field is free text for display as much as a key: this row names two keys, and the
  // mode and tool rows name whole ranges of them.
  out.push_back(row("edit.nudge", "Nudge", no_menu, "Plus/Minus", selected, U, &edit_nudge,
                    "{direction: 1|-1, count?: n, next?: bool (next larger value)}"));
  out.push_back(row("edit.mode", "Edit Mode", no_menu, "F1-F4, Alt+1-4, `", any, N, &edit_mode,
                    "{mode: shuffle|slip|spot|grid|relative_grid, snap_to_grid?: bool (Shuffle, Slip and Spot)}"));
  // Snap to Grid and Shuffle Lock are switches: a given `value` sets them, and leaving it out
  // flips the present state. Callers that need a known result should pass the value.
  out.push_back(row("edit.snap_to_grid", "Snap to Grid", no_menu, "Shift+F4", any, N, &edit_snap_to_grid,
                    "{value?: bool} (toggles when omitted) \u2014 in Shuffle, Slip and Spot the Edit cursor and "
                    "selections snap to the grid"));
  out.push_back(row("edit.shuffle_lock", "Shuffle Lock", no_menu, none, any, N, &edit_shuffle_lock,
                    "{value?: bool} (toggles when omitted) \u2014 keeps Shuffle mode from being chosen"));
  out.push_back(row("edit.tool", "Edit Tool", no_menu, "F5-F10", any, N, &edit_tool,
                    "{tool: zoom|trim|selector|grabber|scrubber|pencil|smart}"));
  // `clips` can be left out here, so the row needs a selection to fall back on.
  out.push_back(row("edit.move_clips", "Move Clips", no_menu, none, selected, U, &edit_move_clips,
                    "{clips?: [id], by?: samples, to?: position for the first clip that can move (Grid modes snap "
                    "its sync point), track?: where the first clip's track goes; the others keep their distance}"));
  // The clip is named by a required id, so this row is available without any selection, although
  // it carries `U` like the other trims.
  out.push_back(row("edit.trim_clip", "Trim Clip", no_menu, none, any, U, &edit_trim_clip,
                    "{clip: id, start?: position, end?: position} \u2014 moves the clip's edges like the Trim tool, "
                    "in the current Edit mode"));
  out.push_back(row("edit.consolidate", "Consolidate", edit, "Alt+Shift+3", edit_sel, U, &edit_consolidate,
                    kTrackRange));
  return out;
}

}  // namespace ostrel::engine::cmd
