#pragma once
// The descriptor lists of the command groups, one function per group file,
// each in its group's fixed order.
#include <filesystem>
#include <string_view>
#include <vector>

#include "ostrel/engine/command_spec.hpp"

namespace ostrel::engine::cmd {

std::vector<CommandSpec> edit_commands();
std::vector<CommandSpec> edit_more_commands();
std::vector<CommandSpec> view_commands();
std::vector<CommandSpec> track_commands();
std::vector<CommandSpec> clip_commands();
std::vector<CommandSpec> event_commands();
std::vector<CommandSpec> mix_commands();
std::vector<CommandSpec> options_commands();
std::vector<CommandSpec> transport_commands();
std::vector<CommandSpec> query_commands();
std::vector<CommandSpec> midi_commands();
std::vector<CommandSpec> view_more_commands();
std::vector<CommandSpec> track_more_commands();
std::vector<CommandSpec> clip_more_commands();
std::vector<CommandSpec> setup_more_commands();
std::vector<CommandSpec> surround_commands();
std::vector<CommandSpec> video_commands();

// The handler of `view.zoom_toggle`, whose row the registry keeps in its own list.
CommandResult view_zoom_toggle(Engine& engine, const Json& params);
// The handler of `edit.tab`, whose row the registry keeps in its own list.
CommandResult edit_tab(Engine& engine, const Json& params);
// The handler of `engine.clap_plugins`, whose row the registry keeps in its own list.
CommandResult engine_clap_plugins(Engine& engine, const Json& params);
// The handler of `engine.vst3_plugins`, whose row the registry keeps in its own list.
CommandResult engine_vst3_plugins(Engine& engine, const Json& params);
// The handler of `mix.insert_state`, whose row the registry keeps in its own list.
CommandResult mix_insert_state(Engine& engine, const Json& params);
// The handlers of `offline_fx.process` and `edit.copy_audio_as_midi`, whose
// rows the registry keeps in its own list.
CommandResult offline_fx_process(Engine& engine, const Json& params);
CommandResult edit_copy_audio_as_midi(Engine& engine, const Json& params);

// The handlers of the file commands and `clip.clear`, whose rows the
// registry keeps in its own lists.
CommandResult session_new(Engine& engine, const Json& params);
CommandResult session_open(Engine& engine, const Json& params);
CommandResult session_close(Engine& engine, const Json& params);
CommandResult session_save(Engine& engine, const Json& params);
CommandResult session_save_as(Engine& engine, const Json& params);
CommandResult session_save_copy(Engine& engine, const Json& params);
CommandResult session_save_template(Engine& engine, const Json& params);
CommandResult session_revert(Engine& engine, const Json& params);
CommandResult file_import_audio(Engine& engine, const Json& params);
CommandResult file_import_midi(Engine& engine, const Json& params);
CommandResult file_import_video(Engine& engine, const Json& params);
CommandResult file_bounce_mix(Engine& engine, const Json& params);
CommandResult file_bounce_stems(Engine& engine, const Json& params);
CommandResult file_export_midi(Engine& engine, const Json& params);
CommandResult file_export_session_text(Engine& engine, const Json& params);
CommandResult file_export_clips(Engine& engine, const Json& params);
CommandResult file_export_selected_tracks_as_session(Engine& engine, const Json& params);
CommandResult file_export_notation_editor(Engine& engine, const Json& params);
CommandResult file_send_to_notation_editor(Engine& engine, const Json& params);
CommandResult file_print_score(Engine& engine, const Json& params);
CommandResult file_score_setup(Engine& engine, const Json& params);
CommandResult file_export_clip_groups(Engine& engine, const Json& params);
CommandResult file_import_clip_groups(Engine& engine, const Json& params);
CommandResult file_get_info(Engine& engine, const Json& params);
CommandResult app_quit(Engine& engine, const Json& params);
CommandResult clip_clear(Engine& engine, const Json& params);

// The replace guard of the save commands and two exports: the write check,
// then "{} already exists: pass `replace: true` to replace it" when writing
// would replace a file (other than the session's own, for the saves) and
// `replace` is not the JSON value true.
tl::expected<void, CommandError> check_replace_target(const Engine& engine, std::string_view command,
                                                      const std::filesystem::path& target, const Json& params);

}  // namespace ostrel::engine::cmd
