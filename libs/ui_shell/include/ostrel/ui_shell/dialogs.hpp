#pragma once
// Modal dialogs: the routing that opens a dialog for a command that needs
// input, the prompts that stand before lost work, and the per-frame
// dispatcher that draws the open dialog and runs what it produces.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ostrel/ui_shell/modal_dialog.hpp"

namespace ostrel::engine {
class Engine;
}

namespace ostrel::ui_shell {

class UiApp;
class GuiContext;

// "$HOME" when set and valid UTF-8, else "$USERPROFILE", else ".".
std::string home_text();

// "path", "dir" or none: whether the registered command takes a file or a
// folder (an optional path only for printing the score and writing the
// session text).
std::optional<std::string_view> command_path_param(std::string_view id);

// The dialog a command that needs input opens, filled with defaults (the
// remove prompt for `clip.clear`); none when the command runs directly.
std::optional<ModalDialog> command_dialog_for(const engine::Engine& engine, std::string_view id);

// The question asked before `clip.clear`; none when no listed clip or file
// exists.
std::optional<std::string> remove_prompt_text(const model::Session& session, std::span<const std::uint64_t> clips,
                                              std::span<const std::uint64_t> sources);
// Opens the Clear prompt; false when there is nothing to describe.
bool open_remove_prompt(std::optional<ModalDialog>& dialog, const engine::Engine& engine,
                        std::span<const std::uint64_t> clips, std::span<const std::uint64_t> sources);
// Opens the Modify Group dialog; false when the session has no such group.
bool open_modify_group_dialog(std::optional<ModalDialog>& dialog, const engine::Engine& engine, std::uint64_t group);

// The path Bounce Mix proposes: the saved session's folder, else home, and
// the session's name made safe for a file name.
std::string suggested_bounce_path(const engine::Engine& engine);

// Bounce: the path with its extension set to the format's ("aiff" → "aif").
std::string path_with_format_extension(std::string_view path, std::string_view format);
// The format a picked path's extension stands for, or none.
std::optional<std::string_view> format_for_extension(std::string_view path);

// "Offline FX · {name}" of a built-in processor, else the id with spaces.
std::string offline_fx_window_title(std::string_view process);
// `offline_fx.process`'s parameters: the values in key order.
nlohmann::json offline_fx_params(std::string_view process, const std::map<std::string, double>& values);

// Draws the job progress windows and the open modal dialog, and runs the
// command the dialog produced. Once per frame, near the end.
void modal_dialogs_ui(UiApp& app, GuiContext& ctx);

// Autosave times as 100 ns ticks since 1601-01-01 UTC.
std::int64_t file_time_ticks(std::filesystem::file_time_type t);
std::int64_t now_file_time_ticks();
// "less than a minute ago", "2 hours ago", "recently" (a clock set back).
std::string recovery_age_text(std::int64_t now_ticks, std::int64_t saved_ticks);
std::string recovery_prompt_text(std::string_view name, bool recording, std::string_view age);
// The prompt that offers the autosaves of earlier runs, one at a time.
void recovery_prompt_ui(UiApp& app, GuiContext& ctx);

}  // namespace ostrel::ui_shell
