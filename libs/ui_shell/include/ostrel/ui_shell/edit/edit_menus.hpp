#pragma once
// Menu bodies of the Edit window, drawn into the menu or popup open at the
// time of the call; each item sends one command through
// `UiApp::run_command` (results dropped, errors to the status line).
#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrel/model/mixer.hpp"
#include "ostrel/model/track.hpp"
#include "ostrel/timebase/time_format.hpp"

namespace ostrel::ui_shell {

class UiApp;

// Right click on a clip lane: the clip's commands, or Paste alone when no
// clip is `present`.
void clip_context_menu(UiApp& app, bool present, std::uint64_t clip);
// The clip menu's "Delete": selects the clip, then clears, but only when the
// selection took.
void delete_clip_from_menu(UiApp& app, std::uint64_t clip);
// A track header's options button or a right click on a header or strip
// name: acts on the selection when the clicked track is in it.
void track_context_menu(UiApp& app, std::uint64_t track);
// The header's view box: lane views and built-in plug-in parameters.
void track_view_menu(UiApp& app, const model::Track& track);
// The "Views" button: optional columns beside the headers.
void edit_view_presets_menu(UiApp& app);
// The toolbar's grid or nudge value field (`command` "view.grid" or
// "view.nudge") and main counter.
void grid_value_menu_ui(UiApp& app, std::string_view command);
void main_counter_menu_ui(UiApp& app, timebase::TimeFormat current);
// The header's small boxes (the Mix strip opens the same automation menu).
void automation_mode_menu(UiApp& app, model::AutomationMode current, std::uint64_t track);
void voice_menu(UiApp& app, const model::Track& track);
void timebase_menu(UiApp& app, const model::Track& track);
void elastic_menu(UiApp& app, const model::Track& track);
void playlist_menu(UiApp& app, const model::Track& track);

// Rows of the Tracks & Groups and clip list panels (right click).
void group_context_menu(UiApp& app, const std::vector<std::uint64_t>& members, bool active, std::uint64_t group);
void all_groups_context_menu(UiApp& app);
void clip_list_row_menu(UiApp& app, bool is_source, std::uint64_t id);

}  // namespace ostrel::ui_shell
