#pragma once
// The settings folder and the settings file ui.json in it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel/ui_shell/ui_state.hpp"

namespace ostrel::ui_shell {

// A warning meant for the log, held until a logger takes it.
struct LogNote {
  std::string target;  // "ostrel", "ostrel::config"
  std::string message;
  bool operator==(const LogNote&) const = default;
};
using LogNotes = std::vector<LogNote>;

// Resolves the settings folder, every time it is called:
//   1. OSTREL_CONFIG_DIR: a non-empty value is the folder, an empty one means
//      no folder at all;
//   2. `OstrelData` beside the executable when a file `portable.txt` is there
//      and the folder can be created and written;
//   3. `$XDG_CONFIG_HOME/Ostrel`, else `$HOME/.config/Ostrel`;
//   4. none.
// Warnings of the portable test are added to `notes`.
std::optional<std::filesystem::path> settings_dir(
    const std::optional<std::filesystem::path>& executable_dir, LogNotes* notes = nullptr);

// The process-wide folder, resolved once on first use from the running
// executable's folder.
void init_settings_dir();
std::optional<std::filesystem::path> settings_dir_cached();
// The folder joined with ui.json; none without a folder.
std::optional<std::filesystem::path> settings_file_path();
// The warnings of the one-time resolution, handed over once.
LogNotes take_settings_dir_notes();

// The settings, nothing when the file does not exist, or an error text. A
// lenient read drops a `docking` or `mix_docking` member that does not read
// or fails its window's checks, so that it takes its default.
tl::expected<std::optional<UiState>, std::string> read_settings(const std::filesystem::path& file,
                                                               bool lenient);

// Writes the state (its plug-in windows and status line emptied) through a
// temporary file and a rename. An existing file that does not read back is
// kept aside under a time-stamped name first, with a warning in `notes`, so
// that one bad file cannot block every later save.
tl::expected<void, std::string> write_settings(const std::filesystem::path& file,
                                               const UiState& state, LogNotes* notes = nullptr);

// The temporary file a save of `file` writes first, beside it:
// "ui.json.<process id>.<nanoseconds since 1970>.tmp". A clock set before
// 1970 gives no name: "second time provided was later than self".
tl::expected<std::string, std::string> settings_temp_name(
    const std::filesystem::path& file,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The file settings are saved to: none when OSTREL_NO_PREFS is set or there
// is no settings folder.
std::optional<std::filesystem::path> saved_settings_file();

// Saves unless OSTREL_NO_PREFS is set or there is no settings folder. A
// failure becomes a warning for the log and the error text, which the caller
// shows where the user sees it.
struct SettingsSave {
  LogNotes notes;
  std::optional<std::string> error;
  // A stored file that did not read back was kept aside: what was wrong
  // with it and the name it was kept under, for the user to see.
  std::optional<std::string> warning;
};
SettingsSave save_settings_if_enabled(const UiState& state);
// The same save into `file`, whatever the settings folder.
SettingsSave save_settings_to(const std::filesystem::path& file, const UiState& state);

// At start-up: removes the temporary files that saves of ui.json
// interrupted by a crash or a kill left in the settings folder (nothing when
// settings are off). Files that cannot be removed become warnings.
struct StaleSettingsTemps {
  std::size_t removed = 0;
  LogNotes notes;
};
StaleSettingsTemps remove_stale_settings_temps();
// The same for the folder of `file`.
StaleSettingsTemps remove_stale_settings_temps(const std::filesystem::path& file);

// The start-up read: the defaults when settings are off, there is no folder,
// the file is missing or it cannot be read (then with a warning).
struct StartupSettings {
  UiState state;
  LogNotes notes;
};
StartupSettings load_settings_at_startup();

}  // namespace ostrel::ui_shell
