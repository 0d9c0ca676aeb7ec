#pragma once
// The handlers of the track command group, and what they share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "ostrel/engine/command_spec.hpp"
#include "ostrel/engine/engine.hpp"

namespace ostrel::engine::cmd {

namespace trk {

inline tl::unexpected<CommandError> refuse(std::string_view id, std::string text) {
  return tl::unexpected(CommandError::bad_params(std::string(id), std::move(text)));
}

// The value under `key`, or null when absent or the parameters are no object.
inline const Json* find(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A new id from the session's counter; an exhausted counter fails the command.
tl::expected<std::uint64_t, CommandError> new_id(model::Session& session);
// Session::add_track with its refusal as a command failure.
tl::expected<std::uint64_t, CommandError> add_track(model::Session& session, model::TrackKind kind,
                                                    model::ChannelFormat format, std::optional<std::string_view> name);

// `track` resolved for `command`; "`{key}` required" when absent.
tl::expected<std::uint64_t, CommandError> required_track(const Engine& engine, std::string_view command,
                                                         const Json& params, std::string_view key = "track");

// Moves the track to just below `anchor`'s last nested track.
void move_below_contents(model::Session& session, std::uint64_t track, std::uint64_t anchor);

}  // namespace trk

// Creation and names.
CommandResult track_new(Engine& e, const Json& p);
CommandResult track_rename(Engine& e, const Json& p);
CommandResult track_comments(Engine& e, const Json& p);
CommandResult track_create_click(Engine& e, const Json& p);

// Groups.
CommandResult track_group(Engine& e, const Json& p);
CommandResult track_ungroup(Engine& e, const Json& p);
CommandResult track_group_toggle(Engine& e, const Json& p);
CommandResult track_group_modify(Engine& e, const Json& p);

// Routing and folders.
CommandResult track_input(Engine& e, const Json& p);
CommandResult track_output(Engine& e, const Json& p);
CommandResult track_move_to_new_folder(Engine& e, const Json& p);
CommandResult track_move_to_folder(Engine& e, const Json& p);
CommandResult track_remove_from_folder(Engine& e, const Json& p);
CommandResult track_folder_toggle(Engine& e, const Json& p);

// Flags, heights, colour, view and width.
CommandResult track_make_inactive(Engine& e, const Json& p);
CommandResult track_hide(Engine& e, const Json& p);
CommandResult track_pin(Engine& e, const Json& p);
CommandResult track_freeze(Engine& e, const Json& p);
CommandResult track_timebase(Engine& e, const Json& p);
CommandResult track_height(Engine& e, const Json& p);
CommandResult track_height_up(Engine& e, const Json& p);
CommandResult track_height_down(Engine& e, const Json& p);
CommandResult track_color(Engine& e, const Json& p);
CommandResult track_view(Engine& e, const Json& p);
CommandResult track_change_width(Engine& e, const Json& p);

// Playlists.
CommandResult track_playlist_new(Engine& e, const Json& p);
CommandResult track_playlist_duplicate(Engine& e, const Json& p);
CommandResult track_playlist_select(Engine& e, const Json& p);
CommandResult track_playlist_delete_unused(Engine& e, const Json& p);
CommandResult track_playlist_promote(Engine& e, const Json& p);

// Deleting, copying, splitting and committing.
CommandResult track_delete(Engine& e, const Json& p);
CommandResult track_duplicate(Engine& e, const Json& p);
CommandResult track_split_into_mono(Engine& e, const Json& p);
CommandResult track_commit(Engine& e, const Json& p);

// Strip switches, order and the rest.
CommandResult track_move(Engine& e, const Json& p);
CommandResult track_bypass_inserts(Engine& e, const Json& p);
CommandResult track_mute_sends(Engine& e, const Json& p);
CommandResult track_set_record_to_input_only(Engine& e, const Json& p);
CommandResult track_scroll_to(Engine& e, const Json& p);
CommandResult track_clear_clip_indicators(Engine& e, const Json& p);
CommandResult track_clear_trim_automation(Engine& e, const Json& p);
CommandResult track_vca(Engine& e, const Json& p);
CommandResult track_elastic(Engine& e, const Json& p);

}  // namespace ostrel::engine::cmd
