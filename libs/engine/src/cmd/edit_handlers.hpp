#pragma once
// The handlers of the edit command group, and the clipboard bodies that the
// special edit commands share with it.
#include <string_view>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"
#include "ostrel/engine/gather.hpp"

namespace ostrel::engine::cmd {

// Selection.
CommandResult edit_select(Engine& e, const Json& p);
CommandResult edit_select_all(Engine& e, const Json& p);
CommandResult edit_select_none(Engine& e, const Json& p);
CommandResult edit_selection_to_timeline(Engine& e, const Json& p);
CommandResult edit_timeline_to_selection(Engine& e, const Json& p);
CommandResult edit_move_selection_left(Engine& e, const Json& p);
CommandResult edit_move_selection_right(Engine& e, const Json& p);
CommandResult edit_halve_selection(Engine& e, const Json& p);
CommandResult edit_double_selection(Engine& e, const Json& p);
CommandResult edit_extend_selection_up(Engine& e, const Json& p);
CommandResult edit_extend_selection_down(Engine& e, const Json& p);
CommandResult edit_remove_selection_top(Engine& e, const Json& p);
CommandResult edit_remove_selection_bottom(Engine& e, const Json& p);
CommandResult edit_restore_last_selection(Engine& e, const Json& p);
Availability require_last_selection(const Engine& e);  // "no previous selection to restore"

// Modes, tools, undo and redo.
CommandResult edit_undo(Engine& e, const Json& p);
CommandResult edit_redo(Engine& e, const Json& p);
CommandResult edit_mode(Engine& e, const Json& p);
CommandResult edit_snap_to_grid(Engine& e, const Json& p);
CommandResult edit_shuffle_lock(Engine& e, const Json& p);
CommandResult edit_tool(Engine& e, const Json& p);

// Cut, copy, paste and clear.
CommandResult edit_cut(Engine& e, const Json& p);
CommandResult edit_copy(Engine& e, const Json& p);
CommandResult edit_paste(Engine& e, const Json& p);
CommandResult edit_clear(Engine& e, const Json& p);
CommandResult edit_cut_clip_gain(Engine& e, const Json& p);
CommandResult edit_clear_clip_gain(Engine& e, const Json& p);
CommandResult edit_cut_all_automation(Engine& e, const Json& p);
CommandResult edit_clear_all_automation(Engine& e, const Json& p);
CommandResult edit_clear_pan_automation(Engine& e, const Json& p);
CommandResult edit_clear_plugin_automation(Engine& e, const Json& p);
CommandResult edit_paste_repeat_to_fill(Engine& e, const Json& p);
// The clips of the lanes a paste gives the target tracks must be playable
// there: of a kind the track holds, and from this session's sources.
tl::expected<void, CommandError> check_lanes(const model::Session& s, const Clipboard& board,
                                             std::span<const std::uint64_t> tracks, std::string_view id);

// The automation clipboard: copies (and with `cut` removes) the lanes of
// `kind` over the edit range; {"lanes", "length"}.
CommandResult cut_or_copy_automation(Engine& e, const Json& p, LaneKind kind, bool cut, std::string_view id);
// edit.copy_clip_gain: the clip-gain curves of the target tracks over the
// edit range onto the clipboard; {"points", "length"}.
CommandResult edit_copy_clip_gain(Engine& e, const Json& p);

// Duplicate, repeat, shift, insert silence, copy to a new playlist.
CommandResult edit_duplicate(Engine& e, const Json& p);
CommandResult edit_repeat(Engine& e, const Json& p);
CommandResult edit_shift(Engine& e, const Json& p);
CommandResult edit_insert_silence(Engine& e, const Json& p);
CommandResult edit_copy_to_new_playlist(Engine& e, const Json& p);

// Separate, heal, trim, strip silence.
CommandResult edit_separate(Engine& e, const Json& p);
CommandResult edit_separate_on_grid(Engine& e, const Json& p);
CommandResult edit_separate_at_transients(Engine& e, const Json& p);
CommandResult edit_heal(Engine& e, const Json& p);
CommandResult edit_trim_to_selection(Engine& e, const Json& p);
CommandResult edit_trim_start_to_insertion(Engine& e, const Json& p);
CommandResult edit_trim_end_to_insertion(Engine& e, const Json& p);
CommandResult edit_trim_to_file_boundaries(Engine& e, const Json& p);
CommandResult edit_trim_to_fill_selection(Engine& e, const Json& p);
CommandResult edit_trim_clip(Engine& e, const Json& p);
CommandResult edit_strip_silence(Engine& e, const Json& p);

// Fades, nudge, mute, move, consolidate.
CommandResult edit_fades_create(Engine& e, const Json& p);
CommandResult edit_fades_delete(Engine& e, const Json& p);
CommandResult edit_fade_to_start(Engine& e, const Json& p);
CommandResult edit_fade_to_end(Engine& e, const Json& p);
CommandResult edit_nudge(Engine& e, const Json& p);
CommandResult edit_mute_clips(Engine& e, const Json& p);
CommandResult edit_move_clips(Engine& e, const Json& p);
CommandResult edit_consolidate(Engine& e, const Json& p);

}  // namespace ostrel::engine::cmd
