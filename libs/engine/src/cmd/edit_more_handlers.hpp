#pragma once
// The handlers of the special edit commands (the edit_more group) and the
// availability checks that read the clipboard.
#include <string_view>

#include "edit_handlers.hpp"
#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine::cmd {

// Clipboard checks.
Availability require_copied_markers(const Engine& e);       // "no markers on the clipboard"
Availability require_copied_clip_gain(const Engine& e);     // "no clip gain has been copied"
Availability require_copied_automation(const Engine& e);    // "no automation has been copied"
Availability require_copied_clip_effects(const Engine& e);  // "no clip effects have been copied"

// Automation clipboard: copied automation pasted into one lane per track,
// rescaled to that lane's range; {"points"}.
CommandResult edit_paste_to_current_automation(Engine& e, const Json& p);

// Automation trim and glide to the current control values; {"lanes"}.
CommandResult automation_to_all(Engine& e, const Json& p, bool glide, bool pan_only, std::string_view id);
// Clip gain folded into volume automation and back; {"clips"}.
CommandResult edit_coalesce_clip_gain_to_volume(Engine& e, const Json& p);
CommandResult edit_coalesce_volume_to_clip_gain(Engine& e, const Json& p);

// Clip gain and clip effect clipboards.
CommandResult edit_paste_clip_gain(Engine& e, const Json& p);
CommandResult clip_effects_clipboard(Engine& e, const Json& p, bool copy, bool remove, std::string_view id);
CommandResult edit_paste_clip_effects(Engine& e, const Json& p);

// Merging pastes.
CommandResult edit_paste_merge_midi(Engine& e, const Json& p);
CommandResult edit_paste_merge_markers(Engine& e, const Json& p);

// The edit selection into other playlists.
enum class PlaylistTarget { Target, New, Duplicate };
CommandResult selection_to_playlist(Engine& e, const Json& p, PlaylistTarget target, bool move, std::string_view id);

// Selection extras.
CommandResult marker_lane_selection(Engine& e, bool up, bool extend);
CommandResult extend_to_members(Engine& e, bool up);
CommandResult edit_duplicate_extend(Engine& e, const Json& p);
CommandResult edit_play_timeline(Engine& e, const Json& p);

// Clip spacing, snapping and time compression.
CommandResult edit_space_clips(Engine& e, const Json& p);
CommandResult snap_clips_to_neighbour(Engine& e, const Json& p, bool next);
CommandResult edit_tce_to_timeline(Engine& e, const Json& p);

}  // namespace ostrel::engine::cmd
